// SPDX-License-Identifier: MIT
// Join tokens: a game's backend mints one per player with a key it shares
// with its relays; a relay started with join keys admits only holders of a
// valid one. 38 bytes, at the end of a Join or Ping. HMAC-SHA256 from
// libsodium: a well-kept implementation, with a constant-time compare,
// rather than a hand-written hash.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "korvid_native_ghost_proto.h"

namespace korvid::native_ghost {

#pragma pack(push, 1)
struct JoinToken {
  uint8_t version;   // kTokenVersion
  uint8_t key_id;
  uint32_t expires;  // Unix seconds; valid while now <= expires
  char room[kGhostMaxRoomLen];  // a normalised code, zero-padded; all zero: any room
  uint64_t player;   // the backend's id for the player; 0: anonymous
  uint8_t mac[16];   // the first 16 bytes of HMAC-SHA256(key, bytes 0-21)
};
#pragma pack(pop)
static_assert(sizeof(JoinToken) == kJoinTokenBytes, "the token is 38 bytes on the wire");

inline constexpr uint8_t kTokenVersion = 1;
inline constexpr size_t kTokenKeyBytes = 32;
inline constexpr size_t kTokenSignedBytes = 22;

using TokenKey = std::array<uint8_t, kTokenKeyBytes>;

// Fills in the MAC of `t` (every other field set) with `key`.
void TokenSign(JoinToken& t, const TokenKey& key);
// A whole token; `room` (NULL or "" for any room) is normalised as the
// relay normalises codes. False when it has text but no letter or digit.
bool TokenMint(const TokenKey& key, uint8_t key_id, uint32_t expires, const char* room,
               uint64_t player, JoinToken& out);

enum class TokenVerdict { kOk, kMissing, kMalformed, kUnknownKey, kBadMac, kExpired, kWrongRoom };
const char* TokenVerdictName(TokenVerdict v);  // the metric's reason label

// The keys a relay accepts, by id, read from a file of "ID HEX" lines.
class JoinKeys {
 public:
  // False with `error` naming the file and the line, and nothing changed.
  // Only a regular file, read whole once it has held still (a file being
  // rewritten in place is waited for; replace keys by renaming a new file
  // over the old, which is never seen half-written).
  bool Load(const std::string& path, std::string& error);
  size_t size() const { return keys_.size(); }
  const TokenKey* Find(uint8_t id) const {
    auto it = keys_.find(id);
    return it == keys_.end() ? nullptr : &it->second;
  }
  void Add(uint8_t id, const TokenKey& key) { keys_[id] = key; }

 private:
  std::map<uint8_t, TokenKey> keys_;
};

// A request's token (Request::token: kJoinTokenBytes, or nullptr for
// none), checked against `keys` at Unix time `now`: version, known key, MAC
// (constant time), expiry. The room rule is the caller's, since it depends
// on what the Join asks for.
TokenVerdict TokenCheck(const JoinKeys& keys, const uint8_t* token, int64_t now, JoinToken& out);

// Whether a token bound to a room (or to none) lets its holder into `room`.
bool TokenAllowsRoom(const JoinToken& t, const char* room, uint8_t len);
uint8_t TokenRoomLen(const JoinToken& t);

// The whole of a secret's file (join keys, the relay's key): a regular
// file only, read once it holds still (a file being rewritten in place is
// waited for, 2 s at most), never more than 1 MiB. False with `error`
// naming the file.
bool ReadKeyFile(const std::string& path, std::string& text, std::string& error);
// 0-15, or -1 for a character that is not a hex digit (either case).
int HexDigit(char c);

// "ID HEX" with 32 fresh random bytes, for a new key line.
std::string NewKeyLine(uint8_t id);

}  // namespace korvid::native_ghost
