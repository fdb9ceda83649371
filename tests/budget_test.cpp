// SPDX-License-Identifier: MIT
// Reply budgets per source address: honest use goes through untouched, and
// floods from one address get a bounded number of bytes back.
#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace korvid::native_ghost::testing {
namespace {

using Budgets = RelayFixture;

size_t BytesTo(const std::vector<SentDatagram>& sent, const char* ip) {
  size_t n = 0;
  for (const auto& d : sent) {
    if (GhostAddrStr(d.to).rfind(std::string(ip) + ":", 0) == 0) n += d.bytes.size();
  }
  return n;
}

TEST_F(Budgets, HonestUseIsUntouched) {
  // Sixteen players behind one address join within a second.
  for (int i = 0; i < 16; ++i) {
    EXPECT_NE(Join(Addr("127.0.5.1", static_cast<uint16_t>(1000 + i)), "LAN",
                   "p" + std::to_string(i), 100.0 + i * 0.06).session_id, 0u);
  }
  // For two minutes: one of them pings twice a second, a lobby browser and
  // a member each list once a second.
  size_t hellos = 0, rooms = 0;
  for (int tick = 0; tick < 240; ++tick) {
    double t = 101.0 + tick * 0.5;
    Take();
    Feed(Addr("127.0.5.1", 1000), JoinPacket("LAN", "", kTypePing), t);
    hellos += sink.sent.size();
    if (tick % 2 == 0) {
      Take();
      Feed(Addr("127.0.6.1", 7), Packet(kTypeList, nullptr, 0), t);
      Feed(Addr("127.0.5.1", 1001), Packet(kTypeList, nullptr, 0), t);
      rooms += sink.sent.size();
    }
  }
  EXPECT_EQ(hellos, 240u);
  EXPECT_EQ(rooms, 240u);
}

TEST_F(Budgets, ListFloodIsBoundedPerAddressAndInTotal) {
  size_t received = 0;
  for (int i = 0; i < 10000; ++i) {  // 1000 a second for 10 s, many ports
    PacketBuf list = Packet(kTypeList, nullptr, 0);
    Feed(Addr("127.0.7.1", static_cast<uint16_t>(1000 + i % 500)), list, 100.0 + i * 0.001);
    received += PacketSize(list);
  }
  EXPECT_GE(sink.sent.size(), 4u + 1u * 9u);
  EXPECT_LE(sink.sent.size(), 4u + 1u * 10u);
  EXPECT_LT(BytesTo(sink.sent, "127.0.7.1"), received);
  Take();

  // Many addresses at one instant share the total budget.
  for (int i = 0; i < 300; ++i) Feed(Host(i), Packet(kTypeList, nullptr, 0), 200.0);
  EXPECT_EQ(sink.sent.size(), 200u);
}

TEST_F(Budgets, JoinFloodTakesNoSlotsOrIdsPastItsBudget) {
  relay.SetMaxClients(1000, {0, 0});  // the admission budget alone
  for (int i = 0; i < 10000; ++i) {  // every Join from a new port
    Feed(Addr("127.0.7.1", static_cast<uint16_t>(1000 + i)), JoinPacket("", ""),
         100.0 + i * 0.001);
  }
  size_t admitted = sink.sent.size();  // one Hello per admitted sender
  EXPECT_LE(admitted, 16u + 8u * 10u);
  EXPECT_GE(admitted, 16u + 8u * 9u);
  EXPECT_LE(relay.ClientCount(), admitted);
  EXPECT_EQ(Join(Addr("127.0.8.1", 1), "", "", 110.0).session_id, admitted + 1);
}

TEST_F(Budgets, PingFloodIsAnsweredWithinBudgetButStillRefreshes) {
  const GhostAddr a = Addr("127.0.7.1", 1000);
  Join(a, "AB12", "", 100.0);
  Take();
  size_t received = 0;
  for (int i = 0; i < 10000; ++i) {
    PacketBuf ping = JoinPacket(i < 9990 ? "AB12" : "CD34", "", kTypePing);
    Feed(a, ping, 100.001 + i * 0.001);
    received += PacketSize(ping);
  }
  EXPECT_LE(sink.sent.size(), 64u + 32u * 10u);
  EXPECT_LT(BytesTo(sink.sent, "127.0.7.1"), received);
  // Unanswered Pings still kept it alive and moved it.
  Take();
  relay.OnIdle(117.0);
  ASSERT_EQ(relay.ClientCount(), 1u);
  EXPECT_EQ(RoomOf(Join(a, "", "", 117.5)), "CD34");
}

TEST(ReplyBudget, ForgetsQuietAddressesAndStaysBounded) {
  ReplyBudget b;
  for (int i = 0; i < 100000; ++i) {
    b.Allow(ReplyBudget::kAdmit, Host(i % 70000), 100.0 + i * 1e-6);
  }
  EXPECT_EQ(b.tracked(), ReplyBudget::kMaxTracked);
  // A few seconds later every bucket has refilled: one packet prunes them.
  EXPECT_TRUE(b.Allow(ReplyBudget::kAdmit, Addr("127.0.0.1", 1), 110.0));
  EXPECT_EQ(b.tracked(), 1u);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
