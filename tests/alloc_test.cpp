// SPDX-License-Identifier: MIT
// No heap allocation per forwarded pose: through the seam, and through the
// real receive loop with its batched system calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "alloc_counter.h"
#include "eventually.h"
#include "korvid_native_tarnwick.h"
#include "packets.h"
#include "tarnwick_client.hpp"

namespace korvid::native_ghost::testing {
namespace {

class CountingSink : public GhostSink {
 public:
  void Send(SendKind kind, const GhostAddr&, const void*, int size) override {
    bytes += size;
    Accepted(kind, static_cast<size_t>(size));
  }
  long bytes = 0;
};

TEST(Allocation, NoneWhileForwardingThroughTheSeam) {
  Tarnwick relay(0);
  CountingSink sink;
  relay.SetSink(&sink);
  for (int i = 0; i < 8; ++i) {
    PacketBuf join = JoinPacket("AB12", "p");
    relay.OnDatagram(Host(i), join, PacketSize(join), 100.0);
  }
  PacketBuf pose = Packet(kTypePose, std::vector<uint8_t>(64, 1));
  sink.bytes = 0;
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 1000; ++i) {
    relay.OnDatagram(Host(i % 8), pose, PacketSize(pose), 101.0 + i * 0.001);
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(sink.bytes, 1000L * 7 * 71);
}

// Poses crossing between datagram members and connection members: in
// through the hub's ring, out onto each connection's ring, and taken off
// it as the serving thread does; the rings were made when the connections
// opened.
TEST(Allocation, NoneWhileForwardingBetweenDatagramsAndConnections) {
  Tarnwick relay(0);
  CountingSink sink;
  relay.SetSink(&sink);
  ConnectionHub hub(ConnectionLimits{8, 1 << 20, 64 << 10});
  relay.SetConnectionHub(&hub);
  std::vector<GhostAddr> members;
  for (int i = 0; i < 4; ++i) {
    members.push_back(Host(i));
    GhostAddr record;
    ASSERT_TRUE(hub.Open(Transport::kWebSocket, Host(100 + i), record));
    members.push_back(record);
  }
  for (const GhostAddr& m : members) {
    PacketBuf join = JoinPacket("AB12", "p");
    relay.OnDatagram(m, join, PacketSize(join), 100.0);
  }
  uint8_t out[ConnectionHub::kMaxMessage];
  auto take_all = [&] {
    long n = 0;
    for (const GhostAddr& m : members) {
      size_t size;
      SendKind kind;
      while (GhostAddrIsConnection(m) && hub.Take(m, out, size, kind)) ++n;
    }
    return n;
  };
  take_all();
  PacketBuf pose = Packet(kTypePose, std::vector<uint8_t>(64, 1));
  sink.bytes = 0;
  long taken = 0;
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 1000; ++i) {
    const GhostAddr& from = members[i % members.size()];
    double now = 101.0 + i * 0.001;
    if (GhostAddrIsConnection(from)) {
      ASSERT_TRUE(hub.Deliver(from, &pose, PacketSize(pose)));
      hub.Drain(
          [&](ConnectionHub::Event, const GhostAddr& r, const uint8_t* d, size_t n) {
            PacketBuf p;
            std::memcpy(&p, d, n);
            relay.OnDatagram(r, p, static_cast<int>(n), now);
          },
          16);
    } else {
      relay.OnDatagram(from, pose, PacketSize(pose), now);
    }
    if (i % 50 == 0) taken += take_all();
  }
  taken += take_all();
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  // Each pose to the seven others: four datagram members, four connections.
  EXPECT_EQ(sink.bytes + taken * 71, 1000L * 7 * 71);
  // 500 from each side: 500 x 4 + 500 x 3 copies reach connections.
  EXPECT_EQ(taken, 3500);
}

TEST(Allocation, NoneWhileForwardingOverTheSocket) {
  Tarnwick relay(0);
  ASSERT_TRUE(relay.Start());
  std::string relay_addr = "127.0.0.1:" + std::to_string(relay.BoundPort());
  std::vector<ghost_client::Client> clients(4);
  for (int i = 0; i < 4; ++i) {
    std::string err, ip = "127.0.3." + std::to_string(i + 1);
    ASSERT_TRUE(clients[i].Open(relay_addr, err, ip)) << err;
    ASSERT_TRUE(clients[i].Join("AB12", "p", 2000));
  }
  std::vector<uint8_t> pose(7 + 64, 0);
  PacketHeader h{kGhostMagic, kTypePose, 64};
  std::memcpy(pose.data(), &h, sizeof h);
  // The joins' own allocations are over once their Hellos have left.
  ASSERT_TRUE(Eventually([&] { return relay.metrics().sent_hello.Get() == 4; }));
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 300; ++i) clients[i % 4].SendRaw(pose.data(), pose.size());
  ASSERT_TRUE(Eventually([&] { return relay.metrics().sent_pose.Get() == 900; }, 5.0));
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  // Every copy arrived: 300 poses, 3 recipients each.
  int got = 0;
  for (auto& c : clients) {
    while (c.Receive(100).kind == ghost_client::Message::kPose) ++got;
  }
  EXPECT_EQ(got, 900);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
