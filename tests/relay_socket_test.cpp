// SPDX-License-Identifier: MIT
// The relay on a real loopback socket: lifecycle, and admission with its
// receive thread. Clients bind distinct 127.0.1.x addresses as distinct hosts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log_capture.h"
#include "eventually.h"
#include "korvid_native_tarnwick.h"
#include "packets.h"
#include "process.h"

namespace korvid::native_ghost::testing {
namespace {

using std::chrono::steady_clock;

GhostSock ClientSocket(const char* ip) {
  GhostSock s = ::socket(AF_INET, SOCK_DGRAM, 0);
  GhostAddr a = Addr(ip, 0);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a.ss), a.len), 0);
  return s;
}

TEST(RelayLifecycle, StartStopRestartOnSamePort) {
  Tarnwick relay(FreeUdpPort());
  EXPECT_EQ(relay.BoundPort(), 0);
  ASSERT_TRUE(relay.Start());
  EXPECT_TRUE(relay.Start());  // no second thread, still true
  EXPECT_TRUE(relay.running());
  EXPECT_EQ(relay.BoundPort(), relay.port());

  auto t0 = steady_clock::now();
  relay.Stop();
  EXPECT_LT(std::chrono::duration<double>(steady_clock::now() - t0).count(),
            1.0);
  EXPECT_FALSE(relay.running());
  EXPECT_EQ(relay.ClientCount(), 0u);
  relay.Stop();  // idle: no-op

  ASSERT_TRUE(relay.Start());
  EXPECT_EQ(relay.BoundPort(), relay.port());
}

TEST(RelayLifecycle, BindFailureLeavesItIdle) {
  // A holder without SO_REUSEADDR keeps the port from the relay.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  GhostAddr any = Addr("0.0.0.0", 0);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any.ss), any.len), 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);

  Tarnwick relay(ntohs(a.sin_port));
  EXPECT_FALSE(relay.Start());
  EXPECT_FALSE(relay.running());
  EXPECT_EQ(relay.BoundPort(), 0);
  close(holder);
  EXPECT_TRUE(relay.Start());
}

TEST(RelayLifecycle, AdmitsOverLoopbackUpToTheCap) {
  Tarnwick relay(0);
  relay.SetMaxClients(3);
  ASSERT_TRUE(relay.Start());
  GhostAddr to = Addr("127.0.0.1", relay.BoundPort());
  PacketBuf join = JoinPacket("", "");
  std::vector<GhostSock> socks;
  for (const char* ip : {"127.0.1.1", "127.0.1.2", "127.0.1.3"}) {
    socks.push_back(ClientSocket(ip));
    GhostSockSendTo(socks.back(), to, &join, PacketSize(join));
    ASSERT_TRUE(Eventually([&] { return relay.ClientCount() == socks.size(); }));
  }
  CaptureLogStderr();
  socks.push_back(ClientSocket("127.0.1.4"));
  GhostSockSendTo(socks.back(), to, &join, PacketSize(join));
  ASSERT_TRUE(Eventually([&] { return relay.metrics().cap_drops.Get() == 1; }));
  std::string err = TakeStderr();
  EXPECT_EQ(err.rfind("[tarnwick] W: client cap reached (3); dropping 127.0.1.4:", 0),
            0u) << err;
  EXPECT_EQ(relay.ClientCount(), 3u);
  relay.Stop();
  EXPECT_EQ(relay.ClientCount(), 0u);
  for (GhostSock s : socks) close(s);
}

// The receive loop reads time only through the clock seam, so idle expiry
// by the loop's own clock is testable without waiting eight seconds.
std::atomic<double> g_fake_now{100.0};
double FakeNow() { return g_fake_now.load(); }

TEST(RelayLifecycle, IdleLoopExpiresByItsClock) {
  Tarnwick relay(0);
  relay.SetClock(&FakeNow);
  ASSERT_TRUE(relay.Start());
  GhostSock s = ClientSocket("127.0.1.1");
  PacketBuf join = JoinPacket("AB12", "");
  GhostSockSendTo(s, Addr("127.0.0.1", relay.BoundPort()), &join, PacketSize(join));
  ASSERT_TRUE(Eventually([&] { return relay.ClientCount() == 1; }));
  g_fake_now = 108.0;  // exactly 8 s: stays
  // Two more turns of the loop: the second began after the clock moved, so
  // its idle sweep read 108.0.
  for (int turn = 0; turn < 2; ++turn) {
    uint64_t at = relay.metrics().loop_ns.Get();
    ASSERT_TRUE(Eventually([&] { return relay.metrics().loop_ns.Get() != at; }));
  }
  EXPECT_EQ(relay.ClientCount(), 1u);
  g_fake_now = 108.001;
  EXPECT_TRUE(Eventually([&] { return relay.ClientCount() == 0; }));
  close(s);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
