// SPDX-License-Identifier: MIT
// The data channel over usrsctp, two associations back to back in one
// process (the packets passed by hand, as DTLS would): the channel opened
// as a browser opens it, messages both ways, and on a lossy path lost
// messages stay lost rather than holding the others back. And DCEP's open
// message, read and written.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "korvid_native_webrtc_dcep.h"
#include "korvid_native_webrtc_sctp.h"

namespace korvid::native_ghost {
namespace {

TEST(Dcep, OpenMessages) {
  DcepOpen o;
  o.channel_type = kChannelUnordered | kChannelRexmit;
  o.label = "tarnwick";
  uint8_t buf[64];
  size_t n = DcepWriteOpen(o, buf, sizeof buf);
  ASSERT_EQ(n, 20u);
  const uint8_t want[] = {0x03, 0x81, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0,
                          't', 'a', 'r', 'n', 'w', 'i', 'c', 'k'};
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), std::vector<uint8_t>(want, want + sizeof want));
  DcepOpen back;
  ASSERT_TRUE(DcepParseOpen(buf, n, back));
  EXPECT_TRUE(back.unreliable());
  EXPECT_EQ(back.label, "tarnwick");
  struct Case {
    const char* name;
    std::vector<uint8_t> m;
    bool ok, unreliable;
  };
  std::vector<uint8_t> good(want, want + sizeof want);
  auto with = [&](size_t at, uint8_t v) {
    auto m = good;
    m[at] = v;
    return m;
  };
  std::vector<Case> cases = {
      {"as sent", good, true, true},
      {"ordered", with(1, 0x01), true, false},
      {"reliable", with(1, 0x80), true, false},
      {"one retransmission", with(7, 1), true, false},
      {"an unknown channel type", with(1, 0x83), false, false},
      {"an ACK", with(0, 0x02), false, false},
      {"a label longer than the message", with(9, 9), false, false},
      {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + 11), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DcepOpen p;
    EXPECT_EQ(DcepParseOpen(c.m.data(), c.m.size(), p), c.ok);
    if (c.ok) {
      EXPECT_EQ(p.unreliable(), c.unreliable);
    }
  }
}

// Two ends and the packets between them, each dropped with `loss`.
struct Link {
  std::deque<std::vector<uint8_t>> to_a, to_b;
  std::mt19937 rng{7};
  double loss = 0;
  std::vector<std::string> at_a, at_b;
  std::string opened_label;
  bool opened_unreliable = false;
  SctpAssociation a{{[this](const uint8_t* d, size_t n) { Carry(to_b, d, n); }, nullptr,
                     [this](const uint8_t* d, size_t n) { at_a.emplace_back(d, d + n); }}};
  SctpAssociation b{{[this](const uint8_t* d, size_t n) { Carry(to_a, d, n); },
                     [this](uint16_t, const std::string& label, bool unreliable) {
                       opened_label = label;
                       opened_unreliable = unreliable;
                       return true;
                     },
                     [this](const uint8_t* d, size_t n) { at_b.emplace_back(d, d + n); }}};
  void Carry(std::deque<std::vector<uint8_t>>& q, const uint8_t* d, size_t n) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= loss) q.emplace_back(d, d + n);
  }
  // Delivers until quiet, turning the stack's timers by 10 ms a round.
  void Pump(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      while (!to_a.empty() || !to_b.empty()) {
        if (!to_a.empty()) {
          auto p = std::move(to_a.front());
          to_a.pop_front();
          a.Input(p.data(), p.size());
        }
        if (!to_b.empty()) {
          auto p = std::move(to_b.front());
          to_b.pop_front();
          b.Input(p.data(), p.size());
        }
      }
      SctpTick(10);
    }
  }
};

TEST(Sctp, AChannelOpenedAsABrowserOpensIt) {
  Link l;
  ASSERT_TRUE(l.a.Connect());
  ASSERT_TRUE(l.b.Connect());
  l.Pump(50);
  ASSERT_TRUE(l.a.up());
  ASSERT_TRUE(l.b.up());
  ASSERT_TRUE(l.a.Open("tarnwick"));
  l.Pump(5);
  EXPECT_EQ(l.opened_label, "tarnwick");
  EXPECT_TRUE(l.opened_unreliable);
  ASSERT_TRUE(l.b.channel_open());
  for (int i = 0; i < 100; ++i) {
    std::string up = "up " + std::to_string(i), down = "down " + std::to_string(i);
    EXPECT_TRUE(l.a.Send(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
    EXPECT_TRUE(l.b.Send(reinterpret_cast<const uint8_t*>(down.data()), down.size()));
  }
  const std::string big(1100, 'p');  // a pose near the path's MTU, whole
  EXPECT_TRUE(l.a.Send(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  l.Pump(5);
  ASSERT_EQ(l.at_b.size(), 101u);
  EXPECT_EQ(l.at_b[0], "up 0");
  EXPECT_EQ(l.at_b[100], big);
  ASSERT_EQ(l.at_a.size(), 100u);
  EXPECT_EQ(l.at_a[99], "down 99");
}

// 10% of packets lost once the channel is open: about that share of
// messages never arrives, none arrives twice, and what arrives does not
// wait for what was lost (no retransmission holds it back).
TEST(Sctp, LostMessagesStayLost) {
  Link l;
  l.a.Connect();
  l.b.Connect();
  l.Pump(50);
  ASSERT_TRUE(l.a.Open("tarnwick"));
  l.Pump(5);
  ASSERT_TRUE(l.b.channel_open());
  l.loss = 0.1;
  for (int i = 0; i < 1000; ++i) {
    std::string m = std::to_string(i);
    l.a.Send(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    l.Pump(1);
  }
  l.loss = 0;
  l.Pump(100);
  size_t got = l.at_b.size();
  EXPECT_GT(got, 820u);
  EXPECT_LT(got, 960u);
  std::vector<bool> seen(1000);
  for (const auto& m : l.at_b) {
    int i = std::stoi(m);
    EXPECT_FALSE(seen[i]) << i << " twice";
    seen[i] = true;
  }
}

}  // namespace
}  // namespace korvid::native_ghost
