// Sender verification (--verify-senders) and the sources no client can have,
// through the datagram seam.
#include <gtest/gtest.h>

#include <set>

#include "log_capture.h"
#include "relay_fixture.h"

namespace korvid::native_ghost::testing {
namespace {

class Verify : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    relay.SetVerifySenders(true);
  }

  // A pose whose bytes 0-3 hold `id` (the sender's own id proves it).
  static PacketBuf PoseWithId(uint32_t id, uint8_t fill = 0xAB) {
    std::vector<uint8_t> body(12, fill);
    std::memcpy(body.data(), &id, 4);
    return Packet(kTypePose, body);
  }

  // A Ping with the id after the record, as a watching client proves itself.
  static PacketBuf PingWithId(const std::string& room, uint32_t id) {
    std::vector<uint8_t> body(sizeof(JoinPayload) + 4);
    JoinPayload j = JoinBody(room, "");
    std::memcpy(body.data(), &j, sizeof j);
    std::memcpy(body.data() + sizeof j, &id, 4);
    return Packet(kTypePing, body);
  }

  std::vector<std::string> Recipients() {
    std::vector<std::string> to;
    for (const auto& d : Take()) to.push_back(GhostAddrStr(d.to));
    return to;
  }
};

TEST_F(Verify, SessionIdsAreRandomNonZeroAndUnique) {
  relay.SetMaxClients(300);
  std::set<uint32_t> ids;
  uint32_t sequential = 0;
  for (int i = 0; i < 256; ++i) {
    uint32_t id = Join(Host(i), "AB12", "", 100.0).session_id;
    EXPECT_NE(id, 0u);
    ids.insert(id);
    if (id == static_cast<uint32_t>(i + 1)) ++sequential;
  }
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_LT(sequential, 2u);
}

TEST_F(Verify, PosesGoOnlyToMembersThatProvedTheirAddress) {
  const GhostAddr alice = Addr("127.0.1.1", 1), bob = Addr("127.0.1.2", 2),
                  victim = Addr("127.0.1.3", 3), watcher = Addr("127.0.1.4", 4);
  uint32_t a = Join(alice, "AB12", "", 100).session_id;
  uint32_t b = Join(bob, "AB12", "", 100).session_id;
  Join(victim, "AB12", "", 100);  // forged: never echoes its id
  uint32_t w = Join(watcher, "AB12", "", 100).session_id;
  Take();

  // An unproven sender's pose with a wrong id goes nowhere and proves nothing.
  Feed(alice, PoseWithId(a + 1), 100.5);
  EXPECT_TRUE(Recipients().empty());
  EXPECT_EQ(relay.metrics().dropped_unverified.Get(), 1u);

  Feed(bob, PoseWithId(b), 100.6);  // proves bob; nobody else is proven yet
  EXPECT_TRUE(Recipients().empty());
  Feed(watcher, PingWithId("AB12", w), 100.7);  // proves the watcher
  Take();
  Feed(alice, PoseWithId(a), 101.0);  // the right id proves alice at once
  EXPECT_EQ(Recipients(), (std::vector<std::string>{"127.0.1.2:2", "127.0.1.4:4"}));
  Feed(bob, PoseWithId(b), 101.1);
  EXPECT_EQ(Recipients(), (std::vector<std::string>{"127.0.1.1:1", "127.0.1.4:4"}));
  EXPECT_EQ(relay.metrics().unverified.Get(), 1u);
}

TEST_F(Verify, ProofNeedsTheWholeIdInTheRightPlace) {
  struct Case {
    const char* what;
    PacketBuf packet;
    bool proves;
  };
  const GhostAddr a = Addr("127.0.1.1", 1);
  uint32_t id = Join(a, "AB12", "", 100).session_id;
  JoinPayload plain = JoinBody("AB12", "");
  std::vector<uint8_t> short_ping(sizeof plain + 3);
  std::memcpy(short_ping.data(), &plain, sizeof plain);
  std::memcpy(short_ping.data() + sizeof plain, &id, 3);
  std::vector<uint8_t> chunk(4);
  std::memcpy(chunk.data(), &id, 4);
  const Case cases[] = {
      {"Ping without the id", JoinPacket("AB12", "", kTypePing), false},
      {"Ping with three id bytes", Packet(kTypePing, short_ping), false},
      {"List", Packet(kTypeList, &id, 4), false},
      {"PoseChunk of exactly the id", Packet(kTypePoseChunk, chunk), true},
  };
  for (const Case& c : cases) {
    Feed(a, c.packet, 100.1);
    EXPECT_EQ(relay.metrics().unverified.Get(), c.proves ? 0u : 1u) << c.what;
  }
}

TEST_F(Verify, NewcomerTakesTheSlotOfTheLongestWaitingUnprovenClient) {
  relay.SetMaxClients(3);
  uint32_t first = Join(Host(0), "AB12", "", 100).session_id;
  Join(Host(1), "AB12", "", 100.1);
  Feed(Host(0), PoseWithId(first), 100.2);  // proven: never displaced
  Join(Host(2), "AB12", "", 100.3);
  CaptureLogStderr();
  uint32_t third = Join(Host(3), "AB12", "", 100.4).session_id;  // takes Host(1)'s slot
  EXPECT_NE(third, 0u);
  EXPECT_EQ(relay.ClientCount(), 3u);
  Take();
  Feed(Host(1), JoinPacket("AB12", "", kTypePing), 100.5);  // a newcomer again
  std::vector<SentDatagram> hello = Take();                 // takes Host(2)'s slot
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(relay.metrics().displaced.Get(), 2u);
  EXPECT_EQ(TakeStderr(), "");

  // Once every slot holds a proven client the cap holds, with its line.
  Feed(Host(3), PingWithId("AB12", third), 100.6);
  Feed(Host(1), PingWithId("AB12", PayloadAs<HelloPayload>(hello[0].bytes).session_id),
       100.6);
  EXPECT_EQ(relay.metrics().unverified.Get(), 0u);
  Take();
  CaptureLogStderr();
  Feed(Host(9), JoinPacket("AB12", ""), 101.0);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(TakeStderr(),
            "[tarnwick] W: client cap reached (3); dropping 127.2.0.10:5000\n");
}

TEST_F(Verify, UnprovenClientsAreSweptAfterFiveSeconds) {
  uint32_t honest = Join(Addr("127.0.1.1", 1), "AB12", "", 100).session_id;
  Join(Addr("127.0.1.2", 2), "AB12", "", 100);
  Feed(Addr("127.0.1.1", 1), PingWithId("AB12", honest), 102.0);
  Feed(Addr("127.0.1.2", 2), JoinPacket("AB12", "", kTypePing), 104.0);
  relay.OnIdle(105.0);
  EXPECT_EQ(relay.ClientCount(), 2u);
  relay.OnIdle(105.001);
  EXPECT_EQ(relay.ClientCount(), 1u);  // pinging without the id is no proof
  EXPECT_EQ(relay.metrics().unverified_swept.Get(), 1u);
  EXPECT_EQ(relay.metrics().expiries.Get(), 0u);
}

TEST_F(RelayFixture, WithoutVerificationIdsRunInSequenceAndEveryoneGetsPoses) {
  EXPECT_EQ(Join(Addr("127.0.1.1", 1), "AB12", "", 100).session_id, 1u);
  EXPECT_EQ(Join(Addr("127.0.1.2", 2), "AB12", "", 100).session_id, 2u);
  Take();
  Feed(Addr("127.0.1.1", 1), Packet(kTypePose, std::vector<uint8_t>(8, 0)), 101);
  EXPECT_EQ(Take().size(), 1u);
  relay.OnIdle(106);
  EXPECT_EQ(relay.ClientCount(), 2u);
}

TEST_F(RelayFixture, SourcePortZeroIsNeverAClient) {
  Feed(Addr("127.0.1.1", 0), JoinPacket("AB12", ""), 100);
  Feed(Addr("127.0.1.1", 0), Packet(kTypeList, nullptr, 0), 100);
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_EQ(relay.ClientCount(), 0u);
  EXPECT_EQ(relay.metrics().dropped_port_zero.Get(), 2u);
}

// The refusal Hello is budgeted like any Hello: a flood of wrong versions
// from one address gets a bounded number of replies.
TEST_F(RelayFixture, RefusalHellosAreBudgeted) {
  CaptureLogStderr();
  const GhostAddr a = Addr("127.0.1.1", 1);
  Join(a, "AB12", "", 100);
  Take();
  for (int i = 0; i < 1000; ++i) {
    Feed(a, JoinPacket("AB12", "", kTypePing, 3), 100.0 + i * 0.001);
  }
  TakeStderr();
  EXPECT_EQ(relay.metrics().refusals.Get(), 1000u);
  EXPECT_GE(sink.sent.size(), 63u);  // the burst less the first Hello
  EXPECT_LE(sink.sent.size(), 63u + 32u);
}

TEST(SelfGuard, OwnEndpointAndPortZero) {
  SelfGuard g;
  g.SetPort(40001);
  in6_addr lan{};
  inet_pton(AF_INET6, "::ffff:192.0.2.10", &lan);
  in6_addr v6{};
  inet_pton(AF_INET6, "2001:db8::7", &v6);
  g.SetLocalAddresses({lan, v6});
  struct Case {
    GhostAddr from;
    SelfGuard::Verdict want;
  };
  const Case cases[] = {
      {Addr("127.0.0.1", 40001), SelfGuard::kOwnEndpoint},
      {Addr("127.9.8.7", 40001), SelfGuard::kOwnEndpoint},
      {Addr("0.0.0.0", 40001), SelfGuard::kOwnEndpoint},
      {Addr("192.0.2.10", 40001), SelfGuard::kOwnEndpoint},
      {Addr6("::1", 40001), SelfGuard::kOwnEndpoint},
      {Addr6("2001:db8::7", 40001), SelfGuard::kOwnEndpoint},
      {Addr6("::ffff:127.0.0.2", 40001), SelfGuard::kOwnEndpoint},
      {Addr("192.0.2.11", 40001), SelfGuard::kOk},  // another host's relay
      {Addr("127.0.0.1", 40002), SelfGuard::kOk},
      {Addr6("2001:db8::8", 40001), SelfGuard::kOk},
      {Addr("192.0.2.11", 0), SelfGuard::kPortZero},
      {Addr6("2001:db8::8", 0), SelfGuard::kPortZero},
  };
  for (const Case& c : cases) EXPECT_EQ(g.Check(c.from), c.want) << GhostAddrStr(c.from);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
