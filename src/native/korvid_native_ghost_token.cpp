// SPDX-License-Identifier: MIT
#include "korvid_native_ghost_token.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "korvid_native_ghost_fd.h"

namespace korvid::native_ghost {
namespace {

// The static runs sodium_init once, even when threads race to the first call. It returns 1 when
// the library was already set up, so 0 and 1 both count as success and only -1 fails.
bool Ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}


// Words for an error message, asked for only after S_ISREG has failed, so the last line covers
// whatever kinds are left.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Size and modification time show a write in place; inode and device show another file renamed
// over the path.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The whole of a regular file, read while it held still. A FIFO would
// block the relay before it listens, so the open never waits; a file that
// changed within the last half second may still be being written in place,
// so the read waits for it to settle (2 s at most), and one that changed
// while being read is read again.
constexpr double kSettleSec = 0.5;
constexpr double kSettleMaxSec = 2.0;
constexpr off_t kMaxKeyFile = 1 << 20;

}  // namespace

// Each pass opens the path afresh, so a file renamed into place between passes is the one read. A
// pass ends in success, in a failure, or in another try.
bool ReadKeyFile(const std::string& path, std::string& text, std::string& error) {
  auto fail = [&](const std::string& why) {
    error = path + ": " + why;
    return false;
  };
  auto waited = std::chrono::steady_clock::now();
  for (;;) {
    // O_NOCTTY keeps a terminal named by mistake from becoming the process's controlling terminal.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return fail(std::string("cannot read it (") + std::strerror(errno) + ")");
    struct stat before {}, after {};
    if (::fstat(fd.get(), &before) != 0) {
      return fail(std::string("cannot read it (") + std::strerror(errno) + ")");
    }
    if (!S_ISREG(before.st_mode)) {
      return fail(std::string("is ") + KindOf(before.st_mode) + ", not a file");
    }
    if (before.st_size > kMaxKeyFile) return fail("is larger than 1 MiB: not a key file");
    // Wall clock, because that is what file times are in; the time spent waiting uses the steady
    // clock, so a clock step cannot stretch the limit.
    double age = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                     .count() -
                 (static_cast<double>(before.st_mtim.tv_sec) + before.st_mtim.tv_nsec / 1e9);
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - waited).count();
    // A file changed 0.2 s ago sleeps 0.3 s and is opened again. A modification time in the future
    // gives a negative age and is not waited for; once 2 s are spent the file is read whatever its
    // age.
    if (age >= 0 && age < kSettleSec && spent < kSettleMaxSec) {
      std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSec - age));
      continue;
    }
    text.clear();
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("cannot read it (") + std::strerror(errno) + ")");
      }
      text.append(buf, static_cast<size_t>(n));
      // The size checked earlier was only a snapshot, so the limit is applied again to what has
      // really arrived.
      if (text.size() > static_cast<size_t>(kMaxKeyFile)) return fail("grew past 1 MiB while read");
    }
    struct stat now {};
    // The second fstat catches a write during the read; the stat by path catches a rename, after
    // which the open descriptor still shows the old file unchanged.
    if (::fstat(fd.get(), &after) == 0 && ::stat(path.c_str(), &now) == 0 &&
        SameFile(before, after) && SameFile(before, now)) {
      return true;
    }
    if (spent >= kSettleMaxSec) return fail("kept changing while it was read");
  }
}


int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The MAC lies outside the signed bytes, so whatever it held before has no effect on the result.
// HMAC-SHA256 gives 32 bytes, of which the first 16 are kept.
void TokenSign(JoinToken& t, const TokenKey& key) {
  Ready();
  uint8_t full[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(full, reinterpret_cast<const uint8_t*>(&t), kTokenSignedBytes,
                         key.data());
  std::memcpy(t.mac, full, sizeof t.mac);
}

bool TokenMint(const TokenKey& key, uint8_t key_id, uint32_t expires, const char* room,
               uint64_t player, JoinToken& out) {
  out = JoinToken{};
  out.version = kTokenVersion;
  out.key_id = key_id;
  out.expires = expires;
  out.player = player;
  uint8_t len = 0;
  RoomSet(out.room, len, room);
  if (len == 0 && room != nullptr && room[0] != '\0') return false;
  TokenSign(out, key);
  return true;
}

const char* TokenVerdictName(TokenVerdict v) {
  switch (v) {
    case TokenVerdict::kOk: return "ok";
    case TokenVerdict::kMissing: return "missing";
    case TokenVerdict::kMalformed: return "malformed";
    case TokenVerdict::kUnknownKey: return "unknown_key";
    case TokenVerdict::kBadMac: return "bad_mac";
    case TokenVerdict::kExpired: return "expired";
    case TokenVerdict::kWrongRoom: return "wrong_room";
  }
  return "malformed";
}

// Keys gather in a local map that replaces the member only after the last line has passed, so a
// failed reload leaves the old keys working. Success drops ids that are no longer in the file.
bool JoinKeys::Load(const std::string& path, std::string& error) {
  std::string text;
  if (!ReadKeyFile(path, text, error)) return false;
  std::istringstream in(text);
  std::map<uint8_t, TokenKey> keys;
  std::string line;
  // Blank and comment lines advance n too, so the number in an error matches the line in an
  // editor.
  for (int n = 1; std::getline(in, line); ++n) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    size_t a = line.find_first_not_of(" \t\r");
    if (a == std::string::npos) continue;
    auto bad = [&](const std::string& why) {
      error = path + ":" + std::to_string(n) + ": " + why;
      return false;
    };
    size_t b = line.find_first_of(" \t", a);
    if (b == std::string::npos) return bad("expected \"ID HEX\"");
    std::string id = line.substr(a, b - a);
    size_t c = line.find_first_not_of(" \t", b);
    size_t d = c == std::string::npos ? c : line.find_first_of(" \t\r", c);
    std::string hex = c == std::string::npos ? "" : line.substr(c, d - c);
    if (d != std::string::npos && line.find_first_not_of(" \t\r", d) != std::string::npos) {
      return bad("expected \"ID HEX\", found more");
    }
    // The length and digit tests come first, so std::stoi never sees text it would throw on.
    if (id.empty() || id.size() > 3 ||
        id.find_first_not_of("0123456789") != std::string::npos || std::stoi(id) > 255) {
      return bad("key id '" + id + "' is not a number from 0 to 255");
    }
    if (hex.size() != 2 * kTokenKeyBytes) {
      return bad("the key must be 64 hex digits (32 bytes), not " + std::to_string(hex.size()));
    }
    TokenKey key{};
    for (size_t i = 0; i < kTokenKeyBytes; ++i) {
      int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return bad("the key has a character that is not a hex digit");
      key[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    auto kid = static_cast<uint8_t>(std::stoi(id));
    // Compared as numbers: "7" and "007" are the same id.
    if (keys.count(kid) != 0) return bad("key id " + id + " appears twice");
    keys[kid] = key;
  }
  if (keys.empty()) {
    error = path + ": no key in it";
    return false;
  }
  keys_ = std::move(keys);
  return true;
}

// The token is copied out before any check, so `t` is filled in even for a refusal and must not be
// trusted unless the verdict is kOk.
TokenVerdict TokenCheck(const JoinKeys& keys, const uint8_t* token, int64_t now, JoinToken& t) {
  if (token == nullptr) return TokenVerdict::kMissing;
  std::memcpy(&t, token, sizeof t);
  if (t.version != kTokenVersion) return TokenVerdict::kMalformed;
  const TokenKey* key = keys.Find(t.key_id);
  if (key == nullptr) return TokenVerdict::kUnknownKey;
  // Signing a copy recomputes the MAC while `t` keeps the one received. Expiry and room are judged
  // only after it matches, so kExpired means a genuine token.
  JoinToken expected = t;
  TokenSign(expected, *key);
  if (sodium_memcmp(expected.mac, t.mac, sizeof t.mac) != 0) return TokenVerdict::kBadMac;
  if (now > static_cast<int64_t>(t.expires)) return TokenVerdict::kExpired;
  // The room must be a normalised code, zero-padded.
  uint8_t len = TokenRoomLen(t);
  // Text after the first zero is refused: "AB", a zero, then "C" has length 2 and fails at index
  // 3.
  for (size_t i = len; i < sizeof t.room; ++i) {
    if (t.room[i] != 0) return TokenVerdict::kMalformed;
  }
  if (len != 0 && !RoomValid(t.room, len)) return TokenVerdict::kMalformed;
  return TokenVerdict::kOk;
}

// A code that fills the whole field has no terminating zero, so the length bound must be tested
// first.
uint8_t TokenRoomLen(const JoinToken& t) {
  uint8_t len = 0;
  while (len < kGhostMaxRoomLen && t.room[len] != 0) ++len;
  return len;
}

bool TokenAllowsRoom(const JoinToken& t, const char* room, uint8_t len) {
  uint8_t own = TokenRoomLen(t);
  return own == 0 || RoomEquals(t.room, own, room, len);
}

// Lowercase hex, high digit first, so byte 0xa7 becomes "a7", as JoinKeys::Load reads it. No
// newline is added.
std::string NewKeyLine(uint8_t id) {
  Ready();
  uint8_t key[kTokenKeyBytes];
  randombytes_buf(key, sizeof key);
  static const char* kHex = "0123456789abcdef";
  std::string out = std::to_string(id) + " ";
  for (uint8_t b : key) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace korvid::native_ghost
