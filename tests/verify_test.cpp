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

  struct Member {
    uint32_t id = 0, proof = 0;
  };

  // A Join as current clients send it (four zero bytes after the record,
  // room for the proof), read back from the Hello and its trailer.
  Member JoinForProof(const GhostAddr& from, const std::string& room, double now,
                      const std::string& name = "") {
    size_t before = sink.sent.size();
    Feed(from, JoinLike(kTypeJoin, room, 0, name), now);
    EXPECT_EQ(sink.sent.size(), before + 1) << "no Hello";
    if (sink.sent.size() != before + 1) return {};
    const std::vector<uint8_t>& d = sink.sent.back().bytes;
    EXPECT_EQ(d.size(), 7u + sizeof(HelloPayload) + 4u);
    Member m;
    m.id = PayloadAs<HelloPayload>(d).session_id;
    if (d.size() >= 7 + sizeof(HelloPayload) + 4) {
      std::memcpy(&m.proof, d.data() + 7 + sizeof(HelloPayload), 4);
    }
    return m;
  }
  // Joined and at once verified, as the client library does it.
  Member Verified(const GhostAddr& from, const std::string& room, double now) {
    Member m = JoinForProof(from, room, now);
    Feed(from, JoinLike(kTypePing, room, m.proof), now);
    return m;
  }

  // A Join or Ping with `field` in the four bytes after the record.
  static PacketBuf JoinLike(uint8_t type, const std::string& room, uint32_t field,
                            const std::string& name = "") {
    return JoinWithField(type, room, name, field);
  }
  // A pose whose bytes 0-3 hold `v`.
  static PacketBuf PoseWith(uint32_t v, uint8_t fill = 0xAB) {
    std::vector<uint8_t> body(12, fill);
    std::memcpy(body.data(), &v, 4);
    return Packet(kTypePose, body);
  }

  std::vector<std::string> Recipients() {
    std::vector<std::string> to;
    for (const auto& d : Take()) to.push_back(GhostAddrStr(d.to));
    return to;
  }
};

TEST_F(Verify, SessionIdsAreRandomAndProofsAreSecretAndDistinct) {
  relay.SetMaxClients(300);
  std::set<uint32_t> ids;
  uint32_t sequential = 0;
  for (int i = 0; i < 256; ++i) {
    // One per network, within the budget of Hellos to unverified clients.
    Member m = Verified(Host(i * 256), "AB12", 100.0 + i * 0.02);
    EXPECT_NE(m.id, 0u);
    EXPECT_NE(m.proof, 0u);
    EXPECT_NE(m.proof, m.id);
    ids.insert(m.id);
    ids.insert(m.proof);
    if (m.id == static_cast<uint32_t>(i + 1)) ++sequential;
  }
  EXPECT_EQ(ids.size(), 512u);
  EXPECT_LT(sequential, 2u);
}

// Older clients (no field, or their session id in it) get the plain Hello;
// the proof goes only to whoever leaves room for it.
TEST_F(Verify, TheHelloCarriesTheProofOnlyWhenAskedFor) {
  const GhostAddr a = Addr("127.0.1.1", 1);
  Member m = JoinForProof(a, "AB12", 100);
  struct Case {
    const char* what;
    PacketBuf packet;
    size_t size;
  };
  const Case cases[] = {
      {"the 27-byte record", JoinPacket("AB12", "", kTypePing), 694},
      {"the session id after it", JoinLike(kTypePing, "AB12", m.id), 694},
      {"zero after it", JoinLike(kTypePing, "AB12", 0), 698},
      {"the proof after it", JoinLike(kTypePing, "AB12", m.proof), 698},
  };
  for (const Case& c : cases) {
    Take();
    Feed(a, c.packet, 100.5);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].bytes.size(), c.size) << c.what;
    if (c.size == 698) {
      uint32_t proof;
      std::memcpy(&proof, sent[0].bytes.data() + 694, 4);
      EXPECT_EQ(proof, m.proof) << c.what;
    }
  }
  // A relay without verification answers the same way.
  Tarnwick open(0);
  RecordingSink out;
  open.SetSink(&out);
  PacketBuf join = JoinLike(kTypeJoin, "AB12", 0);
  open.OnDatagram(a, join, PacketSize(join), 100);
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].bytes.size(), 698u);
}

TEST_F(Verify, PosesGoOnlyToMembersThatShowedTheirProof) {
  const GhostAddr alice = Addr("127.0.1.1", 1), bob = Addr("127.0.2.2", 2),
                  victim = Addr("127.0.3.3", 3), watcher = Addr("127.0.4.4", 4);
  Member a = JoinForProof(alice, "AB12", 100);
  Member b = JoinForProof(bob, "AB12", 100);
  Member v = JoinForProof(victim, "AB12", 100);  // forged: never sees its Hello
  Member w = JoinForProof(watcher, "AB12", 100);
  Take();

  // The session id, which rosters once showed, proves nothing.
  Feed(alice, PoseWith(a.id), 100.5);
  Feed(victim, JoinLike(kTypePing, "AB12", v.id), 100.5);
  EXPECT_EQ(Take().size(), 1u);  // only the victim's own Hello
  EXPECT_EQ(relay.metrics().dropped_unverified.Get(), 1u);
  EXPECT_EQ(relay.metrics().unverified.Get(), 4u);

  Feed(bob, PoseWith(b.proof), 100.6);  // proves bob; nobody else is proven yet
  EXPECT_TRUE(Recipients().empty());
  Feed(watcher, JoinLike(kTypePing, "AB12", w.proof), 100.7);  // proves the watcher
  Take();
  Feed(alice, PoseWith(a.proof), 101.0);  // the proof verifies alice at once
  EXPECT_EQ(Recipients(), (std::vector<std::string>{"127.0.2.2:2", "127.0.4.4:4"}));
  Feed(bob, PoseWith(b.proof), 101.1);
  auto sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  // Receivers see the sender's id, never its proof.
  EXPECT_EQ(PayloadAs<uint32_t>(sent[0].bytes), b.id);
  EXPECT_EQ(relay.metrics().unverified.Get(), 1u);
}

// Rosters and the directory show verified members only, and an unverified
// member gets nothing but its own Hellos.
TEST_F(Verify, UnverifiedMembersAreInNoRosterAndGetNoRooms) {
  const GhostAddr honest = Addr("127.0.1.1", 1), forged = Addr("127.0.2.2", 2),
                  newcomer = Addr("127.0.3.3", 3);
  Member h = Verified(honest, "AB12", 100);
  Feed(honest, JoinLike(kTypePing, "AB12", h.proof, "hon"), 100.1);
  Feed(forged, JoinLike(kTypeJoin, "AB12", 0, "forged"), 100.2);
  Take();
  Member n = JoinForProof(newcomer, "AB12", 100.3);
  HelloPayload seen = PayloadAs<HelloPayload>(sink.sent.back().bytes);
  ASSERT_EQ(seen.roster_count, 1);
  uint32_t shown = seen.roster[0].session_id;  // a packed field: copied, not bound
  EXPECT_EQ(shown, h.id);
  Take();
  Feed(newcomer, Packet(kTypeList, nullptr, 0), 100.4);
  EXPECT_TRUE(Take().empty());
  Feed(newcomer, JoinLike(kTypePing, "AB12", n.proof), 100.5);
  Take();
  Feed(newcomer, Packet(kTypeList, nullptr, 0), 100.6);
  auto rooms = PayloadAs<RoomsPayload>(Take().at(0).bytes);
  ASSERT_EQ(rooms.room_count, 1);
  EXPECT_EQ(rooms.rooms[0].member_count, 2);  // honest and the newcomer
  EXPECT_EQ(rooms.rooms[0].shown_members, 1);
  EXPECT_EQ(std::string(rooms.rooms[0].member_names[0], 3), "hon");
}

// Once verified, a member's address alone is worth nothing: a move, a
// rename, a refusal, a Leave or a pose without the proof is dropped and
// counted; a plain keep-alive still keeps it.
TEST_F(Verify, AVerifiedMembersAddressAloneChangesNothing) {
  const GhostAddr player = Addr("127.0.1.1", 1), friend_ = Addr("127.0.2.2", 2);
  Member p = Verified(player, "AB12", 100);
  Feed(player, JoinLike(kTypePing, "AB12", p.proof, "pl"), 100);
  Member f = Verified(friend_, "AB12", 100);
  Take();
  struct Case {
    const char* what;
    PacketBuf forged;
  };
  std::vector<uint8_t> zero(4, 0);
  const Case cases[] = {
      {"Join to another room", JoinPacket("EVIL", "", kTypeJoin)},
      {"Ping to another room with the id", JoinLike(kTypePing, "EVIL", p.id)},
      {"Ping that renames", JoinPacket("AB12", "mallory", kTypePing)},
      {"Ping with another version", JoinPacket("AB12", "", kTypePing, 3)},
      {"Leave", Packet(kTypeLeave, nullptr, 0)},
      {"Leave with the id", Packet(kTypeLeave, &p.id, 4)},
      {"pose", PoseWith(0)},
      {"pose with the id", PoseWith(p.id)},
      {"PoseChunk", Packet(kTypePoseChunk, zero)},
  };
  uint64_t dropped = 0;
  for (const Case& c : cases) {
    Feed(player, c.forged, 101);
    EXPECT_EQ(relay.metrics().dropped_bad_proof.Get(), ++dropped) << c.what;
    EXPECT_TRUE(Take().empty()) << c.what;
  }
  Feed(friend_, JoinLike(kTypePing, "AB12", f.proof), 101);
  HelloPayload h = PayloadAs<HelloPayload>(Take().at(0).bytes);
  ASSERT_EQ(h.roster_count, 1);
  EXPECT_EQ(std::string(h.roster[0].name, h.roster[0].name_len), "pl");
  EXPECT_EQ(relay.metrics().refusals.Get(), 0u);

  // A keep-alive without the proof keeps it, with a Hello to its address.
  Feed(player, JoinPacket("AB12", "", kTypePing), 108.5);
  EXPECT_EQ(Take().size(), 1u);
  relay.OnIdle(109.5);
  EXPECT_EQ(relay.ClientCount(), 1u);  // the friend, silent since 101, is gone
  // With the proof it moves and leaves.
  Feed(player, JoinLike(kTypePing, "CD34", p.proof), 110);
  EXPECT_EQ(RoomOf(PayloadAs<HelloPayload>(Take().at(0).bytes)), "CD34");
  Feed(player, Packet(kTypeLeave, &p.proof, 4), 110);
  EXPECT_EQ(relay.ClientCount(), 0u);
}

// Unverified clients hold at most half the slots and four per network, and
// a newcomer keeps its slot for a second; after that the next newcomer may
// take the slot of the one that has waited longest. Verified ones stay.
TEST_F(Verify, UnverifiedClientsShareTheTableFairly) {
  relay.SetMaxClients(4);
  Member first = Verified(Addr("127.0.1.1", 1), "AB12", 100);
  EXPECT_NE(first.proof, 0u);
  JoinForProof(Addr("127.0.2.1", 1), "AB12", 100.1);
  JoinForProof(Addr("127.0.3.1", 1), "AB12", 100.2);
  Take();
  Feed(Addr("127.0.4.1", 1), JoinLike(kTypeJoin, "AB12", 0), 100.3);  // half are unverified
  ExpectRefusal(Take(), kRefusedBusy);
  EXPECT_EQ(relay.metrics().unverified_limited.Get(), 1u);
  Member late = JoinForProof(Addr("127.0.4.1", 1), "AB12", 101.15);  // 127.0.2.1 had its second
  EXPECT_NE(late.id, 0u);
  EXPECT_EQ(relay.metrics().displaced.Get(), 1u);
  EXPECT_EQ(relay.ClientCount(), 3u);

  // Four per network, however many slots are free.
  relay.SetMaxClients(100);
  for (int port = 1; port <= 5; ++port) {
    Feed(Addr("127.0.9.1", static_cast<uint16_t>(port)), JoinLike(kTypeJoin, "AB12", 0), 102);
  }
  EXPECT_EQ(relay.metrics().unverified_limited.Get(), 2u);
  EXPECT_EQ(relay.ClientCount(), 7u);
}

TEST_F(Verify, CapLineOnlyWhenEverySlotIsVerified) {
  relay.SetMaxClients(2);
  Verified(Addr("127.0.1.1", 1), "AB12", 100);
  Verified(Addr("127.0.2.1", 1), "AB12", 100);
  Take();
  CaptureLogStderr();
  Feed(Addr("127.0.3.1", 9), JoinLike(kTypeJoin, "AB12", 0), 105.0);
  ExpectRefusal(Take(), kRefusedFull);
  EXPECT_EQ(TakeStderr(), "[tarnwick] W: client cap reached (2); dropping 127.0.3.1:9\n");
}

TEST_F(Verify, UnprovenClientsAreSweptAfterFiveSeconds) {
  Member honest = JoinForProof(Addr("127.0.1.1", 1), "AB12", 100);
  JoinForProof(Addr("127.0.2.2", 2), "AB12", 100);
  Feed(Addr("127.0.1.1", 1), JoinLike(kTypePing, "AB12", honest.proof), 102.0);
  Feed(Addr("127.0.2.2", 2), JoinPacket("AB12", "", kTypePing), 104.0);
  relay.OnIdle(105.0);
  EXPECT_EQ(relay.ClientCount(), 2u);
  relay.OnIdle(105.001);
  EXPECT_EQ(relay.ClientCount(), 1u);  // pinging without the proof is no proof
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

// Forged members at the relay's public address (behind NAT) would loop it
// with itself: dropped before admission like its own endpoint.
TEST_F(RelayFixture, PublicAddressesAreTheRelaysOwn) {
  ASSERT_TRUE(relay.AddPublicAddress("198.18.0.10:7777"));
  EXPECT_FALSE(relay.AddPublicAddress("relay.example.org"));
  Feed(Addr("198.18.0.10", 7777), JoinPacket("AB12", ""), 100);
  Feed(Addr6("::ffff:198.18.0.10", 7777), JoinPacket("AB12", ""), 100);
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_EQ(relay.metrics().dropped_own_endpoint.Get(), 2u);
  Join(Addr("198.18.0.10", 7778), "AB12", "", 100);  // another port is a client
  EXPECT_EQ(relay.ClientCount(), 1u);
}

TEST(SelfGuard, OwnEndpointAndPortZero) {
  SelfGuard g;
  g.SetPort(40001);
  in6_addr lan{};
  inet_pton(AF_INET6, "::ffff:192.0.2.10", &lan);
  in6_addr v6{};
  inet_pton(AF_INET6, "2001:db8::7", &v6);
  g.SetLocalAddresses({lan, v6});
  SelfGuard::Public nat, balancer;
  ASSERT_TRUE(SelfGuard::ParsePublic("198.18.0.10", nat));
  ASSERT_TRUE(SelfGuard::ParsePublic("[2001:db8::9]:7777", balancer));
  g.SetPublicEndpoints({nat, balancer});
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
      // The relay's public forms behind NAT, as the operator named them.
      {Addr("198.18.0.10", 40001), SelfGuard::kOwnEndpoint},
      {Addr("198.18.0.10", 40002), SelfGuard::kOk},
      {Addr6("2001:db8::9", 7777), SelfGuard::kOwnEndpoint},
      {Addr6("2001:db8::9", 40001), SelfGuard::kOk},
      {Addr6("::ffff:198.18.0.10", 40001), SelfGuard::kOwnEndpoint},
  };
  for (const Case& c : cases) EXPECT_EQ(g.Check(c.from), c.want) << GhostAddrStr(c.from);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
