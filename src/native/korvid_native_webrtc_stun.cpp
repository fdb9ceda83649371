// SPDX-License-Identifier: MIT
#include "korvid_native_webrtc_stun.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace korvid::native_ghost {
namespace {

// Checks STUN Binding requests and builds the signed success responses, working on raw bytes in
// network order. StunParseBindingRequest checks the shape and the CRC and notes where
// MESSAGE-INTEGRITY starts; the caller then finds the password by username and passes the same
// bytes and the parsed request to StunIntegrityValid. StunBindingSuccess writes its attributes in
// the order the parser demands, integrity next to last and fingerprint last. Both directions share
// Integrity and Fingerprint, which take the header's length as a parameter because each check
// covers a length that ends with its own attribute.
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrUsername = 0x0006;
constexpr uint16_t kAttrIntegrity = 0x0008;
constexpr uint16_t kAttrXorMapped = 0x0020;
constexpr uint16_t kAttrPriority = 0x0024;
constexpr uint16_t kAttrUseCandidate = 0x0025;
constexpr uint16_t kAttrSoftware = 0x8022;
constexpr uint16_t kAttrFingerprint = 0x8028;
constexpr uint32_t kFingerprintXor = 0x5354554E;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// HMAC-SHA1 over the message up to `upto`, its length field as it is once
// the attribute is in (RFC 8489 14.5).
void Integrity(const uint8_t* d, size_t upto, size_t length_field, const std::string& password,
               uint8_t mac[20]) {
  // The length is changed in a copy, so the caller's bytes stay as they are. upto must fit in it:
  // LooksLikeStun holds parsed requests to this size, and a response needs at most 208 bytes.
  uint8_t copy[kStunMaxMessage];
  std::memcpy(copy, d, upto);
  Put16(copy + 2, static_cast<uint16_t>(length_field));
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, password.data(), password.size(), copy,
                upto, mac, 20, &len) == nullptr) {
    std::memset(mac, 0, 20);  // matches nothing a sender made
  }
}

// Bit by bit: a few dozen bytes per handshake are not worth a table.
uint32_t CrcFeed(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;
}

// The header goes in from a copy with the given length and the rest straight from d. CrcFeed
// leaves the inversions at start and end to its callers, which lets one CRC run over both pieces.
uint32_t Fingerprint(const uint8_t* d, size_t upto, size_t length_field) {
  uint8_t header[kStunHeaderBytes];
  std::memcpy(header, d, sizeof header);
  Put16(header + 2, static_cast<uint16_t>(length_field));
  uint32_t crc = CrcFeed(~0u, header, sizeof header);
  return ~CrcFeed(crc, d + kStunHeaderBytes, upto - kStunHeaderBytes) ^ kFingerprintXor;
}

}  // namespace

uint32_t Crc32(const uint8_t* d, size_t n) { return ~CrcFeed(~0u, d, n); }

bool LooksLikeStun(const uint8_t* d, size_t n) {
  // The size test comes first because the reads after it need a whole header. The length field
  // leaves the header out: a length of 80 fits only a datagram of 100 bytes.
  return n >= kStunHeaderBytes && n <= kStunMaxMessage && d[0] <= 3 &&
         Get32(d + 4) == kStunMagicCookie &&
         Get16(d + 2) % 4 == 0 && size_t{Get16(d + 2)} + kStunHeaderBytes == n;
}

// Only kOk means that out is complete, and even then the sender is not proven until
// StunIntegrityValid agrees.
StunVerdict StunParseBindingRequest(const uint8_t* d, size_t n, StunBindingRequest& out) {
  out = StunBindingRequest{};
  if (!LooksLikeStun(d, n)) return StunVerdict::kMalformed;
  if (Get16(d) != kBindingRequest) return StunVerdict::kNotBindingRequest;
  std::memcpy(out.transaction, d + 8, 12);
  size_t at = kStunHeaderBytes;
  bool integrity = false, fingerprint = false;
  while (at < n) {
    if (n - at < 4) return StunVerdict::kMalformed;
    uint16_t type = Get16(d + at), len = Get16(d + at + 2);
    // Attributes are padded to four bytes but their length is not: a len of 9 takes up 12.
    size_t padded = (size_t{len} + 3) & ~size_t{3};
    // Compared by subtraction, which cannot wrap because at least four bytes are known to be left.
    if (padded > n - at - 4) return StunVerdict::kMalformed;
    const uint8_t* v = d + at + 4;
    // After FINGERPRINT nothing; after MESSAGE-INTEGRITY only FINGERPRINT.
    if (fingerprint || (integrity && type != kAttrFingerprint)) return StunVerdict::kMalformed;
    switch (type) {
      case kAttrUsername:
        if (len == 0 || len > kStunMaxUsername) return StunVerdict::kMalformed;
        out.username.assign(reinterpret_cast<const char*>(v), len);
        break;
      case kAttrPriority:
        if (len != 4) return StunVerdict::kMalformed;
        out.priority = Get32(v);
        break;
      case kAttrUseCandidate:
        if (len != 0) return StunVerdict::kMalformed;
        out.use_candidate = true;
        break;
      case kAttrIntegrity:
        if (len != 20) return StunVerdict::kMalformed;
        integrity = true;
        out.integrity_at = at;
        break;
      case kAttrFingerprint:
        if (len != 4) return StunVerdict::kMalformed;
        // The CRC covers everything before this attribute, with a length that counts the
        // attribute's own 8 bytes: at offset 92 that is 92 + 8 - 20 = 80.
        if (Get32(v) != Fingerprint(d, at, at + 8 - kStunHeaderBytes)) {
          return StunVerdict::kBadFingerprint;
        }
        fingerprint = true;
        break;
      default:
        break;  // comprehension-optional or not ours: ICE-CONTROLLING, SOFTWARE, ...
    }
    at += 4 + padded;
  }
  if (!fingerprint) return StunVerdict::kNoFingerprint;
  if (!integrity) return StunVerdict::kNoIntegrity;
  return StunVerdict::kOk;
}

bool StunIntegrityValid(const uint8_t* d, size_t n, const StunBindingRequest& req,
                        const std::string& password) {
  size_t at = req.integrity_at;
  // A request without the attribute has offset 0 and fails here. The 24 bytes are the attribute's
  // header and its 20-byte MAC.
  if (at < kStunHeaderBytes || at + 24 > n) return false;
  uint8_t mac[20];
  Integrity(d, at, at + 24 - kStunHeaderBytes, password, mac);
  // Takes the same time wherever the bytes differ, so the answer's timing tells nothing about the
  // right MAC.
  return CRYPTO_memcmp(mac, d + at + 4, 20) == 0;
}

size_t StunBindingSuccess(const uint8_t transaction[12], const sockaddr_storage& mapped,
                          const std::string& password, uint8_t* out, size_t cap,
                          const std::string& software) {
  size_t soft = (software.size() + 3) & ~size_t{3};
  // Counts the larger IPv6 address even for IPv4. Without software that asks for 76 bytes of room,
  // while an IPv4 response is 64 long.
  size_t need = kStunHeaderBytes + (software.empty() ? 0 : 4 + soft) + 4 + 20 + 24 + 8;
  if (cap < need || software.size() > 128 ||
      (mapped.ss_family != AF_INET && mapped.ss_family != AF_INET6)) {
    return 0;
  }
  std::memset(out, 0, need);
  Put16(out, kBindingSuccess);
  Put32(out + 4, kStunMagicCookie);
  std::memcpy(out + 8, transaction, 12);
  size_t at = kStunHeaderBytes;
  if (!software.empty()) {
    Put16(out + at, kAttrSoftware);
    Put16(out + at + 2, static_cast<uint16_t>(software.size()));
    std::memcpy(out + at + 4, software.data(), software.size());
    // The padding is spaces, but the length written above stays that of the text alone.
    std::memset(out + at + 4 + software.size(), ' ', soft - software.size());
    at += 4 + soft;
  }
  // The port and address XORed with the cookie (and, for IPv6, the
  // transaction id after it).
  Put16(out + at, kAttrXorMapped);
  uint8_t* v = out + at + 4;
  if (mapped.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(mapped);
    Put16(out + at + 2, 8);
    v[1] = 0x01;
    // The port takes the cookie's upper half, 0x2112: port 50000 (0xC350) is sent as 0xE242.
    Put16(v + 2, static_cast<uint16_t>(ntohs(a.sin_port) ^ (kStunMagicCookie >> 16)));
    Put32(v + 4, ntohl(a.sin_addr.s_addr) ^ kStunMagicCookie);
    at += 12;
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(mapped);
    Put16(out + at + 2, 20);
    v[1] = 0x02;
    Put16(v + 2, static_cast<uint16_t>(ntohs(a.sin6_port) ^ (kStunMagicCookie >> 16)));
    uint8_t mask[16];
    Put32(mask, kStunMagicCookie);
    std::memcpy(mask + 4, transaction, 12);
    for (int i = 0; i < 16; ++i) v[4 + i] = a.sin6_addr.s6_addr[i] ^ mask[i];
    at += 24;
  }
  Put16(out + at, kAttrIntegrity);
  Put16(out + at + 2, 20);
  // The header's length is still zero here; Integrity and Fingerprint put the right one into their
  // own copies. The MAC must be in place before the fingerprint, which covers it.
  Integrity(out, at, at + 24 - kStunHeaderBytes, password, out + at + 4);
  at += 24;
  Put16(out + at, kAttrFingerprint);
  Put16(out + at + 2, 4);
  Put32(out + at + 4, Fingerprint(out, at, at + 8 - kStunHeaderBytes));
  at += 8;
  // Now the final length, the same one the fingerprint was computed with.
  Put16(out + 2, static_cast<uint16_t>(at - kStunHeaderBytes));
  return at;
}

}  // namespace korvid::native_ghost
