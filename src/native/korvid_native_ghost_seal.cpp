// SPDX-License-Identifier: MIT
#include "korvid_native_ghost_seal.h"

#include <sodium.h>

namespace korvid::native_ghost {
namespace {

// Derives the keys of a sealed session, seals and opens its packets, and tracks which packet
// numbers were seen. HandshakeHash binds the handshake's public values into h0. From h0 and the
// X25519 shared secrets come the request and refusal keys, then a key and iv for each direction.
// SealBox and OpenBox build the nonce from the packet number, so a number must not seal two
// different packets under one key. Labels, field order and byte order must be the same at both
// ends, or nothing opens.
constexpr char kProtocolName[] = "tarnwick sealed session 1";

// Arrays passed to libsodium are sized by these constants, and a mismatch would let it read or
// write past their ends.
static_assert(kAeadKeyBytes == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kAeadIvBytes == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(kX25519Bytes == crypto_scalarmult_BYTES);
static_assert(kReplayWindow % 64 == 0);

// The number is XORed little-endian into the last 8 of the 12 bytes: pn 258 (0x0102) puts 2 into
// out[4] and 1 into out[5]. Under one iv, different numbers therefore give different nonces.
void Nonce(const DirectionKeys& k, uint64_t pn, uint8_t out[kAeadIvBytes]) {
  std::memcpy(out, k.iv, kAeadIvBytes);
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(pn >> (8 * i));
}

void KeyAndIv(const uint8_t prk[32], const char* key_label, const char* iv_label,
              DirectionKeys& out) {
  HkdfExpand(prk, key_label, out.key, sizeof out.key);
  HkdfExpand(prk, iv_label, out.iv, sizeof out.iv);
}

// A key that seals fixed plaintexts under fixed nonces: no iv.
void SingleKey(const uint8_t h0[32], const uint8_t es[32], const char* label,
               DirectionKeys& out) {
  uint8_t prk[32];
  HkdfExtract(h0, 32, es, 32, prk);
  HkdfExpand(prk, label, out.key, sizeof out.key);
  std::memset(out.iv, 0, sizeof out.iv);
  sodium_memzero(prk, sizeof prk);
}

}  // namespace

bool SodiumReady() {
  // sodium_init returns 1 when the library was already set up, so only a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;  // once, thread-safe
  return ready;
}

void NewKeyPair(uint8_t secret[kX25519Bytes], uint8_t public_key[kX25519Bytes]) {
  SodiumReady();
  randombytes_buf(secret, kX25519Bytes);
  crypto_scalarmult_base(public_key, secret);
}

void PublicKeyOf(const uint8_t secret[kX25519Bytes], uint8_t public_key[kX25519Bytes]) {
  SodiumReady();
  crypto_scalarmult_base(public_key, secret);
}

bool SharedSecret(const uint8_t secret[kX25519Bytes], const uint8_t public_key[kX25519Bytes],
                  uint8_t out[kX25519Bytes]) {
  SodiumReady();
  // libsodium refuses a result of all zeros (a low-order point), which
  // anyone could predict.
  return crypto_scalarmult(out, secret, public_key) == 0;
}

void HkdfExtract(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len,
                 uint8_t prk[32]) {
  // An absent salt is HashLen zeros (RFC 5869), which HMAC pads to the same
  // key; libsodium wants a pointer even for no bytes.
  static const uint8_t kNoSalt[32] = {};
  if (salt == nullptr || salt_len == 0) salt = kNoSalt, salt_len = sizeof kNoSalt;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt, salt_len);
  crypto_auth_hmacsha256_update(&st, ikm, ikm_len);
  crypto_auth_hmacsha256_final(&st, prk);
}

void HkdfExpand(const uint8_t prk[32], const char* info, uint8_t* out, size_t len) {
  uint8_t block[32];
  size_t info_len = std::strlen(info);
  // Each block is an HMAC over the previous block, the label and this counter. The counter is one
  // byte, so `len` must not exceed 255 * 32 = 8160. A 12-byte iv takes the start of a single
  // block.
  for (uint8_t i = 1; len > 0; ++i) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk, 32);
    if (i > 1) crypto_auth_hmacsha256_update(&st, block, sizeof block);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(info), info_len);
    crypto_auth_hmacsha256_update(&st, &i, 1);
    crypto_auth_hmacsha256_final(&st, block);
    size_t n = len < sizeof block ? len : sizeof block;
    std::memcpy(out, block, n);
    out += n;
    len -= n;
  }
  sodium_memzero(block, sizeof block);
}

void HandshakeHash(const uint8_t relay_key[kX25519Bytes], const uint8_t ephemeral[kX25519Bytes],
                   uint64_t nonce, uint8_t h0[32]) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // The terminating NUL is left out. The fields that follow have fixed lengths, so they need no
  // separators.
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(kProtocolName),
                            sizeof kProtocolName - 1);
  crypto_hash_sha256_update(&st, relay_key, kX25519Bytes);
  crypto_hash_sha256_update(&st, ephemeral, kX25519Bytes);
  uint8_t n[8];
  for (int i = 0; i < 8; ++i) n[i] = static_cast<uint8_t>(nonce >> (8 * i));
  crypto_hash_sha256_update(&st, n, sizeof n);
  crypto_hash_sha256_final(&st, h0);
}

// Differs from RefusalKey in the label alone, which is enough to keep a box sealed under one from
// opening under the other.
void RequestKey(const uint8_t h0[32], const uint8_t es[32], DirectionKeys& out) {
  SingleKey(h0, es, "request", out);
}

void RefusalKey(const uint8_t h0[32], const uint8_t es[32], DirectionKeys& out) {
  SingleKey(h0, es, "refusal", out);
}

void SessionKeysFrom(const uint8_t h0[32], const uint8_t relay_ephemeral[kX25519Bytes],
                     const uint8_t es[32], const uint8_t ee[32], SessionKeys& out) {
  uint8_t h1[32];
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h0, 32);
  crypto_hash_sha256_update(&st, relay_ephemeral, kX25519Bytes);
  crypto_hash_sha256_final(&st, h1);
  uint8_t ikm[64];
  std::memcpy(ikm, es, 32);
  std::memcpy(ikm + 32, ee, 32);
  uint8_t prk[32];
  HkdfExtract(h1, sizeof h1, ikm, sizeof ikm, prk);
  // With a key for each direction, both sides can use the same packet numbers without repeating a
  // nonce under one key.
  KeyAndIv(prk, "up key", "up iv", out.up);
  KeyAndIv(prk, "down key", "down iv", out.down);
  sodium_memzero(ikm, sizeof ikm);
  sodium_memzero(prk, sizeof prk);
}

// Depends on the relay's secret alone, so a relay that reloads its key makes the same reset tokens
// again with nothing stored per connection.
void ResetKeyOf(const uint8_t relay_secret[kX25519Bytes], uint8_t out[32]) {
  static const uint8_t kSalt[] = "tarnwick reset";
  uint8_t prk[32];
  HkdfExtract(kSalt, sizeof kSalt - 1, relay_secret, kX25519Bytes, prk);
  HkdfExpand(prk, "reset", out, 32);
  sodium_memzero(prk, sizeof prk);
}

void ResetToken(const uint8_t reset_key[32], uint64_t connection_id,
                uint8_t out[kResetTokenBytes]) {
  uint8_t id[8];
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(connection_id >> (8 * i));
  uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reset_key, 32);
  crypto_auth_hmacsha256_update(&st, id, sizeof id);
  crypto_auth_hmacsha256_final(&st, mac);
  std::memcpy(out, mac, kResetTokenBytes);
}

// `out` needs room for n + kTagBytes bytes, which is also the size returned.
size_t SealBox(const DirectionKeys& k, uint64_t pn, const uint8_t* ad, size_t ad_len,
               const uint8_t* plain, size_t n, uint8_t* out) {
  uint8_t nonce[kAeadIvBytes];
  Nonce(k, pn, nonce);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, plain, n, ad, ad_len, nullptr, nonce,
                                            k.key);
  return static_cast<size_t>(written);
}

bool OpenBox(const DirectionKeys& k, uint64_t pn, const uint8_t* ad, size_t ad_len,
             const uint8_t* sealed, size_t n, uint8_t* out) {
  // Anything shorter than a tag cannot be a box; exactly kTagBytes is a box with an empty
  // plaintext.
  if (n < kTagBytes) return false;
  uint8_t nonce[kAeadIvBytes];
  Nonce(k, pn, nonce);
  unsigned long long written = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed, n, ad, ad_len,
                                                   nonce, k.key) == 0;
}

// Only looks; Mark does the recording. Call Mark once the box has opened, since a forged high
// number would otherwise push genuine ones out of the window. With highest_ 100, pn 30 is 70 back:
// word 1, bit 6. Numbers too old for the window count as not new.
bool ReplayWindow::IsNew(uint64_t pn) const {
  if (pn > highest_) return true;
  uint64_t back = highest_ - pn;
  if (back >= kReplayWindow) return false;
  return (bits_[back / 64] >> (back % 64) & 1u) == 0;
}

void ReplayWindow::Mark(uint64_t pn) {
  if (pn > highest_) {
    uint64_t shift = pn - highest_;
    if (shift >= kReplayWindow) {
      std::memset(bits_, 0, sizeof bits_);
    } else {
      // Shift the whole window up by `shift` bits (bit i: highest - i).
      uint64_t words = shift / 64, bits = shift % 64;
      // Goes from the top word down, so the lower words it reads are still unshifted. For a shift
      // of 70, `words` is 1 and `bits` 6: bits_[1] takes bits_[0] << 6, and the old highest moves
      // from bit 0 to bit 70.
      for (size_t i = kWords; i-- > 0;) {
        uint64_t v = i >= words ? bits_[i - words] << bits : 0;
        // With `bits` 0 this would shift a 64-bit word by 64, which is undefined; whole-word moves
        // have nothing to carry anyway.
        if (bits != 0 && i >= words + 1) v |= bits_[i - words - 1] >> (64 - bits);
        bits_[i] = v;
      }
    }
    highest_ = pn;
    bits_[0] |= 1;
    return;
  }
  uint64_t back = highest_ - pn;
  if (back < kReplayWindow) bits_[back / 64] |= uint64_t{1} << (back % 64);
}

}  // namespace korvid::native_ghost
