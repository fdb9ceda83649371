// SPDX-License-Identifier: MIT
// SipHash-x24 (libsodium's crypto_shorthash_siphashx24, a 128-bit keyed
// PRF): fast enough that a relay can mint a cookie for every datagram of a
// flood, where HMAC-SHA256 would cost ten times as much for no gain in a
// MAC that lives ten seconds.
#include "korvid_native_ghost_cookie.h"

#include <sodium.h>

#include <cmath>
#include <cstring>

#include "korvid_native_ghost_times.h"

namespace korvid::native_ghost {
namespace {

// Makes and checks cookies with nothing stored per cookie: each one carries the second it was
// made, so a check can pick the key of that time and compute the MAC again from the request at
// hand. Requests are first flattened by Bind, then take the same Mint and Check path as other
// domains. Both call Rotate before they touch a key, and so may replace the jar's two keys; no
// lock is taken here, so calls on one jar must not overlap.
static_assert(CookieJar::kKeyBytes == crypto_shorthash_siphashx24_KEYBYTES);
static_assert(CookieJar::kMacBytes <= crypto_shorthash_siphashx24_BYTES);
static_assert(CookieJar::kMacBytes * 8 >= 64, "a cookie's MAC has at least 64 bits");

// The bytes a request's cookie is bound to: nonce, record, resume block,
// token; and at most what a sealed handshake binds (its key and nonce).
constexpr size_t kBoundMax =
    sizeof(uint64_t) + sizeof(JoinPayload) + sizeof(ResumeBlock) + kJoinTokenBytes;

// Whole seconds, rounded down (7.9 gives 7). The negated test also sends NaN to 0, and the upper
// clamp keeps the cast in range.
uint32_t Seconds(double now) {
  if (!(now > 0.0)) return 0;
  if (now >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(now);
}

uint64_t EpochOf(uint32_t seconds) {
  return static_cast<uint64_t>(seconds) / static_cast<uint64_t>(kCookieKeySec);
}

// Minting and checking must produce identical bytes, so a change of order or fields here
// invalidates cookies already handed out. A non-null token must have kJoinTokenBytes readable
// bytes.
size_t Bind(const Request& r, uint8_t (&out)[kBoundMax]) {
  size_t n = 0;
  std::memcpy(out + n, &r.nonce, sizeof r.nonce);
  n += sizeof r.nonce;
  std::memcpy(out + n, &r.record, sizeof r.record);
  n += sizeof r.record;
  if (r.resumable) {
    std::memcpy(out + n, &r.resume, sizeof r.resume);
    n += sizeof r.resume;
  }
  if (r.token != nullptr) {
    std::memcpy(out + n, r.token, kJoinTokenBytes);
    n += kJoinTokenBytes;
  }
  return n;
}

}  // namespace

void CookieJar::Rotate(uint64_t epoch) {
  // Epochs only move forward: holding 5, a call with 5 or 4 changes nothing.
  if (current_.set && epoch <= current_.epoch) return;
  [[maybe_unused]] static const bool ready = sodium_init() >= 0;  // once, thread-safe
  // From 5 to 6 the old key is kept, so cookies made just before the change still verify; from 5
  // to 8 it is cleared.
  if (current_.set && epoch == current_.epoch + 1) {
    previous_ = current_;
  } else {
    previous_ = Key{};  // nothing minted under it can still be valid
  }
  current_.epoch = epoch;
  current_.set = true;
  randombytes_buf(current_.bytes, sizeof current_.bytes);
}

void CookieJar::Mac(const Key& key, const GhostAddr& from, Domain domain, uint32_t minted,
                    const uint8_t* what, size_t n, uint8_t out[kMacBytes]) const {
  uint8_t in[1 + 16 + 2 + 4 + kBoundMax];
  size_t len = 0;
  in[len++] = domain;
  in6_addr ip{};
  GhostAddrIp6(from, ip);
  std::memcpy(in + len, ip.s6_addr, 16);
  len += 16;
  uint16_t port = GhostAddrPort(from);
  std::memcpy(in + len, &port, sizeof port);
  len += sizeof port;
  std::memcpy(in + len, &minted, sizeof minted);
  len += sizeof minted;
  // Keeps the copy within `in`; bytes past kBoundMax do not count towards the MAC.
  if (n > kBoundMax) n = kBoundMax;
  if (n != 0) std::memcpy(in + len, what, n);
  len += n;
  uint8_t full[crypto_shorthash_siphashx24_BYTES];
  crypto_shorthash_siphashx24(full, in, len, key.bytes);
  std::memcpy(out, full, kMacBytes);
}

void CookieJar::Mint(const GhostAddr& from, Domain domain, const uint8_t* what, size_t n,
                     double now, uint8_t out[kCookieBytes]) {
  uint32_t minted = Seconds(now);
  Rotate(EpochOf(minted));
  std::memcpy(out, &minted, sizeof minted);
  Mac(current_, from, domain, minted, what, n, out + sizeof minted);
}

CookieJar::Verdict CookieJar::Check(const GhostAddr& from, Domain domain, const uint8_t* what,
                                    size_t n, const uint8_t cookie[kCookieBytes], double now) {
  static const uint8_t kZero[kCookieBytes] = {};
  if (std::memcmp(cookie, kZero, kCookieBytes) == 0) return Verdict::kAbsent;
  uint32_t minted;
  std::memcpy(&minted, cookie, sizeof minted);
  uint32_t seconds = Seconds(now);
  Rotate(EpochOf(seconds));
  // Must come before the unsigned subtraction below, which would wrap: 100 - 101 gives 4294967295.
  if (minted > seconds) return Verdict::kBad;  // from the future: never ours
  if (static_cast<double>(seconds - minted) > kCookieLifetimeSec) return Verdict::kExpired;
  uint64_t epoch = EpochOf(minted);
  // Rotate has just ensured that the current key is set. The previous one may not be, and its
  // default epoch of 0 would match a cookie from epoch 0, hence the extra test.
  const Key* key = epoch == current_.epoch                      ? &current_
                   : previous_.set && epoch == previous_.epoch ? &previous_
                                                                : nullptr;
  if (key == nullptr) return Verdict::kExpired;
  uint8_t mac[kMacBytes];
  Mac(*key, from, domain, minted, what, n, mac);
  // Compares in constant time, so timing does not tell how many MAC bytes matched.
  return sodium_memcmp(mac, cookie + sizeof minted, kMacBytes) == 0 ? Verdict::kOk
                                                                    : Verdict::kBad;
}

void CookieJar::MintFor(const GhostAddr& from, const Request& r, double now,
                        uint8_t out[kCookieBytes]) {
  uint8_t bound[kBoundMax];
  size_t n = Bind(r, bound);
  Mint(from, kRequest, bound, n, now, out);
}

// Bind leaves r.cookie out, so filling it in does not alter the bytes being checked.
CookieJar::Verdict CookieJar::CheckFor(const GhostAddr& from, const Request& r, double now) {
  uint8_t bound[kBoundMax];
  size_t n = Bind(r, bound);
  return Check(from, kRequest, bound, n, r.cookie, now);
}

}  // namespace korvid::native_ghost
