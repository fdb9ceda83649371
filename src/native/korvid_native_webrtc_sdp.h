// SPDX-License-Identifier: MIT
// The little SDP a data channel needs (RFC 8841, RFC 8839 ICE, RFC 8122
// fingerprints): what the relay reads from a browser's offer, and the
// answer it writes back, as an ICE-lite agent with one host candidate (its
// own UDP port) and the passive DTLS role (the browser connects). Audio,
// video and anything else in an offer are turned down, never parsed into.
#pragma once

#include <cstdint>
#include <string>

namespace korvid::native_ghost {

struct SdpOffer {
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint;  // sha-256 only, "AB:CD:...", uppercased
  std::string mid;
  uint16_t sctp_port = 5000;
  uint32_t max_message_size = 65536;
};

// False with `why` for an offer without one data channel section over
// UDP/DTLS/SCTP, its ICE credentials, or a SHA-256 fingerprint; or one past
// kSdpMaxOffer bytes.
inline constexpr size_t kSdpMaxOffer = 16384;
bool SdpParseOffer(const std::string& sdp, SdpOffer& out, std::string& why);

struct SdpAnswer {
  std::string ice_ufrag, ice_pwd;  // the relay's, fresh per browser
  std::string fingerprint;         // the relay's DTLS certificate
  std::string candidate_ip;        // where the browser sends: the relay's address
  uint16_t candidate_port = 0;     // and its UDP port
  uint32_t max_message_size = 1200;
};

// The answer to `offer`; session id and version from `session`.
std::string SdpWriteAnswer(const SdpOffer& offer, const SdpAnswer& a, uint64_t session);

}  // namespace korvid::native_ghost
