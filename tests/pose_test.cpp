// SPDX-License-Identifier: MIT
// Pose fan-out with the sender's id stamped in, and Leave.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "relay_fixture.h"

namespace korvid::native_ghost::testing {
namespace {

using PoseRelay = RelayFixture;

// Drives pose and Leave packets through the relay and reads what it sends from the fixture's sink.
// Clients are admitted with Join, whose replies land in the same sink, so Take has to empty it
// before poses are counted. Times are passed in by hand, which lets expiry be tested without
// waiting. The helper here copies exactly PacketSize bytes of a buffer, so comparisons cover
// header and payload but not the unused tail.
std::vector<uint8_t> Bytes(const PacketBuf& p) {
  auto* b = reinterpret_cast<const uint8_t*>(&p);
  return {b, b + PacketSize(p)};
}

TEST_F(PoseRelay, FansOutToTheRoomWithTheRealId) {
  const GhostAddr sender = Addr("127.0.1.1", 1);
  Join(Addr("127.0.1.2", 2), "AB12", "", 100);
  Join(Addr("127.0.1.3", 3), "CD34", "", 100);
  Join(sender, "AB12", "", 100);  // session 3
  Join(Addr("127.0.1.4", 4), "AB12", "", 100);
  Join(Addr("127.0.1.5", 5), "CD34", "", 100);
  Join(Addr("127.0.1.6", 6), "AB12", "", 100);
  Take();

  // Both pose types must be stamped and forwarded alike, with the type byte left as sent.
  for (uint8_t type : {uint8_t{kTypePose}, uint8_t{kTypePoseChunk}}) {
    std::vector<uint8_t> payload = {0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 3};  // forged id
    PacketBuf in = Packet(type, payload);
    Feed(sender, in, 101);
    std::vector<uint8_t> want = Bytes(in);
    // The header takes 7 bytes, so the id fills offsets 7 to 10, lowest byte first: session 3
    // becomes 3, 0, 0, 0. The 1, 2, 3 behind it stay as sent.
    want[7] = 3;
    want[8] = want[9] = want[10] = 0;
    std::vector<SentDatagram> sent = Take();
    // Four of the six clients are in AB12. Without the sender that leaves three, served in the
    // order they joined, and the two in CD34 get nothing.
    ASSERT_EQ(sent.size(), 3u);
    const char* order[] = {"127.0.1.2:2", "127.0.1.4:4", "127.0.1.6:6"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(GhostAddrStr(sent[i].to), order[i]);
      EXPECT_EQ(sent[i].bytes, want);
    }
  }
}

TEST_F(PoseRelay, ShortPayloadsKeepTheirLength) {
  const GhostAddr a = Addr("127.0.1.1", 1);
  // Gives the id four different bytes, 1, 2, 3, 4 on the wire, so a partly written id shows which
  // bytes were stamped.
  TarnwickTestPeer::SetNextSession(relay, 0x04030201);
  Join(a, "AB12", "", 100);
  Join(Addr("127.0.1.2", 2), "AB12", "", 100);
  Take();
  struct Case {
    std::vector<uint8_t> payload, want_payload;
  };
  // The id is cut to the payload and the packet never grows: two bytes 9, 9 become 1, 2, and an
  // empty payload is forwarded empty.
  const Case cases[] = {
      {{}, {}},
      {{9, 9}, {1, 2}},
      {{9, 9, 9, 9}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    Feed(a, Packet(kTypePose, c.payload), 101);
    std::vector<SentDatagram> sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, Bytes(Packet(kTypePose, c.want_payload)));
  }
}

TEST_F(PoseRelay, AloneInARoomSendsNothing) {
  const GhostAddr a = Addr("127.0.1.1", 1);
  Join(a, "SOLO", "", 100);
  // A second client in another room makes the silence prove the room filter, not just an empty
  // relay.
  Join(Addr("127.0.1.2", 2), "ELSE", "", 100);
  Take();
  Feed(a, Packet(kTypePose, {1, 2, 3, 4, 5}), 101);
  EXPECT_TRUE(sink.sent.empty());
}

TEST_F(PoseRelay, RoomlessSenderGoesToTheLobby) {
  // Early in the clock's life a client admitted by a short Join stays
  // without a room; its first pose puts it in LOBBY.
  const GhostAddr a = Addr("127.0.1.1", 1), b = Addr("127.0.1.2", 2);
  Join(a, "LOBBY", "", 5.0);
  // The one-byte Join admits b without refreshing it. At time 5 that is still within the eight
  // seconds of expiry, whereas at time 100 such a client is swept at once.
  Feed(b, Packet(kTypeJoin, "x", 1), 5.0);
  ASSERT_EQ(relay.ClientCount(), 2u);
  Take();
  Feed(b, Packet(kTypePose, {0, 0, 0, 0}), 6.0);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(PayloadAs<uint32_t>(sink.sent[0].bytes), 2u);
}

TEST_F(PoseRelay, RefusedSenderIsMutedAndExpiresFromItsLastRefresh) {
  const GhostAddr a = Addr("127.0.1.1", 1), b = Addr("127.0.1.2", 2);
  Join(a, "AB12", "", 100);
  Join(b, "AB12", "", 100);
  CaptureLogStderr();
  // The sender is already a member, yet a Ping with version 9 is refused and mutes it, so its pose
  // at 105 reaches nobody.
  Feed(a, JoinPacket("AB12", "", kTypePing, 9), 101);
  TakeStderr();
  Take();
  Feed(a, Packet(kTypePose, {1, 2, 3, 4}), 105);
  EXPECT_TRUE(sink.sent.empty());
  // Joins by b keep b alive and also run the sweep. The last refresh of a is its Join at 100, as
  // neither the refused Ping nor the muted pose counts: at 108.0 the gap is exactly 8 seconds and
  // a stays, at 108.001 it goes.
  Join(b, "AB12", "", 108.0);
  EXPECT_EQ(relay.ClientCount(), 2u);
  Join(b, "AB12", "", 108.001);
  EXPECT_EQ(relay.ClientCount(), 1u);
}

TEST_F(PoseRelay, PosesKeepTheSenderAlive) {
  const GhostAddr a = Addr("127.0.1.1", 1);
  Join(a, "AB12", "", 100);
  Feed(a, Packet(kTypePose, {0, 0, 0, 0}), 107);
  // The pose at 107 leaves a gap of 7 seconds. Counted from the Join it would be 14 and the client
  // would be gone.
  relay.OnIdle(114.0);
  EXPECT_EQ(relay.ClientCount(), 1u);
}

TEST_F(PoseRelay, LeaveRemovesTheSenderAndLogsWhenVerbose) {
  const GhostAddr a = Addr("127.0.1.1", 1), b = Addr("127.0.1.2", 2);
  Join(a, "AB12", "", 100);
  Join(b, "AB12", "", 100);
  Take();
  // The first two Joins took ids 1 and 2, so a comes back as 3 in the first round and as 4 in the
  // second.
  uint32_t expected_id = 3;
  for (bool verbose : {true, false}) {
    relay.SetVerbose(verbose);
    CaptureLogStdout();
    Feed(a, Packet(kTypeLeave, "ignored", 7), 101);
    // Stdout may be buffered, and without the flush the line could be missing from the captured
    // text.
    std::fflush(stdout);
    EXPECT_EQ(TakeStdout(),
              verbose ? "[tarnwick] I: 127.0.1.1:1 left\n" : "");
    EXPECT_EQ(relay.ClientCount(), 1u);
    Feed(a, Packet(kTypePose, {0, 0, 0, 0}), 101);  // no longer known
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_EQ(Join(a, "AB12", "", 102).session_id, expected_id++);  // new id
    Take();
  }
}

}  // namespace
}  // namespace korvid::native_ghost::testing
