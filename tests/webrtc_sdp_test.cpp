// SPDX-License-Identifier: MIT
// SDP: Debian Chromium's own data channel offer read, offers the door must
// turn down, and the answer it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvid_native_webrtc_sdp.h"

namespace korvid::native_ghost {
namespace {

// What Chromium 156 (Debian 12) offers for createDataChannel('tarnwick',
// {ordered: false, maxRetransmits: 0}) with no ICE servers.
const char kChromiumOffer[] =
    "v=0\r\n"
    "o=- 8926064818944301060 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:+qv/\r\n"
    "a=ice-pwd:Yb9bY6ZHlOTsmTRnXMj2Vycu\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 68:7C:CF:FC:D5:98:A9:3C:D5:87:2D:A1:83:71:B3:29:FB:48:30:E2:99:6D:"
    "75:D3:6F:01:A1:27:6A:08:D5:73\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(Sdp, ReadsChromiumsOffer) {
  SdpOffer o;
  std::string why;
  ASSERT_TRUE(SdpParseOffer(kChromiumOffer, o, why)) << why;
  EXPECT_EQ(o.ice_ufrag, "+qv/");
  EXPECT_EQ(o.ice_pwd, "Yb9bY6ZHlOTsmTRnXMj2Vycu");
  // Eight characters are three bytes and their colons, enough to show that the value starts after
  // "sha-256 ".
  EXPECT_EQ(o.fingerprint.substr(0, 8), "68:7C:CF");
  EXPECT_EQ(o.mid, "0");
  EXPECT_EQ(o.sctp_port, 5000);
  EXPECT_EQ(o.max_message_size, 262144u);
}

// Changes the first match in a copy and leaves the caller's string alone. When `from` is absent
// the text comes back unchanged, so a row whose pattern no longer fits kChromiumOffer would hold a
// good offer and fail its EXPECT_FALSE instead of passing unnoticed.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

TEST(Sdp, OffersTurnedDown) {
  const std::string good = kChromiumOffer;
  struct Case {
    const char* name;
    std::string sdp;
    // A piece of the expected refusal, so a row passes only when the offer is turned down for its
    // own reason.
    const char* why;
  };
  // Each row spoils one thing in an offer that otherwise parses. The shortened fingerprint loses
  // ":D5:73" and keeps 30 of its 32 bytes; the short password has 5 characters where ICE asks for
  // at least 22; the last row exceeds kSdpMaxOffer whatever its value, since the good offer is
  // added to that many characters.
  std::vector<Case> cases = {
      {"audio only", Replace(good, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                             "m=audio 9 UDP/TLS/RTP/SAVPF 111"),
       "no data channel"},
      {"two data channels",
       good + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n",
       "more than one data channel"},
      {"no ICE password", Replace(good, "a=ice-pwd:Yb9bY6ZHlOTsmTRnXMj2Vycu\r\n", ""),
       "ICE credentials"},
      {"a short ICE password", Replace(good, "Yb9bY6ZHlOTsmTRnXMj2Vycu", "short"),
       "ICE credentials"},
      {"a ufrag with a space", Replace(good, "a=ice-ufrag:+qv/", "a=ice-ufrag:+q v/"),
       "ICE credentials"},
      {"only a SHA-1 fingerprint", Replace(good, "a=fingerprint:sha-256 ", "a=fingerprint:sha-1 "),
       "SHA-256 DTLS fingerprint"},
      {"a fingerprint cut short", Replace(good, ":D5:73\r\n", "\r\n"), "SHA-256 DTLS fingerprint"},
      {"an SCTP port of 0", Replace(good, "a=sctp-port:5000", "a=sctp-port:0"), "sctp-port"},
      {"too long", good + std::string(kSdpMaxOffer, 'x'), "longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so neither a field nor a reason left by the row before can satisfy this
    // one.
    SdpOffer o;
    std::string why;
    EXPECT_FALSE(SdpParseOffer(c.sdp, o, why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // Session-level credentials and fingerprint count for the section.
  std::string session = Replace(good, "a=ice-ufrag:+qv/\r\n", "");
  // The "t=" line comes before the "m=" line, so an attribute put after it belongs to the session.
  // The section's own ufrag was removed first, and "abcd" can then come only from there, while the
  // password and fingerprint still come from the section: the parser has to combine the two
  // levels.
  session = Replace(session, "t=0 0\r\n", "t=0 0\r\na=ice-ufrag:abcd\r\n");
  SdpOffer o;
  std::string why;
  ASSERT_TRUE(SdpParseOffer(session, o, why)) << why;
  EXPECT_EQ(o.ice_ufrag, "abcd");
}

TEST(Sdp, TheAnswer) {
  SdpOffer o;
  std::string why;
  ASSERT_TRUE(SdpParseOffer(kChromiumOffer, o, why)) << why;
  SdpAnswer a;
  a.ice_ufrag = "TWK1";
  a.ice_pwd = "0123456789abcdefghijklmn";
  // Not a full fingerprint: the writer copies the text it is given and does not check its length.
  a.fingerprint = "AA:BB";
  a.candidate_ip = "198.18.0.2";
  a.candidate_port = 40001;
  // Compared whole, so line order and each CRLF count. The mid and sctp-port repeat the offer's,
  // but max-message-size is the door's own 1200, not the offered 262144. "setup:passive" leaves
  // the browser to start DTLS. The candidate's priority follows ICE's formula for a host address:
  // 126 * 2^24 + 65535 * 2^8 + 255 = 2130706431.
  EXPECT_EQ(SdpWriteAnswer(o, a, 42),
            "v=0\r\n"
            "o=- 42 1 IN IP4 198.18.0.2\r\n"
            "s=-\r\nt=0 0\r\n"
            "a=group:BUNDLE 0\r\n"
            "a=ice-lite\r\n"
            "m=application 40001 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "c=IN IP4 198.18.0.2\r\n"
            "a=mid:0\r\n"
            "a=ice-ufrag:TWK1\r\n"
            "a=ice-pwd:0123456789abcdefghijklmn\r\n"
            "a=fingerprint:sha-256 AA:BB\r\n"
            "a=setup:passive\r\n"
            "a=sctp-port:5000\r\n"
            "a=max-message-size:1200\r\n"
            "a=candidate:1 1 udp 2130706431 198.18.0.2 40001 typ host\r\n"
            "a=end-of-candidates\r\n");
  // Only the address changes; the writer has to tell the family from its text and name IP6 in the
  // "c=" line.
  a.candidate_ip = "2001:db8::2";
  std::string v6 = SdpWriteAnswer(o, a, 42);
  EXPECT_NE(v6.find("c=IN IP6 2001:db8::2\r\n"), std::string::npos) << v6;
}

}  // namespace
}  // namespace korvid::native_ghost
