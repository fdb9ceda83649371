// SPDX-License-Identifier: MIT
// Sealed sessions, what the relay and every client compute alike: the
// records of the handshake, the key schedule, and packets sealed under a
// per-direction key with their packet number as nonce, checked against a
// replay window. Built from libsodium's primitives as they are: X25519,
// SHA-256, HMAC-SHA256 (HKDF, RFC 5869, is two lines of HMAC) and
// ChaCha20-Poly1305 (IETF). docs/protocol.md describes it for client
// writers, with vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "korvid_native_ghost_proto.h"

namespace korvid::native_ghost {

inline constexpr size_t kX25519Bytes = 32;
inline constexpr size_t kAeadKeyBytes = 32;
inline constexpr size_t kAeadIvBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kResetTokenBytes = 16;
inline constexpr size_t kPathDataBytes = 8;
// Packets of one direction a receiver still takes out of order.
inline constexpr uint64_t kReplayWindow = 256;

#pragma pack(push, 1)

// What a sealed Join asks for, sealed inside it.
struct SealedRequest {
  uint8_t room_len;
  char room[kGhostMaxRoomLen];
  uint8_t name_len;
  char name[kGhostMaxNameLen];
  uint8_t flags;  // kSealedToken, kSealedResume
  uint8_t token[kJoinTokenBytes];
  ResumeBlock resume;
};
inline constexpr uint8_t kSealedToken = 1;
inline constexpr uint8_t kSealedResume = 2;

// The payload of a Join that opens (or retries) a sealed handshake.
struct SealedJoin {
  JoinPayload record;  // version kSealedVersion, every other byte zero
  uint8_t ephemeral[kX25519Bytes];  // the client's, fresh for each handshake
  uint64_t nonce;                   // the client's, echoed by the relay
  uint8_t cookie[kCookieBytes];     // from the Challenge; zero before one
  // SealedRequest under the request key; zero without a cookie.
  uint8_t request[sizeof(SealedRequest) + kTagBytes];
};
// The bytes of a SealedJoin its request is bound to (record, key, nonce).
inline constexpr size_t kSealedJoinBound = offsetof(SealedJoin, cookie);

// The Challenge to a sealed Join: the nonce, a cookie, and the relay's key.
struct SealedChallenge {
  uint64_t nonce;
  uint8_t cookie[kCookieBytes];
  uint8_t relay_key[kX25519Bytes];
};

// The start of an Accept, before its box.
struct AcceptHead {
  uint64_t nonce;                         // the Join's
  uint8_t ephemeral[kX25519Bytes];        // the relay's; zero in a refusal
  uint64_t pn;                            // the relay's packet number; 0 in a refusal
};

// Inside an admitting Accept, before the Hello record and its trailer.
struct Welcome {
  uint64_t connection_id;
  uint8_t reset_token[kResetTokenBytes];
};

// The resumption secret and the relay's instance, after a Hello's trailer
// for a resumable request or a sealed session.
struct HelloResume {
  uint8_t secret[kResumeSecretBytes];
  uint64_t instance;
};

#pragma pack(pop)

static_assert(sizeof(SealedRequest) == 85);
static_assert(sizeof(SealedJoin) == 184);
static_assert(kSealedJoinBound == 67);
static_assert(sizeof(SealedChallenge) == 56);
static_assert(sizeof(AcceptHead) == 48);
static_assert(sizeof(Welcome) == 24);
static_assert(sizeof(HelloResume) == 24);
// A Challenge is never larger than what it answers.
static_assert(sizeof(SealedChallenge) <= sizeof(SealedJoin));

// Sizes on the wire around a sealed packet's inner type and payload.
inline constexpr size_t kSealedUpHead = 8 + 8;  // connection id, packet number
inline constexpr size_t kSealedDownHead = 8;    // packet number
// The largest payload a sealed pose can carry (the datagram's payload stays
// within kGhostMaxPayload).
inline constexpr size_t kSealedPoseMax = kGhostMaxPayload - kSealedUpHead - 1 - kTagBytes;
static_assert(kSealedPoseMax == 3167);

struct DirectionKeys {
  uint8_t key[kAeadKeyBytes];
  uint8_t iv[kAeadIvBytes];
};
struct SessionKeys {
  DirectionKeys up;    // client to relay
  DirectionKeys down;  // relay to client
};

// Bytes as lowercase hex digits, for keys in messages.
inline std::string HexOf(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// 2n hex digits (either case) into n bytes; false unless exactly that.
inline bool KeyFromHexText(const std::string& hex, uint8_t* out, size_t n = 32) {
  if (hex.size() != 2 * n) return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  for (size_t i = 0; i < n; ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// libsodium made ready (once, any thread); false when it cannot be.
bool SodiumReady();
// A fresh X25519 key pair.
void NewKeyPair(uint8_t secret[kX25519Bytes], uint8_t public_key[kX25519Bytes]);
void PublicKeyOf(const uint8_t secret[kX25519Bytes], uint8_t public_key[kX25519Bytes]);
// X25519; false for a public key that yields all zeros (a low-order point).
bool SharedSecret(const uint8_t secret[kX25519Bytes], const uint8_t public_key[kX25519Bytes],
                  uint8_t out[kX25519Bytes]);

// HKDF-SHA256 (RFC 5869).
void HkdfExtract(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len,
                 uint8_t prk[32]);
void HkdfExpand(const uint8_t prk[32], const char* info, uint8_t* out, size_t len);

// The key schedule. h0 binds the handshake to the relay's key, the
// client's ephemeral key and the nonce; es = X25519(e, S), ee = X25519(e, R).
void HandshakeHash(const uint8_t relay_key[kX25519Bytes], const uint8_t ephemeral[kX25519Bytes],
                   uint64_t nonce, uint8_t h0[32]);
// The request's key (HKDF(salt h0, es, "request")) and the refusal's
// ("refusal"): each seals at most one plaintext per nonce it uses.
void RequestKey(const uint8_t h0[32], const uint8_t es[32], DirectionKeys& out);
void RefusalKey(const uint8_t h0[32], const uint8_t es[32], DirectionKeys& out);
// The session's keys: HKDF(salt SHA-256(h0 || R), es || ee), "up key",
// "up iv", "down key", "down iv".
void SessionKeysFrom(const uint8_t h0[32], const uint8_t relay_ephemeral[kX25519Bytes],
                     const uint8_t es[32], const uint8_t ee[32], SessionKeys& out);
// What a relay's long-term secret makes its stateless resets from, and a
// session's reset token: the first 16 bytes of HMAC-SHA256(reset key, id).
void ResetKeyOf(const uint8_t relay_secret[kX25519Bytes], uint8_t out[32]);
void ResetToken(const uint8_t reset_key[32], uint64_t connection_id,
                uint8_t out[kResetTokenBytes]);

// ChaCha20-Poly1305 under `k`, nonce = iv XOR (4 zero bytes, pn as 8
// little-endian bytes). Seal writes n + kTagBytes bytes; Open writes n -
// kTagBytes and is false for anything not sealed so (nothing is written
// then that a caller may use).
size_t SealBox(const DirectionKeys& k, uint64_t pn, const uint8_t* ad, size_t ad_len,
               const uint8_t* plain, size_t n, uint8_t* out);
bool OpenBox(const DirectionKeys& k, uint64_t pn, const uint8_t* ad, size_t ad_len,
             const uint8_t* sealed, size_t n, uint8_t* out);

// Packet numbers seen, for one direction: a number is new when it is
// above the highest seen, or within kReplayWindow below it and not seen.
class ReplayWindow {
 public:
  bool IsNew(uint64_t pn) const;
  // After the packet opened: only authentic numbers move the window.
  void Mark(uint64_t pn);
  uint64_t highest() const { return highest_; }
  // For handing a session over.
  static constexpr size_t kWords = kReplayWindow / 64;
  const uint64_t* bits() const { return bits_; }
  void Restore(uint64_t highest, const uint64_t* bits) {
    highest_ = highest;
    std::memcpy(bits_, bits, sizeof bits_);
  }

 private:
  uint64_t highest_ = 0;  // 0 is never sent: it starts seen
  uint64_t bits_[kWords] = {1};  // bit i: highest_ - i seen
};

}  // namespace korvid::native_ghost
