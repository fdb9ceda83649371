// SPDX-License-Identifier: MIT
// The hub between the relay's receive thread and the WebSocket server's:
// order, bounds, and what a slow reader loses, driven from one thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvid_native_ghost_connections.h"
#include "packets.h"

namespace korvid::native_ghost {
namespace {

using testing::Addr;

// Opens connections on a ConnectionHub and checks both directions on one thread: Deliver and Close
// queue events that Drain hands back in order, and Send queues messages that Take returns per
// connection. An address from Open stands for one record, so it stops working once that record's
// end has been drained, even if its place is reused. The limits are kept small so that a few short
// messages fill a ring. Pending tells the writer which connections have something new.
struct Seen {
  ConnectionHub::Event event;
  uint64_t id;
  std::string bytes;
};

std::vector<Seen> DrainAll(ConnectionHub& hub, size_t max = 1000) {
  std::vector<Seen> out;
  hub.Drain(
      [&](ConnectionHub::Event e, const GhostAddr& r, const uint8_t* d, size_t n) {
        out.push_back({e, GhostAddrConnection(r), std::string(reinterpret_cast<const char*>(d), n)});
      },
      max);
  return out;
}

std::string TakeOne(ConnectionHub& hub, const GhostAddr& r, SendKind* kind = nullptr) {
  uint8_t buf[ConnectionHub::kMaxMessage];
  size_t n = 0;
  SendKind k;
  if (!hub.Take(r, buf, n, k)) return "<none>";
  if (kind != nullptr) *kind = k;
  return std::string(reinterpret_cast<const char*>(buf), n);
}

TEST(ConnectionHub, MessagesAndEndsArriveInOrderAndAnEndFreesThePlaceAfterIt) {
  ConnectionHub hub(ConnectionLimits{2, 4096, 4096});
  GhostAddr a, b, c;
  ASSERT_TRUE(hub.Open(Transport::kWebSocket, Addr("127.0.0.1", 1000), a));
  ASSERT_TRUE(hub.Open(Transport::kWebSocket, Addr("127.0.0.2", 2000), b));
  EXPECT_FALSE(hub.Open(Transport::kWebSocket, Addr("127.0.0.3", 3000), c)) << "two places";
  EXPECT_NE(GhostAddrConnection(a), GhostAddrConnection(b));
  EXPECT_TRUE(GhostAddrIsConnection(a));
  EXPECT_EQ(GhostAddrPort(a), 1000) << "the peer's address stays readable";

  EXPECT_TRUE(hub.Deliver(a, "one", 3));
  EXPECT_TRUE(hub.Deliver(b, "two", 3));
  hub.Close(a);
  EXPECT_TRUE(hub.waiting());
  EXPECT_FALSE(hub.Open(Transport::kWebSocket, Addr("127.0.0.3", 3000), c))
      << "a place is free only once the receive thread heard the end";
  auto seen = DrainAll(hub);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].bytes, "one");
  EXPECT_EQ(seen[1].bytes, "two");
  EXPECT_EQ(seen[2].event, ConnectionHub::Event::kClosed);
  EXPECT_EQ(seen[2].id, GhostAddrConnection(a));
  EXPECT_FALSE(hub.waiting());

  ASSERT_TRUE(hub.Open(Transport::kWebSocket, Addr("127.0.0.3", 3000), c));
  EXPECT_NE(GhostAddrConnection(c), GhostAddrConnection(a)) << "a reused place, a new record";
  // Address a still names the drained record, so Send must answer -1 and not reach c, which took
  // over the freed place.
  EXPECT_EQ(hub.Send(a, "late", 4, SendKind::kPose), -1) << "the old record is gone";
  EXPECT_EQ(hub.Send(c, "new", 3, SendKind::kPose), 0);
  EXPECT_EQ(TakeOne(hub, c), "new");
}

TEST(ConnectionHub, AFullInboundRingDropsMessagesButNeverAnEnd) {
  // Room for a few messages; the ends of both connections are reserved.
  ConnectionHub hub(ConnectionLimits{2, 512, 4096});
  GhostAddr a, b;
  ASSERT_TRUE(hub.Open(Transport::kWebSocket, Addr("127.0.0.1", 1), a));
  ASSERT_TRUE(hub.Open(Transport::kWebSocket, Addr("127.0.0.1", 2), b));
  std::string body(60, 'x');
  int delivered = 0;
  // 100 bodies of 60 bytes are 6000 bytes against a limit of 512, so some must be refused. The sum
  // of accepted ones is later matched against the drained events, plus two ends.
  for (int i = 0; i < 100; ++i) delivered += hub.Deliver(a, body.data(), body.size());
  EXPECT_GT(delivered, 0);
  EXPECT_LT(delivered, 100);
  hub.Close(a);
  hub.Close(b);
  auto seen = DrainAll(hub);
  ASSERT_EQ(seen.size(), static_cast<size_t>(delivered) + 2);
  EXPECT_EQ(seen[seen.size() - 2].event, ConnectionHub::Event::kClosed);
  EXPECT_EQ(seen.back().event, ConnectionHub::Event::kClosed);
  // Drained, it takes messages again, across the ring's end.
  GhostAddr c;
  ASSERT_TRUE(hub.Open(Transport::kWebSocket, Addr("127.0.0.1", 3), c));
  // 20 rounds of 60 bytes pass 1200 payload bytes through a 512-byte ring, so the write position
  // has to wrap while each body comes back whole.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(hub.Deliver(c, body.data(), body.size())) << round;
    auto one = DrainAll(hub);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].bytes, body);
  }
  EXPECT_FALSE(hub.Deliver(c, body.data(), ConnectionHub::kMaxMessage + 1)) << "over a datagram";
}

TEST(ConnectionHub, ASlowReaderLosesItsOldestMessagesAndKeepsTheNewest) {
  ConnectionHub hub(ConnectionLimits{1, 4096, 4096});
  GhostAddr a;
  ASSERT_TRUE(hub.Open(Transport::kWebSocket, Addr("127.0.0.1", 1), a));
  int dropped = 0;
  const int kSent = 200;
  for (int i = 0; i < kSent; ++i) {
    std::string m = "pose " + std::to_string(i) + std::string(40, '.');
    // A result of zero or more is the number of older messages Send discarded to make room, so the
    // sum of them plus what is left must give 200.
    int d = hub.Send(a, m.data(), m.size(), SendKind::kPose);
    ASSERT_GE(d, 0);
    dropped += d;
  }
  EXPECT_GT(dropped, 0);
  std::vector<std::string> left;
  for (std::string m = TakeOne(hub, a); m != "<none>"; m = TakeOne(hub, a)) left.push_back(m);
  ASSERT_EQ(left.size() + static_cast<size_t>(dropped), static_cast<size_t>(kSent));
  EXPECT_EQ(left.back().substr(0, 8), "pose 199");
  // Messages are numbered from 0, so the first survivor carries the drop count as its number: with
  // 120 dropped, the front must begin with "pose 120".
  EXPECT_EQ(left.front().substr(0, 5 + std::to_string(dropped).size()),
            "pose " + std::to_string(dropped))
      << "the oldest went first";
  // The ring wraps with records of every size, kinds kept.
  for (size_t n : {1u, 700u, 1281u, 3207u, 17u}) {
    // The fill letter depends on the length (1 gives 'b', 700 gives 'y'), so bytes left from an
    // earlier record would show.
    std::string m(n, static_cast<char>('a' + n % 26));
    ASSERT_GE(hub.Send(a, m.data(), m.size(), SendKind::kRooms), 0);
    SendKind k;
    EXPECT_EQ(TakeOne(hub, a, &k), m);
    EXPECT_EQ(k, SendKind::kRooms);
  }
}

TEST(ConnectionHub, AConnectionIsListedOnceUntilItsWriterLooks) {
  ConnectionHub hub(ConnectionLimits{4, 4096, 4096});
  GhostAddr a, b;
  ASSERT_TRUE(hub.Open(Transport::kWebSocket, Addr("127.0.0.1", 1), a));
  ASSERT_TRUE(hub.Open(Transport::kWebSocket, Addr("127.0.0.1", 2), b));
  // Five sends and no Take: the listing follows the first send since the last Pending, not the
  // number of queued messages.
  for (int i = 0; i < 5; ++i) hub.Send(a, "x", 1, SendKind::kPose);
  hub.Send(b, "y", 1, SendKind::kPose);
  uint64_t ids[8];
  ASSERT_EQ(hub.Pending(ids, 8), 2u);
  EXPECT_EQ(ids[0], GhostAddrConnection(a));
  EXPECT_EQ(ids[1], GhostAddrConnection(b));
  // Pending itself clears the listing, although all six messages are still queued.
  EXPECT_EQ(hub.Pending(ids, 8), 0u);
  hub.Send(a, "z", 1, SendKind::kPose);
  ASSERT_EQ(hub.Pending(ids, 8), 1u) << "listed again once looked at";
}

}  // namespace
}  // namespace korvid::native_ghost
