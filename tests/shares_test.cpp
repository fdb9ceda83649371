// SPDX-License-Identifier: MIT
// Each address's and network's share of the cap, through the datagram
// seam: one place fills its share and no more, everyone else still gets
// in, and the limits hold at their edge, for addresses that differ in a
// high bit as much as in the lowest.
#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace korvid::native_ghost::testing {
namespace {

// No budget gets in the way: every Join is answered, admitted or refused.
BudgetLimits Unbudgeted() {
  BudgetLimits b;
  b.admit_per_addr = b.refusal_stranger_total = b.hello_per_addr = {1e6, 1e6};
  return b;
}

class Shares : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    relay.SetBudgetLimits(Unbudgeted());
  }
  // A Join from `from`: admitted (true) or refused "full" (false).
  bool Admitted(const GhostAddr& from, double now = 100) {
    Take();
    Feed(from, JoinPacket("AB12", ""), now);
    auto sent = Take();
    if (sent.size() != 1) {
      ADD_FAILURE() << "no answer";
      return false;
    }
    HelloPayload h = PayloadAs<HelloPayload>(sent[0].bytes);
    if (h.session_id == 0) {
      EXPECT_EQ(sent[0].bytes[7 + kRefusalReasonOffset], kRefusedFull);
    }
    return h.session_id != 0;
  }
  // How many of `n` Joins from `addr(i)` were admitted.
  template <typename F>
  int Fill(int n, F&& addr) {
    int in = 0;
    for (int i = 0; i < n; ++i) in += Admitted(addr(i), 100 + i * 0.01);
    return in;
  }
};

GhostAddr Ws(uint64_t id, const char* ip) {
  return GhostAddrOfConnection(Transport::kWebSocket, id, Addr(ip, 4000));
}

// The defaults at a cap of 64: 16 from an address, 32 from a network.
TEST_F(Shares, NoAddressOrNetworkTakesMoreThanItsShare) {
  struct Case {
    const char* what;
    std::function<GhostAddr(int)> from;
    int tries, admitted;
    const Counter RelayMetrics::*counted;
  };
  const Case cases[] = {
      {"one address, 64 ports", [](int i) { return Addr("127.0.1.1", 1000 + i); }, 64, 16,
       &RelayMetrics::share_address},
      {"one /24, 8 addresses of 8 ports",
       [](int i) { return Addr(("127.0.2." + std::to_string(1 + i / 8)).c_str(), 1000 + i); },
       64, 32, &RelayMetrics::share_network},
      {"one address over WebSocket, 64 connections",
       [](int i) { return Ws(static_cast<uint64_t>(i + 1), "127.0.3.1"); }, 64, 16,
       &RelayMetrics::share_address},
      {"one IPv6 /64, 64 addresses",
       [](int i) {
         return Addr6(("2001:db8:0:1::" + std::to_string(i + 1)).c_str(), 1000);
       },
       64, 16, &RelayMetrics::share_address},
      {"one IPv6 /48, 8 /64s of 8 addresses",
       [](int i) {
         return Addr6(("2001:db8:0:" + std::to_string(1 + i / 8) + "::" +
                      std::to_string(i + 1)).c_str(), 1000);
       },
       64, 32, &RelayMetrics::share_network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tarnwick fresh(0);
    RecordingSink s;
    fresh.SetSink(&s);
    fresh.SetMaxClients(64);
    fresh.SetBudgetLimits(Unbudgeted());
    for (int i = 0; i < c.tries; ++i) {
      PacketBuf join = JoinPacket("AB12", "");
      fresh.OnDatagram(c.from(i), join, PacketSize(join), 100 + i * 0.01);
    }
    EXPECT_EQ(fresh.ClientCount(), static_cast<size_t>(c.admitted));
    EXPECT_EQ((fresh.metrics().*c.counted).Get(), static_cast<uint64_t>(c.tries - c.admitted));
    EXPECT_LT(fresh.ClientCount(), 64u) << "the cap is not full";
    // A newcomer from anywhere else is admitted.
    PacketBuf join = JoinPacket("AB12", "");
    fresh.OnDatagram(Addr("127.0.9.9", 9), join, PacketSize(join), 101);
    EXPECT_EQ(fresh.ClientCount(), static_cast<size_t>(c.admitted) + 1);
  }
}

// At the edge: the 16th from an address is admitted and the 17th not; one
// leaving makes room for one; an address or network that differs in a
// high bit is another place, one in the same /24 or /48 is not.
TEST_F(Shares, TheLimitHoldsAtItsEdgeAndFollowsThePrefix) {
  relay.SetMaxClients(100);  // the same shares as 64's, and room for every row
  EXPECT_EQ(Fill(16, [](int i) { return Addr("127.0.1.1", 1000 + i); }), 16);
  EXPECT_FALSE(Admitted(Addr("127.0.1.1", 2000)));
  Feed(Addr("127.0.1.1", 1000), Packet(kTypeLeave, nullptr, 0), 101);
  EXPECT_TRUE(Admitted(Addr("127.0.1.1", 2001), 101)) << "one left, one in";
  EXPECT_FALSE(Admitted(Addr("127.0.1.1", 2002), 101));
  EXPECT_TRUE(Admitted(Addr("127.128.1.1", 1), 101)) << "a high bit: another network";
  EXPECT_TRUE(Admitted(Addr("127.0.129.1", 1), 101)) << "the /24's high bit";
  // The rest of 127.0.1.0/24: 16 more, then the network is full.
  EXPECT_EQ(Fill(16, [](int i) { return Addr("127.0.1.2", 1000 + i); }), 16);
  EXPECT_FALSE(Admitted(Addr("127.0.1.200", 1), 101));
  EXPECT_EQ(relay.metrics().share_network.Get(), 1u);
  // IPv6: a /64 that differs in bit 47 is another /48; in bit 48, the same.
  EXPECT_EQ(Fill(32, [](int i) {
              return Addr6(("2001:db8:0:" + std::to_string(i % 2 == 0 ? 1 : 2) + "::" +
                           std::to_string(i + 1)).c_str(), 1000);
            }), 32);
  EXPECT_FALSE(Admitted(Addr6("2001:db8:0:8000::1", 1), 101)) << "bit 48: the same /48";
  EXPECT_TRUE(Admitted(Addr6("2001:db8:1::1", 1), 101)) << "bit 47: another /48";
}

// The options, and what a cap makes of the defaults.
TEST_F(Shares, OptionsSetOrLiftTheShares) {
  EXPECT_EQ(CapShares::AutoPerAddress(64), 16u);
  EXPECT_EQ(CapShares::AutoPerNetwork(64), 32u);
  EXPECT_EQ(CapShares::AutoPerAddress(4096), 256u);
  EXPECT_EQ(CapShares::AutoPerNetwork(4096), 512u);
  relay.SetMaxClients(64, {0, 0});
  EXPECT_EQ(Fill(64, [](int i) { return Addr("127.0.1.1", 1000 + i); }), 64) << "no limit";
  Tarnwick set(0);
  RecordingSink s;
  set.SetSink(&s);
  set.SetBudgetLimits(Unbudgeted());
  set.SetMaxClients(64, {3, 5});
  int in = 0;
  for (int i = 0; i < 8; ++i) {
    PacketBuf join = JoinPacket("AB12", "");
    set.OnDatagram(Addr(("127.0.5." + std::to_string(1 + i / 4)).c_str(), 1000 + i), join,
                   PacketSize(join), 100);
    in += PayloadAs<HelloPayload>(s.sent.back().bytes).session_id != 0;
  }
  EXPECT_EQ(in, 5) << "3 from the first address, 2 more from the network";
}

}  // namespace
}  // namespace korvid::native_ghost::testing
