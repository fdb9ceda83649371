// SPDX-License-Identifier: MIT
// The client library's own checks: address parsing, decoding of what comes
// back, time-outs, and replies that must not be trusted.
#include <gtest/gtest.h>

#include "korvid_native_ghost_proto.h"
#include "packets.h"
#include "fake_relay.h"
#include "tarnwick_client.hpp"

namespace korvid::ghost_client {
namespace {

namespace ng = korvid::native_ghost;
using ng::testing::FakeRelay;

// A text with no port gets 40001, as "relay.example" does. A bare "::1" is taken whole as an IPv6
// host, so such an address needs brackets before a port can follow it: "[::1]:5000" gives host
// "::1" and port 5000.
TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    uint16_t port;
  };
  // Port 0 is accepted, while 65536, one past the 16-bit range, is refused rather than wrapped to
  // 0. An empty host, an empty port, digits followed by a letter, an unclosed bracket and text
  // straight after the bracket are refused too.
  const Case cases[] = {
      {"relay.example", true, "relay.example", 40001},
      {"127.0.0.1:5000", true, "127.0.0.1", 5000},
      {"h:0", true, "h", 0},
      {"h:65536", false, "", 0},
      {"h:", false, "", 0},
      {":5000", false, "", 0},
      {"h:50x", false, "", 0},
      {"::1", true, "::1", 40001},
      {"[::1]:5000", true, "::1", 5000},
      {"[2001:db8::7]", true, "2001:db8::7", 40001},
      {"[::1", false, "", 0},
      {"[::1]5000", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host, error;
    // The port starts at a value no row expects, so a call that returns true without setting it
    // fails the comparison, even for "h:0".
    uint16_t port = 1;
    EXPECT_EQ(SplitHostPort(c.in, host, port, error), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      // The error has to quote the text that was refused, so that a user can tell which address
      // was wrong.
      EXPECT_NE(error.find(c.in), std::string::npos) << error;
    }
  }
}

// Builds a packet with its header and copies out just the bytes that would go on the wire: 7 of
// header (four of magic, the type, a two-byte length with the low byte first) and then the
// payload. The size is narrowed to 16 bits, so a payload must stay below 65536 bytes.
std::vector<uint8_t> Datagram(uint8_t type, const void* payload, size_t size) {
  ng::PacketBuf p = native_ghost::testing::Packet(type, payload, static_cast<uint16_t>(size));
  auto* b = reinterpret_cast<uint8_t*>(&p);
  return {b, b + ng::PacketSize(p)};
}

TEST(ParseDatagram, RejectsWhatARelayCannotHaveSent) {
  // The counts and lengths below are set without the matching data, because a parser that trusted
  // them would read past the arrays they describe.
  ng::HelloPayload bad_roster{};
  bad_roster.session_id = 1;
  bad_roster.roster_count = 33;
  ng::RoomsPayload bad_rooms{};
  bad_rooms.room_count = 17;
  ng::HelloPayload bad_name{};
  bad_name.roster_count = 1;
  bad_name.roster[0].name_len = 17;
  struct Case {
    const char* what;
    std::vector<uint8_t> d;
    Message::Kind kind;
  };
  std::vector<uint8_t> wrong_magic = Datagram(ng::kTypeHello, &bad_roster, sizeof bad_roster);
  wrong_magic[0] = 'X';
  // The header announces 4 payload bytes, and the byte pushed on afterwards makes 5: 12 bytes
  // arrive where the header accounts for 11.
  std::vector<uint8_t> long_tail = Datagram(ng::kTypePose, "abcd", 4);
  long_tail.push_back(0);
  const Case cases[] = {
      {"short", {1, 2, 3}, Message::kMalformed},
      {"magic", wrong_magic, Message::kMalformed},
      {"size mismatch", long_tail, Message::kMalformed},
      {"hello cut short", Datagram(ng::kTypeHello, &bad_roster, 100), Message::kMalformed},
      {"roster of 33", Datagram(ng::kTypeHello, &bad_roster, sizeof bad_roster), Message::kMalformed},
      {"name of 17", Datagram(ng::kTypeHello, &bad_name, sizeof bad_name), Message::kMalformed},
      {"17 rooms", Datagram(ng::kTypeRooms, &bad_rooms, sizeof bad_rooms), Message::kMalformed},
      {"a Join", Datagram(ng::kTypeJoin, nullptr, 0), Message::kUnexpected},
      {"pose", Datagram(ng::kTypePose, "\x07\0\0\0xy", 6), Message::kPose},
  };
  for (const Case& c : cases) {
    Message m = ParseDatagram(c.d.data(), c.d.size());
    EXPECT_EQ(m.kind, c.kind) << c.what << ": " << m.problem;
    // A refusal must come with a reason in words, and so must a well-formed message that a client
    // does not expect, such as the Join.
    if (c.kind != Message::kPose) {
      EXPECT_FALSE(m.problem.empty()) << c.what;
    }
  }
  // Index 8 is the pose row; a row added before it moves it, and this index must then follow.
  Message pose = ParseDatagram(cases[8].d.data(), cases[8].d.size());
  // Bytes 07 00 00 00 are read with the low byte first, which gives sender 7. The payload still
  // holds all 6 bytes, those four included.
  EXPECT_EQ(pose.pose.sender, 7u);
  EXPECT_EQ(pose.pose.payload.size(), 6u);
}

// The time-out is in milliseconds. The lower bound shows that Join really waits for an answer,
// with 10 ms of slack for clock rounding, and the upper one that it gives up soon after. Receive
// then still works and reports a time-out of its own.
TEST(ClientSocket, SilentRelayTimesOut) {
  FakeRelay silent;
  Client c;
  std::string error;
  ASSERT_TRUE(c.Open(silent.address(), error)) << error;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Join("", "x", 150));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 0.14);
  EXPECT_LT(waited, 1.0);
  EXPECT_EQ(c.Receive(10).kind, Message::kTimeout);
}

TEST(ClientSocket, MalformedReplyIsReportedNotTrusted) {
  FakeRelay liar;
  Client c;
  std::string error;
  ASSERT_TRUE(c.Open(liar.address(), error, "127.0.0.1")) << error;
  ASSERT_TRUE(c.SendList());
  ng::RoomsPayload rooms{};
  rooms.room_count = 200;
  ASSERT_TRUE(liar.AnswerWith(Datagram(ng::kTypeRooms, &rooms, sizeof rooms)));
  Message m = c.Receive(2000);
  EXPECT_EQ(m.kind, Message::kMalformed);
  // A malformed message keeps the whole datagram for inspection: 7 header bytes and the 1266 of
  // the Rooms payload make 1273.
  EXPECT_EQ(m.raw.size(), 1273u);
}

// The socket is connected to the relay: a datagram from anyone else never
// reaches the client, and the relay's answer behind it is the first thing
// read. A Rooms reply counts only with the List's nonce.
TEST(ClientSocket, OnlyTheRelayIsHeard) {
  FakeRelay relay;
  Client c;
  std::string error;
  ASSERT_TRUE(c.Open(relay.address(), error)) << error;
  // This second socket plays the stranger. It sends a well-formed Hello to the client's own port,
  // so what keeps it out is where it comes from and not what it contains.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(c.local_port());
  ng::HelloPayload h{};
  h.session_id = 5;
  std::vector<uint8_t> d = Datagram(ng::kTypeHello, &h, sizeof h);
  // The send succeeds although the datagram is never read: UDP does not tell a sender that the
  // other end dropped it.
  ASSERT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(d.size()));
  close(s);
  ASSERT_TRUE(c.SendList());
  std::vector<uint8_t> list = relay.Next();
  ASSERT_EQ(list.size(), 7u + sizeof(ng::ListRequest));
  std::vector<uint8_t> rooms(sizeof(ng::RoomsPayload) + 8, 0);
  rooms[0] = ng::kGhostVersion;
  ASSERT_TRUE(relay.Send(Datagram(ng::kTypeRooms, rooms.data(), 1266)));  // no nonce
  // The List carries its nonce in the first 8 bytes after the 7-byte header, and the reply repeats
  // it right behind the 1266-byte record, for 1274 in all.
  std::memcpy(rooms.data() + sizeof(ng::RoomsPayload), list.data() + 7, 8);
  ASSERT_TRUE(relay.Send(Datagram(ng::kTypeRooms, rooms.data(), 1274)));
  // The order is the proof. Had the stranger's Hello got through, it would be read here, the reply
  // without a nonce would come second, and the next line would not see Rooms.
  EXPECT_EQ(c.Receive(2000).kind, Message::kUnexpected);
  EXPECT_EQ(c.Receive(2000).kind, Message::kRooms);
  EXPECT_EQ(c.session_id(), 0u);
}

// Every request carries the session's nonce, the proof (0 before a Hello)
// and the cookie of the last Challenge with that nonce; only answers with
// the nonce count; the proof then goes in bytes 0-3 of every pose and as a
// Leave's payload, after which the session starts afresh.
TEST(ClientSocket, CarriesNonceCookieAndProofAndTrustsOnlyItsNonce) {
  FakeRelay relay;
  Client c;
  std::string error;
  ASSERT_TRUE(c.Open(relay.address(), error, "127.0.0.1")) << error;
  // The four nines stand where the proof will go, so the later check can tell an overwritten pose
  // from one sent as given. Before a Hello there is no proof and they go out unchanged.
  const uint8_t pose[6] = {9, 9, 9, 9, 'a', 'b'};
  ASSERT_TRUE(c.SendPose(pose, sizeof pose));
  EXPECT_EQ(relay.Next(), (std::vector<uint8_t>{'P', 'Z', 'K', 'N', 3, 6, 0, 9, 9, 9, 9,
                                                'a', 'b'}));
  // The size check is an EXPECT because gtest's ASSERT macros return without a value, which a
  // function with a result cannot do.
  auto trailer = [](const std::vector<uint8_t>& d) {
    EXPECT_EQ(d.size(), 7u + ng::kRequestPayload);
    return ng::testing::RequestTrailerOf(d);
  };
  ASSERT_TRUE(c.SendJoin("AB12", "x"));
  ng::testing::Trailer t = trailer(relay.Next());
  EXPECT_EQ(t.proof, 0u);
  EXPECT_NE(t.nonce, 0u);
  const uint64_t nonce = t.nonce;

  // The cookie is one byte repeated, so looking at its first and last bytes later is enough to see
  // that it was carried from end to end.
  auto challenge = [&](uint64_t n, uint8_t fill) {
    ng::ChallengePayload ch{};
    ch.nonce = n;
    std::memset(ch.cookie, fill, sizeof ch.cookie);
    return Datagram(ng::kTypeChallenge, &ch, sizeof ch);
  };
  for (uint64_t other : {nonce ^ 1, nonce ^ (uint64_t{1} << 63)}) {  // the lowest bit, the highest
    ASSERT_TRUE(relay.Send(challenge(other, 0xEE)));
    EXPECT_EQ(c.Receive(2000).kind, Message::kUnexpected);
  }
  ASSERT_TRUE(relay.Send(challenge(nonce, 0xC0)));
  EXPECT_EQ(c.Receive(2000).kind, Message::kChallenge);
  ASSERT_TRUE(c.SendJoin("AB12", "x"));
  t = trailer(relay.Next());
  // A repeated Join keeps the nonce of the first, as the Challenge answered it under that number.
  EXPECT_EQ(t.nonce, nonce);
  EXPECT_EQ(t.cookie[0], 0xC0);
  EXPECT_EQ(t.cookie[15], 0xC0);

  struct Case {
    const char* hello;
    size_t trailer;  // bytes after the 687-byte record
    uint64_t nonce;
    bool taken;
  };
  // The order matters: the refused Hellos come first, while session_id must still be 0, and the
  // accepted ones follow. Flipping bits 63 and 40 catches a comparison that looks at the low 32
  // bits alone.
  const Case cases[] = {
      {"without a nonce (an older relay)", 4, 0, false},
      {"with another nonce (forged)", 12, nonce ^ 1, false},
      {"with our nonce but for its highest bit", 12, nonce ^ (uint64_t{1} << 63), false},
      {"with our nonce but for a bit of its high half", 12, nonce ^ (uint64_t{1} << 40), false},
      {"with our nonce", 12, nonce, true},
      {"with our nonce and more after it", 20, nonce, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hello);
    std::vector<uint8_t> hello(sizeof(ng::HelloPayload) + k.trailer, 0);
    ng::HelloPayload h{};
    h.session_id = 0x11223344;
    h.version = 4;
    std::memcpy(hello.data(), &h, sizeof h);
    ng::HelloTrailer ht{0xAABBCCDD, k.nonce};
    // A trailer of 4 bytes takes the proof and no nonce, 12 takes both, and 20 takes both with 8
    // zero bytes left behind them. The min keeps the copy inside the 12-byte struct.
    std::memcpy(hello.data() + sizeof h, &ht, std::min(k.trailer, sizeof ht));
    ASSERT_TRUE(relay.Send(Datagram(ng::kTypeHello, hello.data(),
                                    static_cast<uint16_t>(hello.size()))));
    Message m = c.Receive(2000);
    EXPECT_EQ(m.kind, k.taken ? Message::kHello : Message::kUnexpected) << m.problem;
    EXPECT_EQ(c.session_id(), k.taken ? 0x11223344u : 0u);
    if (!k.taken) continue;
    ASSERT_TRUE(c.SendPose(pose, sizeof pose));
    // Bytes 7 to 10 follow the header and are the pose's first four: the proof 0xAABBCCDD, low
    // byte first, has replaced the nines.
    std::vector<uint8_t> sent = relay.Next();
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 7, sent.begin() + 11),
              (std::vector<uint8_t>{0xDD, 0xCC, 0xBB, 0xAA}));
    ASSERT_TRUE(c.SendPoseChunk(pose, 3));  // too short to carry it: as given
    EXPECT_EQ(relay.Next(), (std::vector<uint8_t>{'P', 'Z', 'K', 'N', 7, 3, 0, 9, 9, 9}));
    ASSERT_TRUE(c.SendPing("AB12", "x"));
    EXPECT_EQ(trailer(relay.Next()).proof, 0xAABBCCDDu);
  }
  ASSERT_TRUE(c.Leave());
  EXPECT_EQ(relay.Next(),
            (std::vector<uint8_t>{'P', 'Z', 'K', 'N', 6, 4, 0, 0xDD, 0xCC, 0xBB, 0xAA}));
  EXPECT_EQ(c.session_id(), 0u);
  // Leave has dropped the proof, the nonce and the cookie together, so this Join looks like the
  // first one of a new client.
  ASSERT_TRUE(c.SendJoin("AB12", "x"));
  t = trailer(relay.Next());
  EXPECT_EQ(t.proof, 0u);
  EXPECT_NE(t.nonce, nonce);  // a new session
  EXPECT_EQ(t.cookie[0], 0);
}

}  // namespace
}  // namespace korvid::ghost_client
