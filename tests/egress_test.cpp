// Every kind of datagram the relay sends, flooded for one second from one
// address, against the budget table in docs/operators.md: replies are held to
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
  // Joins as current clients do and returns the proof from the Hello;
  // `prove`: shows it at once, as the client library does.
  uint32_t Join(const GhostAddr& from, double now, bool prove = true) {
    Feed(from, JoinWithField(kTypeJoin, "AB12", "m", 0), now);
    uint32_t proof = 0;
    if (!sink.sent.empty() && sink.sent.back().bytes.size() == 698) {
      std::memcpy(&proof, sink.sent.back().bytes.data() + 694, 4);
    }
    if (prove) Feed(from, JoinWithField(kTypePing, "AB12", "m", proof), now);
    return proof;
  }
  Tarnwick relay{0};
  RecordingSink sink;
};

struct ReplyRow {
  const char* kind;
  bool verify, member, proven;
  PacketBuf flood;
  SendKind counted;
  size_t burst, per_sec;  // the documented budget for this kind
  const Counter RelayMetrics::*held;
};

TEST(Egress, EveryReplyKindIsBudgetedAsDocumented) {
  const PacketBuf ping = JoinPacket("AB12", "m", kTypePing);
  const PacketBuf old_ping = JoinPacket("AB12", "m", kTypePing, kGhostVersion + 1);
  const PacketBuf list = Packet(kTypeList, nullptr, 0);
  const ReplyRow rows[] = {
      {"Hello to a member's Pings", false, true, true, ping, SendKind::kHello, 64, 32,
       &RelayMetrics::held_hello},
      {"Hello to a verified member", true, true, true, ping, SendKind::kHello, 64, 32,
       &RelayMetrics::held_hello},
      {"Hello to an unverified member", true, true, false, ping, SendKind::kHello, 64, 32,
       &RelayMetrics::held_hello},
      {"refusals to wrong-version Pings", false, true, true, old_ping, SendKind::kHello, 64,
       32, &RelayMetrics::held_hello},
      {"Rooms to a stranger", false, false, false, list, SendKind::kRooms, 8, 4,
       &RelayMetrics::held_list},
      {"Rooms to a member", false, true, true, list, SendKind::kRooms, 8, 4,
       &RelayMetrics::held_list},
      {"Rooms to a verified member", true, true, true, list, SendKind::kRooms, 8, 4,
       &RelayMetrics::held_list},
      {"Rooms to an unverified member: none", true, true, false, list, SendKind::kRooms, 0, 0,
       &RelayMetrics::dropped_unverified},
  };
  for (const ReplyRow& row : rows) {
    SCOPED_TRACE(row.kind);
    Harness h(row.verify);
    const GhostAddr asker = Addr("127.0.3.1", 3000);
    if (row.member) {
      ASSERT_NE(h.Join(asker, 99.5, row.proven), 0u);
    }
    h.sink.sent.clear();
    const RelayMetrics& m = h.relay.metrics();
    uint64_t sent_before = m.sent_hello.Get() + m.sent_rooms.Get();
    for (int i = 0; i < 1000; ++i) h.Feed(asker, row.flood, 100.0 + i * 0.001);
    size_t replies = h.sink.sent.size();
    EXPECT_GE(replies, row.burst);
    EXPECT_LE(replies, row.burst + row.per_sec + (row.per_sec != 0 ? 1 : 0));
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
    h.Join(proven, 10.0);
    h.Join(silent, 10.0, false);
    h.sink.sent.clear();
    std::vector<uint8_t> body(8, 0);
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

// Forged Joins from many networks at once: the Hellos to clients that have
// not proved their address share one budget, 64 a second after a burst of
// 128, however many ask; a flood of 2,000 a second for 5 s gets back fewer
// bytes than it sent.
TEST(Egress, HellosToUnverifiedClientsShareOneBudget) {
  Harness h(true);
  h.relay.SetMaxClients(100000);
  size_t in = 0;
  for (int i = 0; i < 10000; ++i) {
    PacketBuf join = JoinPacket("AB12", "");
    h.Feed(Host(i * 256), join, 100.0 + i * 0.0005);
    in += PacketSize(join);
  }
  EXPECT_GE(h.sink.sent.size(), 128u + 64u * 4u);
  EXPECT_LE(h.sink.sent.size(), 128u + 64u * 5u + 1u);
  size_t out = 0;
  for (const auto& d : h.sink.sent) out += d.bytes.size();
  EXPECT_LT(out, in);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
