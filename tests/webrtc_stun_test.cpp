// SPDX-License-Identifier: MIT
// The ICE-lite STUN codec against RFC 5769's test vectors, and against what
// a damaged or forged request must be taken for.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvid_native_webrtc_stun.h"

namespace korvid::native_ghost {
namespace {

// Runs the STUN codec in both directions over messages kept as hex text, which Hex turns into
// bytes two digits at a time, skipping spaces and newlines. The sample request is parsed as it
// stands and then damaged byte by byte; the responses are built from an address and compared
// whole. Validation has two steps that callers must both make: StunParseBindingRequest checks
// structure and fingerprint and fills the request, and StunIntegrityValid then takes that request
// and the password. A message can pass the first and fail the second.
std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ' || *p == '\n') {
      ++p;
      continue;
    }
    unsigned v = 0;
    std::sscanf(p, "%2x", &v);
    out.push_back(static_cast<uint8_t>(v));
    p += 2;
  }
  return out;
}

// RFC 5769 2.1: a Binding request from an ICE agent, short-term
// credentials (username "evtj:h6vY", password "VOgYmcXo6WrTqBz/QlBxDz").
const char kSampleRequest[] =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573742063"
    "6c69656e74002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf";
const char kPassword[] = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(Stun, ReadsTheSampleRequest) {
  std::vector<uint8_t> m = Hex(kSampleRequest);
  ASSERT_TRUE(LooksLikeStun(m.data(), m.size()));
  StunBindingRequest req;
  ASSERT_EQ(StunParseBindingRequest(m.data(), m.size(), req), StunVerdict::kOk);
  EXPECT_EQ(req.username, "evtj:h6vY");
  EXPECT_EQ(req.priority, 0x6e0001ffu);
  EXPECT_FALSE(req.use_candidate);
  // The transaction id follows the type (2 bytes), length (2) and magic cookie (4), so it fills
  // bytes 8 to 19.
  EXPECT_EQ(std::memcmp(req.transaction, m.data() + 8, 12), 0);
  EXPECT_TRUE(StunIntegrityValid(m.data(), m.size(), req, kPassword));
  // One character differs, the last: the whole password has to count.
  EXPECT_FALSE(StunIntegrityValid(m.data(), m.size(), req, "VOkJxbRl1RmTxUk/WvJxBu"));
}

// Each damage, and what it is taken for: never a valid request.
TEST(Stun, DamagedRequests) {
  const std::vector<uint8_t> good = Hex(kSampleRequest);
  struct Case {
    const char* name;
    std::vector<uint8_t> m;
    StunVerdict want;
  };
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> m = good;
    m[at] = value;
    return m;
  };
  std::vector<uint8_t> short_by_four(good.begin(), good.end() - 4);
  // The header's length drops with the size, 88 to 84, so the two still agree (20 + 84 = 104
  // bytes). What is left wrong is the fingerprint attribute, which announces 4 bytes where none
  // remain.
  short_by_four[3] = static_cast<uint8_t>(good[3] - 4);
  std::vector<uint8_t> overrun = good;
  overrun[20 + 2] = 0x00;  // SOFTWARE's length past the message
  // The length now reads 0x00F0, 240 bytes from offset 24, in a message of 108.
  overrun[20 + 3] = 0xF0;
  // Offset 64 is the first letter of the username: 20 of header, 20 of SOFTWARE, 8 of PRIORITY, 12
  // of ICE-CONTROLLED and 4 of the attribute's own header. Changing 'e' to 'E' keeps every length
  // right, so the fingerprint alone gives it away. In the first row the type 0x0001 becomes
  // 0x0101, a Binding success response.
  std::vector<Case> cases = {
      {"a response, not a request", with(0, 0x01), StunVerdict::kNotBindingRequest},
      {"an attribute past the end", overrun, StunVerdict::kMalformed},
      {"the fingerprint cut off", short_by_four, StunVerdict::kMalformed},
      {"a byte of the username changed", with(20 + 20 + 8 + 12 + 4, 'E'),
       StunVerdict::kBadFingerprint},
      {"the fingerprint changed", with(good.size() - 1, 0x00), StunVerdict::kBadFingerprint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StunBindingRequest req;
    EXPECT_EQ(StunParseBindingRequest(c.m.data(), c.m.size(), req), c.want);
  }
  // Not STUN at all: the relay's own datagrams start with 'P', DTLS with 20-63.
  for (std::vector<uint8_t> m : {with(0, 0x50), with(0, 0x16), with(4, 0x00)}) {
    // The third message keeps a request's first byte but has a broken magic cookie, which starts
    // at byte 4: the first byte alone must not decide.
    EXPECT_FALSE(LooksLikeStun(m.data(), m.size()));
  }
  // The username changed and the fingerprint made again: the integrity
  // check is what catches a forger without the password.
  std::vector<uint8_t> forged = with(20 + 20 + 8 + 12 + 4, 'E');
  uint32_t fp = 0;
  {
    // The fingerprint attribute is the last 8 bytes, 4 of header and 4 of value, and its CRC
    // covers what comes before it. The header's length already counts it and needs no change.
    std::vector<uint8_t> head(forged.begin(), forged.end() - 8);
    // STUN XORs the CRC with this constant, the ASCII letters "STUN", so that it differs from a
    // plain CRC-32 of the same bytes.
    fp = Crc32(head.data(), head.size()) ^ 0x5354554E;
  }
  // Big-endian: i = 0 shifts by 24 and writes the highest byte, i = 3 shifts by 0.
  for (int i = 0; i < 4; ++i) forged[forged.size() - 4 + i] = static_cast<uint8_t>(fp >> (24 - 8 * i));
  StunBindingRequest req;
  // kOk says nothing about the password, so a caller that skips the integrity check would accept
  // this request.
  ASSERT_EQ(StunParseBindingRequest(forged.data(), forged.size(), req), StunVerdict::kOk);
  EXPECT_FALSE(StunIntegrityValid(forged.data(), forged.size(), req, kPassword));
}

// RFC 5769 2.2 and 2.3: the responses, byte for byte.
TEST(Stun, WritesTheSampleResponses) {
  const uint8_t tid[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  struct Case {
    const char* family;
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"IPv4", "192.0.2.1",
       "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
       "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
       "80280004c07d4c96"},
      {"IPv6", "2001:db8:1234:5678:11:2233:4455:6677",
       "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
       "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf1"
       "1784c97c8292c275bfe3ed4180280004c8fb0b4c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    sockaddr_storage ss{};
    if (std::strchr(c.address, ':') == nullptr) {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_port = htons(32853);
      inet_pton(AF_INET, c.address, &a.sin_addr);
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(32853);
      inet_pton(AF_INET6, c.address, &a.sin6_addr);
    }
    uint8_t out[256];
    // "test vector" is 11 bytes: the attribute's length stays 11 and one byte pads it to 12. The
    // vectors pad with a space (0x20), and both the integrity and the fingerprint cover that byte,
    // so a zero there would change them too.
    size_t n = StunBindingSuccess(tid, ss, kPassword, out, sizeof out, "test vector");
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), Hex(c.want));
    EXPECT_TRUE(LooksLikeStun(out, n));
  }
}

TEST(Stun, Crc32CheckValue) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The standard check value of CRC-32. It tests the function by itself, so a failure here
  // separates a wrong CRC from a wrong fingerprint layout.
  EXPECT_EQ(Crc32(check, sizeof check), 0xCBF43926u);
}

}  // namespace
}  // namespace korvid::native_ghost
