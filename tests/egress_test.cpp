// Every kind of datagram the relay sends, flooded for one second from one
// address, against the budget table in README.md: replies are held to
// burst + rate, forwarded copies are not budgeted but go only to members
// that may receive them; and the sent counters count what left.
#include <gtest/gtest.h>

#include <functional>

#include "relay_fixture.h"

namespace korvid::native_ghost::testing {
namespace {

// One relay through its seam, fresh for each case.
struct Harness {
  explicit Harness(bool verify) {
    relay.SetSink(&sink);
    relay.SetVerifySenders(verify);
  }
  void Feed(const GhostAddr& from, const PacketBuf& p, double now) {
    relay.OnDatagram(from, p, PacketSize(p), now);
  }
  uint32_t Join(const GhostAddr& from, double now) {
    Feed(from, JoinPacket("AB12", "m"), now);
    return sink.sent.empty() ? 0 : PayloadAs<HelloPayload>(sink.sent.back().bytes).session_id;
  }
  Tarnwick relay{0};
  RecordingSink sink;
};

struct ReplyRow {
  const char* kind;
  bool verify, member;
  PacketBuf flood;
  SendKind counted;
  size_t burst, per_sec;  // the README's budget for this kind
  const Counter RelayMetrics::*held;
};

TEST(Egress, EveryReplyKindIsBudgetedAsDocumented) {
  const PacketBuf ping = JoinPacket("AB12", "m", kTypePing);
  const PacketBuf old_ping = JoinPacket("AB12", "m", kTypePing, kGhostVersion + 1);
  const PacketBuf list = Packet(kTypeList, nullptr, 0);
  const ReplyRow rows[] = {
      {"Hello to a member's Pings", false, true, ping, SendKind::kHello, 64, 32,
       &RelayMetrics::held_hello},
      {"Hello on a verifying relay", true, true, ping, SendKind::kHello, 64, 32,
       &RelayMetrics::held_hello},
      {"refusals to wrong-version Pings", false, true, old_ping, SendKind::kHello, 64, 32,
       &RelayMetrics::held_hello},
      {"Rooms to a stranger", false, false, list, SendKind::kRooms, 8, 4,
       &RelayMetrics::held_list},
      {"Rooms to a member", false, true, list, SendKind::kRooms, 8, 4, &RelayMetrics::held_list},
      {"Rooms to a member of a verifying relay", true, true, list, SendKind::kRooms, 8, 4,
       &RelayMetrics::held_list},
  };
  for (const ReplyRow& row : rows) {
    SCOPED_TRACE(row.kind);
    Harness h(row.verify);
    const GhostAddr asker = Addr("127.0.3.1", 3000);
    if (row.member) {
      ASSERT_NE(h.Join(asker, 99.5), 0u);
    }
    h.sink.sent.clear();
    const RelayMetrics& m = h.relay.metrics();
    uint64_t sent_before = m.sent_hello.Get() + m.sent_rooms.Get();
    for (int i = 0; i < 1000; ++i) h.Feed(asker, row.flood, 100.0 + i * 0.001);
    size_t replies = h.sink.sent.size();
    EXPECT_GE(replies, row.burst);
    EXPECT_LE(replies, row.burst + row.per_sec + 1);
    EXPECT_EQ((m.*row.held).Get(), 1000 - replies);
    for (const auto& d : h.sink.sent) EXPECT_EQ(d.kind, row.counted);
    EXPECT_EQ(m.sent_hello.Get() + m.sent_rooms.Get() - sent_before, replies);
  }
}

// Forwarded copies: no budget, and on a verifying relay only members that
// proved their address receive them.
TEST(Egress, PoseCopiesAreFilteredNotBudgeted) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verifying" : "open");
    Harness h(verify);
    const GhostAddr sender = Addr("127.0.3.1", 1), proven = Addr("127.0.3.2", 2),
                    silent = Addr("127.0.3.3", 3);
    uint32_t s = h.Join(sender, 10.0);
    uint32_t p = h.Join(proven, 10.0);
    h.Join(silent, 10.0);
    std::vector<uint8_t> body(8, 0);
    std::memcpy(body.data(), &p, 4);
    h.Feed(proven, Packet(kTypePose, body), 10.1);  // proves it (poses to the others)
    h.sink.sent.clear();
    std::memcpy(body.data(), &s, 4);
    const PacketBuf pose = Packet(kTypePose, body);
    for (int i = 0; i < 1000; ++i) h.Feed(sender, pose, 11.0 + i * 0.001);
    size_t to_proven = 0, to_silent = 0;
    for (const auto& d : h.sink.sent) {
      EXPECT_EQ(d.kind, SendKind::kPose);
      to_proven += GhostAddrEqual(d.to, proven);
      to_silent += GhostAddrEqual(d.to, silent);
    }
    EXPECT_EQ(to_proven, 1000u);
    EXPECT_EQ(to_silent, verify ? 0u : 1000u);
  }
}

}  // namespace
}  // namespace korvid::native_ghost::testing
