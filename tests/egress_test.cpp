// SPDX-License-Identifier: MIT
// Every kind of datagram the relay sends, flooded for one second from one
// address, against the budget table in docs/operators.md: replies are held
// to burst + rate, Challenges and forwarded copies are not budgeted (copies
// go only to members that may receive them); and the sent counters count
// what left.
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
  // The cookie a verifying relay's Challenge to `p` carries (none from an
  // open relay, which answers at once).
  Cookie Challenged(const GhostAddr& from, const PacketBuf& p, double now) {
    Cookie c{};
    Feed(from, p, now);
    if (!sink.sent.empty() && HeaderOf(sink.sent.back().bytes).type == kTypeChallenge) {
      std::memcpy(c.data(), PayloadAs<ChallengePayload>(sink.sent.back().bytes).cookie,
                  c.size());
    }
    sink.sent.clear();
    return c;
  }
  // Joins as current clients do; the proof from the Hello.
  uint32_t Join(const GhostAddr& from, double now, uint64_t nonce = 1) {
    Cookie c = Challenged(from, Request(kTypeJoin, "AB12", "m", 0, nonce), now);
    Feed(from, Request(kTypeJoin, "AB12", "m", 0, nonce, c), now);
    return sink.sent.empty() ? 0 : TrailerOf(sink.sent.back().bytes).proof;
  }
  Tarnwick relay{0};
  RecordingSink sink;
};

struct ReplyRow {
  const char* kind;
  bool verify, member;
  // The flood, given the member's proof and a List cookie.
  std::function<PacketBuf(uint32_t proof, const Cookie& list)> flood;
  SendKind counted;
  size_t burst, per_sec;  // the documented budget for this kind; 0, 0: none
  const Counter RelayMetrics::*held;
};

TEST(Egress, EveryReplyKindIsBudgetedAsDocumented) {
  auto ping = [](uint32_t proof, const Cookie&) {
    return Request(kTypePing, "AB12", "m", proof, 1);
  };
  auto old_ping = [](uint32_t proof, const Cookie&) {
    return Request(kTypePing, "AB12", "m", proof, 1, {}, {}, kGhostVersion + 1);
  };
  auto join = [](uint32_t, const Cookie&) { return Request(kTypeJoin, "AB12", "m", 0, 7); };
  auto original_join = [](uint32_t, const Cookie&) { return JoinPacket("AB12", "m"); };
  auto list = [](uint32_t, const Cookie&) { return Packet(kTypeList, nullptr, 0); };
  auto nonced_list = [](uint32_t, const Cookie& c) { return ListPacket(3, c); };
  const ReplyRow rows[] = {
      {"Hello to a member's Pings", false, true, ping, SendKind::kHello, 64, 32,
       &RelayMetrics::held_hello},
      {"Hello to a verifying relay's member", true, true, ping, SendKind::kHello, 64, 32,
       &RelayMetrics::held_hello},
      // An open relay's member may be a forged address: its refusals share
      // the strangers' budget.
      {"refusals to an open relay's member's wrong-version Pings", false, true, old_ping,
       SendKind::kHello, 32, 16, &RelayMetrics::held_hello},
      {"refusals to a verifying relay's member's wrong-version Pings", true, true, old_ping,
       SendKind::kHello, 64, 32, &RelayMetrics::held_hello},
      // The admission budget comes first: a stranger at the cap is refused
      // only as often as it could have been admitted.
      {"refusals to a stranger at the cap", false, false, original_join, SendKind::kHello, 16,
       8, &RelayMetrics::held_admit},
      {"Challenges to a stranger: none", true, false, join, SendKind::kChallenge, 1000, 0,
       &RelayMetrics::held_hello},
      {"refusals to an outdated stranger", true, false, original_join, SendKind::kHello, 32, 16,
       &RelayMetrics::held_hello},
      {"Rooms to a stranger", false, false, list, SendKind::kRooms, 4, 1,
       &RelayMetrics::held_list},
      {"Rooms to a member", false, true, list, SendKind::kRooms, 4, 1,
       &RelayMetrics::held_list},
      {"Rooms to a proven asker", true, false, nonced_list, SendKind::kRooms, 4, 1,
       &RelayMetrics::held_list},
  };
  for (const ReplyRow& row : rows) {
    SCOPED_TRACE(row.kind);
    Harness h(row.verify);
    const GhostAddr asker = Addr("127.0.3.1", 3000);
    uint32_t proof = 0;
    if (row.member) {
      proof = h.Join(asker, 99.5);
      ASSERT_NE(proof, 0u);
    } else {
      h.relay.SetMaxClients(0);
    }
    Cookie list_cookie = h.Challenged(asker, ListPacket(3), 99.6);
    h.sink.sent.clear();
    const RelayMetrics& m = h.relay.metrics();
    uint64_t sent_before = m.sent_hello.Get() + m.sent_rooms.Get() + m.sent_challenge.Get();
    uint64_t held_before = (m.*row.held).Get();
    PacketBuf flood = row.flood(proof, list_cookie);
    for (int i = 0; i < 1000; ++i) h.Feed(asker, flood, 100.0 + i * 0.001);
    size_t replies = h.sink.sent.size();
    EXPECT_GE(replies, row.burst);
    EXPECT_LE(replies, row.burst + row.per_sec + (row.per_sec != 0 ? 1 : 0));
    EXPECT_EQ((m.*row.held).Get() - held_before, 1000 - replies);
    for (const auto& d : h.sink.sent) EXPECT_EQ(d.kind, row.counted);
    EXPECT_EQ(m.sent_hello.Get() + m.sent_rooms.Get() + m.sent_challenge.Get() - sent_before,
              replies);
  }
}

// Forwarded copies are not budgeted and go to every member the rights let
// receive: a member refused for its version hears its room (though its own
// poses are dropped), and nobody else does.
TEST(Egress, PoseCopiesFollowTheRightsNotABudget) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verifying" : "open");
    Harness h(verify);
    const GhostAddr sender = Addr("127.0.3.1", 1), other = Addr("127.0.3.2", 2),
                    refused = Addr("127.0.3.3", 3);
    uint32_t s = h.Join(sender, 10.0);
    h.Join(other, 10.0);
    uint32_t r = h.Join(refused, 10.0);
    h.Feed(refused, Request(kTypePing, "AB12", "m", r, 1, {}, {}, 3), 10.1);
    h.sink.sent.clear();
    std::vector<uint8_t> body(8, 0);
    std::memcpy(body.data(), &s, 4);
    const PacketBuf pose = Packet(kTypePose, body);
    for (int i = 0; i < 1000; ++i) h.Feed(sender, pose, 11.0 + i * 0.001);
    std::memcpy(body.data(), &r, 4);
    h.Feed(refused, Packet(kTypePose, body), 12.0);
    size_t to_other = 0, to_refused = 0;
    for (const auto& d : h.sink.sent) {
      EXPECT_EQ(d.kind, SendKind::kPose);
      to_other += GhostAddrEqual(d.to, other);
      to_refused += GhostAddrEqual(d.to, refused);
    }
    EXPECT_EQ(to_other, 1000u);
    EXPECT_EQ(to_refused, 1000u);
    EXPECT_EQ(h.sink.sent.size(), 2000u);
  }
}

// Forged Joins from 10,000 networks at 2,000 a second for 5 s at a full
// open relay: the refusals share one budget, 16 a second after a burst of
// 32, however many ask, and come to fewer bytes than the flood.
TEST(Egress, RefusalsToStrangersShareOneBudget) {
  Harness h(false);
  h.relay.SetMaxClients(0);
  size_t in = 0;
  for (int i = 0; i < 10000; ++i) {
    PacketBuf join = JoinPacket("AB12", "");
    h.Feed(Host(i * 256), join, 100.0 + i * 0.0005);
    in += PacketSize(join);
  }
  EXPECT_GE(h.sink.sent.size(), 32u + 16u * 4u);
  EXPECT_LE(h.sink.sent.size(), 32u + 16u * 5u + 1u);
  size_t out = 0;
  for (const auto& d : h.sink.sent) out += d.bytes.size();
  EXPECT_LT(out, in);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
