// SPDX-License-Identifier: MIT
// STUN as an ICE-lite agent needs it (RFC 8489, RFC 8445 section 2.5): the
// browser's Binding requests to the relay's port, checked (FINGERPRINT, and
// MESSAGE-INTEGRITY under the password the relay gave in its answer), and
// the relay's Binding success responses, which tell the browser the
// address the relay saw. Nothing else of STUN is spoken: a lite agent
// never sends requests. Written by hand, it is small: tested against the
// RFC 5769 vectors. First bytes 0-3 on the relay's port are STUN (RFC 7983).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvid::native_ghost {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderBytes = 20;
inline constexpr size_t kStunMaxUsername = 128;
// A browser's Binding request is about 100 bytes; longer is not one.
inline constexpr size_t kStunMaxMessage = 1280;

// Whether a datagram is STUN at all: a first byte of 0 to 3 (RFC 7983),
// the cookie, a length that fits, at most kStunMaxMessage bytes. Decides the demultiplexing; no more.
bool LooksLikeStun(const uint8_t* d, size_t n);

enum class StunVerdict {
  kOk,
  kMalformed,        // a header or attribute that does not fit, or a bad padding length
  kNotBindingRequest,
  kNoFingerprint,    // ICE requires one, last
  kBadFingerprint,
  kNoIntegrity,
  kBadIntegrity,
};

struct StunBindingRequest {
  uint8_t transaction[12] = {};
  std::string username;  // "RELAY-UFRAG:BROWSER-UFRAG"
  uint32_t priority = 0;
  bool use_candidate = false;
  size_t integrity_at = 0;  // offset of MESSAGE-INTEGRITY's header
};

// A Binding request, its shape and FINGERPRINT checked; MESSAGE-INTEGRITY
// found but not checked (its key depends on the username).
StunVerdict StunParseBindingRequest(const uint8_t* d, size_t n, StunBindingRequest& out);
// MESSAGE-INTEGRITY under the short-term password.
bool StunIntegrityValid(const uint8_t* d, size_t n, const StunBindingRequest& req,
                        const std::string& password);

// A Binding success response for `transaction`, with XOR-MAPPED-ADDRESS
// `mapped` (IPv4 or IPv6), an optional SOFTWARE, MESSAGE-INTEGRITY under
// `password` and FINGERPRINT, into out (at least 128 bytes). Its length.
size_t StunBindingSuccess(const uint8_t transaction[12], const sockaddr_storage& mapped,
                          const std::string& password, uint8_t* out, size_t cap,
                          const std::string& software = "");

// CRC-32 (ISO-HDLC, as FINGERPRINT uses it before its XOR).
uint32_t Crc32(const uint8_t* d, size_t n);

}  // namespace korvid::native_ghost
