// SPDX-License-Identifier: MIT
// Join and Ping answered with Hello: room choice, names, refusal, roster.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "relay_fixture.h"

namespace korvid::native_ghost::testing {
namespace {

using Hello = RelayFixture;

// Feeds Join and Ping packets to a relay with a hand-set clock and reads the answers from a
// recording sink. The fixture's relay numbers its clients from 1 in order of admission, and many
// expectations rest on those ids, so an added or reordered Join changes them. Answers pile up in
// the sink until Take empties it, which is why some tests call Take before checking for silence.
// Tests that need a particular next id, cap or draining state set it before the packet under test.
std::string NameOf(const RosterEntry& r) { return std::string(r.name, r.name_len); }

TEST_F(Hello, JoinGetsIdRoomAndRosterBytes) {
  Join(Addr("127.0.1.1", 1000), "AB12", "bob", 100);
  Join(Addr("127.0.1.2", 1000), "CD34", "carl", 100);
  relay.SetVerbose(true);
  CaptureLogStdout();
  Feed(Addr("127.0.1.3", 7), JoinPacket("AB12", "alice"), 100);
  std::fflush(stdout);
  EXPECT_EQ(TakeStdout(),
            "[tarnwick] I: 127.0.1.3:7 joined room 'AB12' (session 3)\n");

  // The whole datagram is compared byte for byte, so the roster slots past roster_count must be
  // zero as they are here. The roster lists bob alone: carl is in another room, and the newcomer
  // is not told about itself.
  HelloPayload want{};
  want.session_id = 3;
  want.version = 4;
  want.room_len = 4;
  std::memcpy(want.room, "AB12", 4);
  want.roster_count = 1;
  want.roster[0].session_id = 1;
  want.roster[0].name_len = 3;
  std::memcpy(want.roster[0].name, "bob", 3);
  PacketBuf p = Packet(kTypeHello, &want, sizeof want);
  // The answers to the first two Joins are still in the sink, so the third one is at index 2.
  ASSERT_EQ(sink.sent.size(), 3u);
  EXPECT_TRUE(GhostAddrEqual(sink.sent[2].to, Addr("127.0.1.3", 7)));
  EXPECT_EQ(sink.sent[2].bytes,
            std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&p),
                                 reinterpret_cast<uint8_t*>(&p) + 694));
}

// The Ping comes from an unknown address and still admits it, with session 1 and the requested
// room.
TEST_F(Hello, PingAnswersLikeJoinWithoutLogging) {
  relay.SetVerbose(true);
  CaptureLogStdout();
  HelloPayload h = Join(Addr("127.0.1.1", 1), "AB12", "x", 100, kTypePing);
  std::fflush(stdout);
  EXPECT_EQ(TakeStdout(), "");
  EXPECT_EQ(h.session_id, 1u);
  EXPECT_EQ(RoomOf(h), "AB12");
}

TEST_F(Hello, RandomRoomFollowsTheGenerator) {
  struct Case {
    double now;
    uint32_t session;
    const char* code;
  };
  // A generated code depends on the clock and the session id, so both are pinned for each expected
  // code.
  const Case cases[] = {{100.0, 1, "U0F8"}, {12.5, 3, "R0Q9"}, {250.125, 9, "1S2R"}};
  for (const Case& c : cases) {
    Tarnwick fresh(0);
    RecordingSink out;
    fresh.SetSink(&out);
    TarnwickTestPeer::SetNextSession(fresh, c.session);
    PacketBuf join = JoinPacket("", "");
    fresh.OnDatagram(Addr("127.0.1.1", 1), join, PacketSize(join), c.now);
    ASSERT_EQ(out.sent.size(), 1u);
    EXPECT_EQ(RoomOf(PayloadAs<HelloPayload>(out.sent[0].bytes)), c.code);
  }
}

TEST_F(Hello, FreshRandomRoomNeverLandsInAnOccupiedOne) {
  // The occupant takes id 50 and asks for U0F8 by name, which leaves id 1 free for the client
  // whose draw would collide with it.
  TarnwickTestPeer::SetNextSession(relay, 50);
  Join(Addr("127.0.1.1", 1), "U0F8", "a", 100.0);
  TarnwickTestPeer::SetNextSession(relay, 1);  // would draw U0F8 at 100.0
  HelloPayload h = Join(Addr("127.0.1.2", 2), "", "b", 100.0);
  EXPECT_NE(RoomOf(h), "U0F8");
  EXPECT_TRUE(RoomValid(h.room, h.room_len));
  EXPECT_EQ(h.roster_count, 0);
}

TEST_F(Hello, InvalidRequestedRoom) {
  struct Case {
    std::string room;
    uint8_t len;
  };
  const Case cases[] = {{"ab12", 4}, {"", 0}, {"ABCDEFGH", 9}, {"A B", 3}};
  const GhostAddr member = Addr("127.0.1.1", 1);
  Join(member, "KEEP", "m", 100);
  for (const Case& c : cases) {
    JoinPayload j = JoinBody(c.room, "n");
    // Overrides the length JoinBody set, so that the third case can claim 9 characters for an
    // 8-character name.
    j.room_len = c.len;
    Feed(Addr("127.0.1.9", 9), Packet(kTypeJoin, &j, sizeof j), 100);
    HelloPayload fresh = PayloadAs<HelloPayload>(Take().back().bytes);
    EXPECT_EQ(fresh.room_len, 4) << c.room;  // a generated code
    EXPECT_TRUE(RoomValid(fresh.room, fresh.room_len));
    // Leaving makes this address a newcomer again for the next case; otherwise it would have a
    // room to stay in, as the member below does.
    Feed(Addr("127.0.1.9", 9), Packet(kTypeLeave, nullptr, 0), 100);

    // The same bad room means something else from a member: it stays where it is instead of
    // getting a generated code.
    Feed(member, Packet(kTypePing, &j, sizeof j), 100);
    EXPECT_EQ(RoomOf(PayloadAs<HelloPayload>(Take().back().bytes)), "KEEP");
  }
}

TEST_F(Hello, LockedRoomWins) {
  // The locked name is upper-cased and overrides the AB12 the client asks for. Once unlocked, the
  // same client's next Join moves it from EVENT to AB12.
  relay.SetLockedRoom("event");
  EXPECT_EQ(RoomOf(Join(Addr("127.0.1.1", 1), "AB12", "x", 100)), "EVENT");
  relay.SetLockedRoom("!!!");  // nothing left: unlocked
  EXPECT_EQ(RoomOf(Join(Addr("127.0.1.1", 1), "AB12", "x", 100)), "AB12");
}

TEST_F(Hello, WrongVersionIsRefused) {
  // The client is gone after each pass, so the Ping is also tried as a newcomer's first packet.
  for (uint8_t type : {uint8_t{kTypeJoin}, uint8_t{kTypePing}}) {
    CaptureLogStderr();
    Feed(Addr("127.0.1.1", 1), JoinPacket("AB12", "x", type, 3), 100);
    EXPECT_EQ(TakeStderr(),
              "[tarnwick] W: refused 127.0.1.1:1 (client v3, relay v4)\n");
    ExpectRefusal(Take(), kRefusedVersion);
    // Admitted by this packet and never refreshed: swept straight away.
    EXPECT_EQ(relay.ClientCount(), 0u);
  }
}

// A newcomer the relay will not take hears why, in the refusal Hello's
// reason byte, instead of the silence of a dead relay; a Join too short to
// be one hears nothing, at the cap as anywhere else.
TEST_F(Hello, AdmissionRefusalsSayWhy) {
  struct Case {
    const char* what;
    uint32_t cap;
    bool draining;
    PacketBuf join;
    int replies;  // 0 or a refusal
    uint8_t reason;
  };
  const PacketBuf late = JoinPacket("AB12", "late");
  const PacketBuf short_join = Packet(kTypeJoin, nullptr, 0);
  const Case cases[] = {
      {"full", 2, false, late, 1, kRefusedFull},
      {"draining", 64, true, late, 1, kRefusedDraining},
      {"full, a Join shorter than its record", 2, false, short_join, 0, 0},
      {"draining, a Join shorter than its record", 64, true, short_join, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tarnwick fresh(0);
    auto feed = [&](const GhostAddr& from, const PacketBuf& p, double now) {
      fresh.OnDatagram(from, p, PacketSize(p), now);
    };
    RecordingSink out;
    fresh.SetSink(&out);
    fresh.SetMaxClients(c.cap);
    CaptureLogStderr();
    // The members must join before draining is switched on, or they would be refused themselves.
    // With a cap of 2 they also fill the relay for the "full" cases.
    for (int i = 0; i < 2; ++i) feed(Host(i), late, 100);  // two members first
    fresh.SetDraining(c.draining);
    // Drops the members' own Hellos, so that what is left answers the newcomer alone.
    out.sent.clear();
    feed(Host(10), c.join, 100.5);
    TakeStderr();
    if (c.replies == 0) {
      EXPECT_TRUE(out.sent.empty());
    } else {
      ExpectRefusal(out.sent, c.reason);
    }
    EXPECT_EQ(fresh.ClientCount(), 2u);
  }
}

TEST_F(Hello, RefusedClientKeepsRoomAndNameAndTheFlag) {
  const GhostAddr a = Addr("127.0.1.1", 1), b = Addr("127.0.1.2", 2);
  Join(a, "AB12", "alice", 100);
  CaptureLogStderr();
  Feed(a, JoinPacket("CD34", "eve", kTypeJoin, 5), 101);
  TakeStderr();
  // Empty room and name ask for no change, so this Hello shows what the relay still holds: the
  // refused packet's CD34 and eve were not stored, and the session id survived.
  HelloPayload back = Join(a, "", "", 102);  // right version again
  EXPECT_EQ(back.session_id, 1u);
  EXPECT_EQ(RoomOf(back), "AB12");
  HelloPayload seen = Join(b, "AB12", "bob", 102);
  ASSERT_EQ(seen.roster_count, 1);
  EXPECT_EQ(NameOf(seen.roster[0]), "alice");
}

TEST_F(Hello, RefusalNamesANamelessClientCappedAtSixteen) {
  const GhostAddr a = Addr("127.0.1.1", 1);
  Join(a, "AB12", "", 100);
  JoinPayload j = JoinBody("AB12", "0123456789abcdefXXXX", 3);
  // Makes sure the packet really claims 20 bytes, so the 16 seen below come from the relay's cut
  // and not from the helper's. Unlike alice above, this client had no name, so it takes the one in
  // the refused packet.
  ASSERT_EQ(j.name_len, 20);
  CaptureLogStderr();
  Feed(a, Packet(kTypeJoin, &j, sizeof j), 101);
  TakeStderr();
  HelloPayload seen = Join(Addr("127.0.1.2", 2), "AB12", "bob", 102);
  ASSERT_EQ(seen.roster_count, 1);
  EXPECT_EQ(NameOf(seen.roster[0]), "0123456789abcdef");
}

TEST_F(Hello, MovingRoomsAndKeepingNames) {
  const GhostAddr a = Addr("127.0.1.1", 1);
  Join(Addr("127.0.1.2", 2), "CD34", "cid", 100);
  Join(a, "AB12", "alice", 100);
  HelloPayload moved = Join(a, "CD34", "", 101);  // name_len 0 keeps "alice"
  EXPECT_EQ(RoomOf(moved), "CD34");
  ASSERT_EQ(moved.roster_count, 1);
  EXPECT_EQ(NameOf(moved.roster[0]), "cid");

  JoinPayload j = JoinBody("CD34", "ignored");
  // One past the sixteen bytes a name may have: the packet is still accepted, but "alice" stays
  // and "ignored" is not stored.
  j.name_len = 17;
  Feed(a, Packet(kTypePing, &j, sizeof j), 102);
  HelloPayload seen = Join(Addr("127.0.1.3", 3), "CD34", "", 103);
  ASSERT_EQ(seen.roster_count, 2);
  EXPECT_EQ(NameOf(seen.roster[1]), "alice");
}

// The longest name, with bytes a text routine would stop at, reaches the
// roster and the room list whole.
TEST_F(Hello, ASixteenByteNameReachesRostersWhole) {
  // The explicit length keeps the bytes after the NUL, and the literal is split because \xff
  // followed by f would be read as one longer hex escape.
  const std::string name("ab\0d\xff""fghijklmnoP", 16);
  ASSERT_EQ(name.size(), 16u);
  Join(Addr("127.0.1.1", 1), "AB12", name, 100);
  HelloPayload h = Join(Addr("127.0.1.2", 2), "AB12", "z", 100);
  ASSERT_EQ(h.roster_count, 1);
  EXPECT_EQ(NameOf(h.roster[0]), name);
  Take();
  Feed(Addr("127.0.1.3", 3), Packet(kTypeList, nullptr, 0), 100);
  auto rooms = PayloadAs<RoomsPayload>(Take().at(0).bytes);
  ASSERT_EQ(rooms.room_count, 1);
  ASSERT_EQ(rooms.rooms[0].member_name_len[0], 16);
  EXPECT_EQ(std::string(rooms.rooms[0].member_names[0], 16), name);
}

TEST_F(Hello, RosterFollowsTableOrderNotTheOrderOfMoving) {
  const GhostAddr first = Addr("127.0.1.1", 1);
  Join(first, "AAA", "", 100);
  Join(Addr("127.0.1.2", 2), "BBB", "", 100);
  Join(Addr("127.0.1.3", 3), "BBB", "", 100);
  // The mover keeps its id 1 and its place in the table, so it is listed first although it entered
  // the room last.
  Join(first, "BBB", "", 101);  // moves in after the others
  HelloPayload h = Join(Addr("127.0.1.4", 4), "BBB", "", 102);
  ASSERT_EQ(h.roster_count, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t id = h.roster[i].session_id;
    EXPECT_EQ(id, i + 1);
  }
}

TEST_F(Hello, RosterStopsAtThirtyTwoInTableOrder) {
  // Room for all 41 clients, so that the roster's own limit is what cuts the list: ids 33 to 40
  // are left out.
  relay.SetMaxClients(100);
  for (int i = 0; i < 40; ++i) Join(Host(i), "BIG", "", 100);
  HelloPayload h = Join(Host(40), "BIG", "", 100);
  ASSERT_EQ(h.roster_count, 32);
  for (uint32_t i = 0; i < 32; ++i) {
    uint32_t id = h.roster[i].session_id;  // packed: copy before binding
    EXPECT_EQ(id, i + 1);
  }
}

TEST_F(Hello, ShortPayloadIsIgnored) {
  const GhostAddr a = Addr("127.0.1.1", 1);
  Join(a, "AB12", "", 100);
  Take();
  JoinPayload j = JoinBody("CD34", "x");
  // The packet is cut short of the record, so there is no answer, not even a refusal.
  Feed(a, Packet(kTypeJoin, &j, 26), 101);
  EXPECT_TRUE(sink.sent.empty());
  // Extra bytes past the record are fine.
  std::vector<uint8_t> longer(40, 0);
  // The move to CD34 shows that the record was read from the front of the 40 bytes and the zeros
  // after it ignored.
  std::memcpy(longer.data(), &j, sizeof j);
  Feed(a, Packet(kTypeJoin, longer), 101);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(RoomOf(PayloadAs<HelloPayload>(sink.sent[0].bytes)), "CD34");
}

}  // namespace
}  // namespace korvid::native_ghost::testing
