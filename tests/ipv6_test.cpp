// SPDX-License-Identifier: MIT
// IPv4 and IPv6 players on one relay, over ::1 and 127.0.0.1; --bind to
// one family; budgets per /64. Skipped, with a note, on a host without
// IPv6 loopback; the IPv4 tests run regardless.
#include <gtest/gtest.h>

#include "eventually.h"
#include "korvid_native_tarnwick.h"
#include "log_capture.h"
#include "packets.h"
#include "relay_fixture.h"
#include "tarnwick_client.h"
#include "tarnwick_client.hpp"

namespace korvid::native_ghost::testing {
namespace {

using ghost_client::Client;
using ghost_client::Message;

// Runs real relays on ports the system picks and talks to them over loopback sockets with the C++
// and C clients; the budget test instead feeds made-up addresses to the fixture's relay, so it
// needs no IPv6 on the host. This probe binds ::1 rather than just opening a socket, since a host
// can support the family and still lack the address. Tests that use ::1 call the macro below
// first.
bool HaveIpv6Loopback() {
  int s = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (s < 0) return false;
  GhostAddr a;
  GhostAddrParse("::1", 0, a);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a.ss), a.len) == 0;
  ::close(s);
  return ok;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
// test body itself.
#define REQUIRE_IPV6()                                                  \
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "this host has no IPv6 loopback (::1)"

Client Connect(const std::string& relay, int i = 0) {
  Client c;
  std::string err;
  EXPECT_TRUE(c.Open(relay, err)) << err << " " << i;
  return c;
}

TEST(Ipv6, BothFamiliesShareARoomAndSeeEachOther) {
  REQUIRE_IPV6();
  Tarnwick relay(0);
  relay.SetVerbose(true);
  ASSERT_TRUE(relay.Start());
  std::string port = std::to_string(relay.BoundPort());
  Client v6 = Connect("[::1]:" + port), v4 = Connect("127.0.0.1:" + port);
  // Capturing starts after the relay is up, so the text compared below holds the join line and
  // nothing from the start.
  CaptureLogStdout();
  auto h6 = v6.Join("MIXED", "six", 2000);
  ASSERT_TRUE(h6);
  std::string joined = TakeStdout();
  EXPECT_EQ(joined, "[tarnwick] I: [::1]:" + std::to_string(v6.local_port()) +
                        " joined room 'MIXED' (session 1)\n");
  auto h4 = v4.Join("MIXED", "four", 2000);
  ASSERT_TRUE(h4);
  ASSERT_EQ(h4->roster.size(), 1u);
  EXPECT_EQ(h4->roster[0].session_id, h6->session_id);

  const uint8_t pose[8] = {};
  v6.SendPose(pose, sizeof pose);
  Message m = v4.Receive(2000);
  ASSERT_EQ(m.kind, Message::kPose);
  EXPECT_EQ(m.pose.sender, h6->session_id);
  v4.SendPose(pose, sizeof pose);
  m = v6.Receive(2000);
  ASSERT_EQ(m.kind, Message::kPose);
  EXPECT_EQ(m.pose.sender, h4->session_id);

  auto rooms = v6.List(2000);
  ASSERT_TRUE(rooms);
  ASSERT_EQ(rooms->size(), 1u);
  EXPECT_EQ((*rooms)[0].members, 2u);

  // And through the C library.
  tarnwick_client* c = nullptr;
  ASSERT_EQ(tarnwick_client_open(&c, "::1", relay.BoundPort()), 0);
  ASSERT_EQ(tarnwick_client_join(c, "MIXED", "c"), 0);
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  // The join call does not wait for the answer, so polling goes on until the Hello arrives. The
  // roster then counts the two earlier members and not this client.
  EXPECT_TRUE(Eventually([&] {
    return tarnwick_client_poll(c, &ev) == 1 && ev.type == TARNWICK_EVENT_HELLO;
  }));
  EXPECT_EQ(tarnwick_client_roster_count(c), 2);
  tarnwick_client_close(c);
}

TEST(Ipv6, BindTakesOneFamilyOnly) {
  REQUIRE_IPV6();
  struct Case {
    const char* bind;
    const char* served;
    const char* refused;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", "[::1]"},
                        Case{"::1", "[::1]", "127.0.0.1"}}) {
    Tarnwick relay(0);
    ASSERT_TRUE(relay.SetBindAddress(c.bind));
    ASSERT_TRUE(relay.Start()) << c.bind;
    std::string port = ":" + std::to_string(relay.BoundPort());
    // Opening works towards the unserved family as well, because UDP needs no answer for it; the
    // missing reply to Join is what shows the difference.
    Client yes = Connect(c.served + port), no = Connect(c.refused + port);
    EXPECT_TRUE(yes.Join("", "", 2000)) << c.bind;
    // Silence is the expected result, so the wait is short.
    EXPECT_FALSE(no.Join("", "", 300)) << c.bind;
  }
  Tarnwick relay(0);
  // A host name is refused, even one that usually resolves to loopback.
  EXPECT_FALSE(relay.SetBindAddress("localhost"));
}

// One subscriber usually holds a whole /64: its addresses share a budget.
TEST_F(RelayFixture, Ipv6BudgetsApplyPerSlash64) {
  // Keeps the client cap out of the way, so that the budget is what stops the joins.
  relay.SetMaxClients(100);
  int admitted = 0;
  for (int i = 0; i < 20; ++i) {  // 20 joins at one instant, over two addresses
    const char* ip = i % 2 == 0 ? "2001:db8::1" : "2001:db8::2";
    size_t before = sink.sent.size();
    Feed(Addr6(ip, static_cast<uint16_t>(1000 + i)), JoinPacket("", ""), 100.0);
    // A Join over the budget gets no datagram at all, so a grown sink means the client was
    // admitted.
    admitted += sink.sent.size() > before;
  }
  EXPECT_EQ(admitted, 16);  // one burst for the /64, not one per address
  // This address differs in the fourth group, inside the first 64 bits. Its id is 17, which also
  // shows that the four turned away used up no ids.
  EXPECT_EQ(Join(Addr6("2001:db8:0:1::1", 1), "", "", 100.0).session_id,
            static_cast<uint32_t>(admitted + 1));  // another /64: its own
  EXPECT_EQ(GhostAddrStr(Addr6("2001:db8::2", 5000)), "[2001:db8::2]:5000");
  // An IPv4-mapped address prints as plain IPv4, without brackets.
  EXPECT_EQ(GhostAddrStr(Addr6("::ffff:1.2.3.4", 5000)), "1.2.3.4:5000");
}

}  // namespace
}  // namespace korvid::native_ghost::testing
