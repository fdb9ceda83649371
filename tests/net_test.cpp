// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>

#include "korvid_native_ghost_net.h"
#include "packets.h"

namespace korvid::native_ghost {
namespace {

using testing::Addr;

// Checks the address helpers as plain functions, then the socket wrappers on real UDP sockets
// bound with port 0, so no fixed port has to be free. A socket is created, bound and given a
// receive timeout before anything is received, because a lost datagram must end in a failed check
// and not in a hang.
TEST(GhostAddr, EqualityIsAddressAndPort) {
  EXPECT_TRUE(GhostAddrEqual(Addr("127.0.0.1", 5000), Addr("127.0.0.1", 5000)));
  EXPECT_FALSE(GhostAddrEqual(Addr("127.0.0.1", 5000), Addr("127.0.0.1", 5001)));
  EXPECT_FALSE(GhostAddrEqual(Addr("127.0.0.1", 5000), Addr("127.0.0.2", 5000)));
  EXPECT_TRUE(GhostAddrEqual(GhostAddr{}, GhostAddr{}));
}

TEST(GhostAddr, Text) {
  EXPECT_EQ(GhostAddrStr(Addr("10.0.0.5", 40001)), "10.0.0.5:40001");
  EXPECT_EQ(GhostAddrStr(Addr("10.0.0.5", 7)), "10.0.0.5:7");
  EXPECT_EQ(GhostAddrStr(Addr("192.168.1.20", 777)), "192.168.1.20:777");
  EXPECT_EQ(GhostAddrStr(GhostAddr{}), "0.0.0.0:0");
}

TEST(GhostSock, ReceiveTimesOutAndCloseOfNoneIsHarmless) {
  GhostSock s = GhostSocketCreate(true);
  ASSERT_NE(s, -1);
  ASSERT_TRUE(GhostSockBind(s, 0));
  ASSERT_TRUE(GhostSockSetRecvTimeout(s, 200));
  // Starts with a real address, so the zero length checked below can only come from the receive
  // call clearing it.
  GhostAddr from = Addr("1.2.3.4", 5);
  char buf[16];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_LT(GhostSockRecvFrom(s, &from, buf, sizeof buf), 0);
  double waited = std::chrono::duration<double>(
                      std::chrono::steady_clock::now() - t0).count();
  // The lower bound shows that the call really blocked, with 50 ms of slack under the 200 ms
  // timeout.
  EXPECT_GT(waited, 0.15);
  EXPECT_LT(waited, 1.0);
  EXPECT_EQ(from.len, 0u);
  EXPECT_TRUE(GhostSockClose(s));
  EXPECT_TRUE(GhostSockClose(-1));
}

TEST(GhostSock, LongDatagramIsCutAndSenderReported) {
  GhostSock rx = GhostSocketCreate(true);
  GhostSock tx = GhostSocketCreate(false);
  ASSERT_TRUE(GhostSockBind(rx, 0));
  ASSERT_TRUE(GhostSockBind(tx, 0));
  GhostSockSetRecvTimeout(rx, 1000);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Port 0 lets the system choose, so the port has to be read back, and ntohs turns it from
  // network to host order.
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  GhostAddr to = testing::Addr("127.0.0.1", ntohs(a.sin_port));
  char big[100] = {1, 2, 3};
  ASSERT_TRUE(GhostSockSendTo(tx, to, big, sizeof big));
  GhostAddr from;
  char buf[10];
  // The return value is the 10 bytes stored, not the 100 sent, and the cut is not an error.
  EXPECT_EQ(GhostSockRecvFrom(rx, &from, buf, sizeof buf), 10);
  EXPECT_EQ(from.len, sizeof(sockaddr_in));
  // A prefix match, since the sender's port was also chosen by the system.
  EXPECT_EQ(GhostAddrStr(from).rfind("127.0.0.1:", 0), 0u);
  GhostSockClose(rx);
  GhostSockClose(tx);
}

}  // namespace
}  // namespace korvid::native_ghost
