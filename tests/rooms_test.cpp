// SPDX-License-Identifier: MIT
// The room directory: List answered with Rooms.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "relay_fixture.h"

namespace korvid::native_ghost::testing {
namespace {

class Directory : public RelayFixture {
 protected:
  // The last packet in the sink is taken as the reply, and clearing the sink afterwards keeps a
  // later List from reading this one.
  RoomsPayload List(double now, const GhostAddr& from = Addr("127.0.9.9", 9)) {
    Feed(from, Packet(kTypeList, nullptr, 0), now);
    EXPECT_FALSE(sink.sent.empty());
    RoomsPayload r = PayloadAs<RoomsPayload>(sink.sent.back().bytes);
    EXPECT_EQ(sink.sent.back().bytes.size(), 1273u);
    sink.sent.clear();
    return r;
  }
  void Refuse(const GhostAddr& a, double now) {
    CaptureLogStderr();
    Feed(a, JoinPacket("", "", kTypeJoin, 1), now);
    TakeStderr();
  }
};

std::string Code(const RoomEntry& e) { return std::string(e.room, e.room_len); }
std::string Shown(const RoomEntry& e, int n) {
  return std::string(e.member_names[n], e.member_name_len[n]);
}

TEST_F(Directory, EmptyWhenOnlyRefusedOrRoomlessClients) {
  Join(Addr("127.0.1.1", 1), "AB12", "a", 100);
  Refuse(Addr("127.0.1.1", 1), 100);
  Feed(Addr("127.0.1.2", 2), Packet(kTypeJoin, "x", 1), 5.0);  // stays roomless
  // The comparison covers the whole payload, so the unused rows must be zero too, not just
  // room_count.
  RoomsPayload want{};
  want.version = 4;
  RoomsPayload got = List(5.0);
  EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
}

TEST_F(Directory, CountsAllShowsFourNamedMembersInTableOrder) {
  // Two of the six have no name: member_count still takes all six, while the shown slots skip the
  // empty names and close up to m1, m3, m4, m6.
  const char* names[] = {"m1", "", "m3", "m4", "", "m6"};
  uint16_t port = 1;
  for (const char* n : names) Join(Addr("127.0.1.1", port++), "AB12", n, 100);
  RoomsPayload r = List(100);
  ASSERT_EQ(r.room_count, 1);
  const RoomEntry& e = r.rooms[0];
  EXPECT_EQ(Code(e), "AB12");
  EXPECT_EQ(e.member_count, 6);
  ASSERT_EQ(e.shown_members, 4);
  EXPECT_EQ(Shown(e, 0), "m1");
  EXPECT_EQ(Shown(e, 1), "m3");
  EXPECT_EQ(Shown(e, 2), "m4");
  EXPECT_EQ(Shown(e, 3), "m6");
}

TEST_F(Directory, RefusedClientStaysOutEvenAfterRejoining) {
  const GhostAddr a = Addr("127.0.1.1", 1);
  Join(a, "AB12", "ref", 100);
  Join(Addr("127.0.1.2", 2), "AB12", "ok", 100);
  Refuse(a, 101);
  // This Join is a good one, so it is the earlier refusal, not the latest request, that keeps the
  // client off the list.
  Join(a, "AB12", "ref", 102);
  RoomsPayload r = List(102);
  ASSERT_EQ(r.room_count, 1);
  EXPECT_EQ(r.rooms[0].member_count, 1);
  EXPECT_EQ(Shown(r.rooms[0], 0), "ok");
  // ...while the roster of its room still lists it.
  EXPECT_EQ(Join(Addr("127.0.1.3", 3), "AB12", "", 102).roster_count, 2);
}

TEST_F(Directory, LimitsRowsAndCapsCounts) {
  // Must exceed the 300 + 17 = 317 clients joined below.
  relay.SetMaxClients(400);
  for (int i = 0; i < 300; ++i) Join(Host(i), "BIG", "", 100);
  // With BIG this makes 18 rooms for 16 rows: R15 and R16 are left out.
  for (int i = 0; i < 17; ++i) Join(Host(300 + i), "R" + std::to_string(i), "", 100);
  RoomsPayload r = List(100);
  ASSERT_EQ(r.room_count, 16);
  EXPECT_EQ(Code(r.rooms[0]), "BIG");
  // 300 members read as 255; a count cut to its low byte would read 44.
  EXPECT_EQ(r.rooms[0].member_count, 255);
  EXPECT_EQ(Code(r.rooms[15]), "R14");  // first appearance order
}

TEST_F(Directory, AskingNeitherRefreshesNorAdmits) {
  const GhostAddr a = Addr("127.0.1.1", 1);
  Join(a, "AB12", "a", 100);
  // The reply is built before the sweep, so a client just past its time is
  // still counted once.
  EXPECT_EQ(List(107.0, a).room_count, 1);
  // The client is 9 s past its Join but only 2 s past its own List, so its expiry here shows that
  // asking did not refresh it. The count of 0 also shows that the second asker was not added.
  EXPECT_EQ(List(109.0).room_count, 1);
  EXPECT_EQ(relay.ClientCount(), 0u);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
