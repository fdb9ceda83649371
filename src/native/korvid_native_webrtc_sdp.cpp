// SPDX-License-Identifier: MIT
#include "korvid_native_webrtc_sdp.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace korvid::native_ghost {
namespace {

// Reads a browser's offer into an SdpOffer and writes the answer to it as text. SdpParseOffer goes
// through the lines once, keeping session-level values apart from those of the data section, then
// fills the gaps from the session and checks the result. SdpWriteAnswer repeats the offer's mid
// and SCTP port and checks nothing itself, so it should get an offer the parser accepted.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// ICE's ufrag and pwd characters (RFC 8839 5.4): letters, digits, + and /.
bool IceChars(const std::string& s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

bool SdpParseOffer(const std::string& sdp, SdpOffer& out, std::string& why) {
  // Clears what an earlier call left. After a false return out may be partly filled and is not to
  // be used.
  out = SdpOffer{};
  if (sdp.size() > kSdpMaxOffer) {
    why = "the offer is longer than " + std::to_string(kSdpMaxOffer) + " bytes";
    return false;
  }
  // Session-level ICE and fingerprint lines hold for every section unless
  // the section has its own.
  std::string session_ufrag, session_pwd, session_fp;
  int sections = 0, data_sections = 0;
  bool in_data = false;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    // Lines may end in LF or CRLF, and a last line without either is read too.
    std::string line = sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? sdp.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (StartsWith(line, "m=")) {
      ++sections;
      in_data = StartsWith(line, "m=application ") &&
                line.find(" UDP/DTLS/SCTP webrtc-datachannel") != std::string::npos;
      // Adds 0 or 1. An audio section followed by a data section gives sections 2 and
      // data_sections 1.
      data_sections += in_data;
      continue;
    }
    bool session = sections == 0;
    // Skips the lines of other media and of a second data section, whose credentials would
    // otherwise overwrite the ones wanted.
    if (!session && !(in_data && data_sections == 1)) continue;
    std::string& ufrag = session ? session_ufrag : out.ice_ufrag;
    std::string& pwd = session ? session_pwd : out.ice_pwd;
    std::string& fp = session ? session_fp : out.fingerprint;
    if (StartsWith(line, "a=ice-ufrag:")) {
      ufrag = line.substr(12);
    } else if (StartsWith(line, "a=ice-pwd:")) {
      pwd = line.substr(10);
    } else if (StartsWith(line, "a=fingerprint:sha-256 ")) {
      fp = line.substr(22);
      for (char& c : fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (!session && StartsWith(line, "a=mid:")) {
      out.mid = line.substr(6);
    } else if (!session && StartsWith(line, "a=sctp-port:")) {
      long p = std::strtol(line.c_str() + 12, nullptr, 10);
      // strtol gives 0 for text that is no number, so "a=sctp-port:abc" is refused here as well.
      if (p < 1 || p > 65535) {
        why = "a=sctp-port out of range";
        return false;
      }
      out.sctp_port = static_cast<uint16_t>(p);
    } else if (!session && StartsWith(line, "a=max-message-size:")) {
      long m = std::strtol(line.c_str() + 19, nullptr, 10);
      // Zero, negative or unreadable sizes become 65536, and the cap of 2^30 keeps large ones
      // within 32 bits.
      out.max_message_size = m <= 0 ? 65536u : static_cast<uint32_t>(std::min(m, 1L << 30));
    }
  }
  if (data_sections != 1) {
    why = data_sections == 0 ? "the offer has no data channel (m=application ... webrtc-datachannel)"
                             : "the offer has more than one data channel section";
    return false;
  }
  // Each value falls back on its own: a section with a ufrag but no pwd takes the session's pwd.
  if (out.ice_ufrag.empty()) out.ice_ufrag = session_ufrag;
  if (out.ice_pwd.empty()) out.ice_pwd = session_pwd;
  if (out.fingerprint.empty()) out.fingerprint = session_fp;
  if (!IceChars(out.ice_ufrag, 4, 256) || !IceChars(out.ice_pwd, 22, 256)) {
    why = "the offer's ICE credentials are missing or malformed";
    return false;
  }
  // 32 bytes as two hex digits each plus 31 colons make 95 characters.
  bool fp_ok = out.fingerprint.size() == 95;
  for (size_t i = 0; fp_ok && i < out.fingerprint.size(); ++i) {
    // Positions 2, 5, 8 and so on hold the colons; the last position, 94, leaves remainder 1 and
    // so must be a digit.
    fp_ok = i % 3 == 2 ? out.fingerprint[i] == ':'
                       : std::isxdigit(static_cast<unsigned char>(out.fingerprint[i])) != 0;
  }
  if (!fp_ok) {
    why = "the offer has no SHA-256 DTLS fingerprint";
    return false;
  }
  // The mid is copied into the answer's BUNDLE line, where a space would split it into two names.
  // An empty mid passes, and the answer then leaves out both lines that carry it.
  if (out.mid.size() > 32 || out.mid.find_first_of(" \t") != std::string::npos) {
    why = "the offer's a=mid is malformed";
    return false;
  }
  return true;
}

std::string SdpWriteAnswer(const SdpOffer& offer, const SdpAnswer& a, uint64_t session) {
  // Only an IPv6 address has a colon, so this picks the address type for the o= and c= lines.
  bool v6 = a.candidate_ip.find(':') != std::string::npos;
  std::string id = std::to_string(session);
  std::string port = std::to_string(a.candidate_port);
  std::string s;
  s += "v=0\r\n";
  s += "o=- " + id + " 1 IN " + (v6 ? "IP6 " : "IP4 ") + a.candidate_ip + "\r\n";
  s += "s=-\r\nt=0 0\r\n";
  if (!offer.mid.empty()) s += "a=group:BUNDLE " + offer.mid + "\r\n";
  s += "a=ice-lite\r\n";
  // The port here and in the candidate line below is the same one, as there is a single candidate.
  s += "m=application " + port + " UDP/DTLS/SCTP webrtc-datachannel\r\n";
  s += std::string("c=IN ") + (v6 ? "IP6 " : "IP4 ") + a.candidate_ip + "\r\n";
  if (!offer.mid.empty()) s += "a=mid:" + offer.mid + "\r\n";
  s += "a=ice-ufrag:" + a.ice_ufrag + "\r\n";
  s += "a=ice-pwd:" + a.ice_pwd + "\r\n";
  s += "a=fingerprint:sha-256 " + a.fingerprint + "\r\n";
  s += "a=setup:passive\r\n";
  s += "a=sctp-port:" + std::to_string(offer.sctp_port) + "\r\n";
  s += "a=max-message-size:" + std::to_string(a.max_message_size) + "\r\n";
  s += "a=candidate:1 1 udp 2130706431 " + a.candidate_ip + " " + port + " typ host\r\n";
  s += "a=end-of-candidates\r\n";
  return s;
}

}  // namespace korvid::native_ghost
