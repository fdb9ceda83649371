// SPDX-License-Identifier: MIT
// Rosters pushed to the room when it changes, through the datagram seam:
// who is told (members whose clients read pushed rosters: resumable or
// sealed ones), what they are told, and the room's budget.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "relay_fixture.h"

namespace korvid::native_ghost::testing {
namespace {

// A resumable request (the resume block empty: a fresh session).
PacketBuf Resumable(uint8_t type, const std::string& room, const std::string& name,
                    uint64_t nonce) {
  return Request(type, room, name, 0, nonce, {}, std::vector<uint8_t>(sizeof(ResumeBlock), 0));
}

struct Push {
  GhostAddr to;
  uint32_t id;
  std::string room;
  std::vector<std::string> names;
};

class Rosters : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    BudgetLimits b;
    b.admit_per_addr = b.hello_per_addr = {1e6, 1e6};
    relay.SetBudgetLimits(b);
  }
  // The Roster records among what was sent since the last call, checked:
  // 706 bytes, the receiver's own id, its nonce; their rosters by name.
  std::vector<Push> Pushes() {
    std::vector<Push> out;
    for (const SentDatagram& d : Take()) {
      if (HeaderOf(d.bytes).type != kTypeRoster) continue;
      EXPECT_EQ(d.bytes.size(), 706u);
      HelloPayload h = PayloadAs<HelloPayload>(d.bytes);
      EXPECT_EQ(TrailerOf(d.bytes).nonce, 700u) << "the receiver's nonce";
      EXPECT_EQ(TrailerOf(d.bytes).proof, 0u) << "no secret in a push";
      Push p{d.to, h.session_id, RoomOf(h), {}};
      for (int i = 0; i < h.roster_count; ++i) {
        p.names.emplace_back(h.roster[i].name, h.roster[i].name_len);
      }
      out.push_back(p);
    }
    return out;
  }
  const GhostAddr a = Host(1), b = Host(2), c = Host(3), d = Host(4);
};

// Each change to a room with one member that reads rosters (a) and one
// that does not (b: the original protocol): a is told at once, b never.
TEST_F(Rosters, EachChangeIsPushedToTheMembersThatReadThem) {
  Feed(a, Resumable(kTypeJoin, "AB12", "ann", 700), 100);
  ASSERT_TRUE(Pushes().empty()) << "alone: nobody else to tell, and its Hello says it";
  struct Step {
    const char* what;
    std::function<void(double)> act;
    std::vector<std::string> roster;  // a's roster after it; none: no push
    bool pushed;
  };
  double now = 100;
  const Step steps[] = {
      {"a newcomer", [&](double t) { Feed(b, JoinPacket("AB12", "bob"), t); }, {"bob"}, true},
      {"its keep-alive, nothing changed", [&](double t) { Feed(b, JoinPacket("AB12", "bob", kTypePing), t); },
       {}, false},
      {"a rename", [&](double t) { Feed(b, JoinPacket("AB12", "bo2", kTypePing), t); }, {"bo2"}, true},
      {"another newcomer", [&](double t) { Feed(c, JoinPacket("AB12", "cat"), t); }, {"bo2", "cat"},
       true},
      {"a leave", [&](double t) { Feed(b, Packet(kTypeLeave, nullptr, 0), t); }, {"cat"}, true},
      {"a's own keep-alive", [&](double t) { Feed(a, Resumable(kTypePing, "AB12", "ann", 700), t); },
       {}, false},
      {"an expiry (cat silent for 8 s)",
       [&](double) {  // cat joined at 102
         Feed(a, Resumable(kTypePing, "AB12", "ann", 700), 109);
         Feed(a, Resumable(kTypePing, "AB12", "ann", 700), 110.5);
       },
       {}, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    now += 0.5;
    s.act(now);
    std::vector<Push> got = Pushes();
    if (!s.pushed) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << "one push, to a alone";
    EXPECT_TRUE(GhostAddrEqual(got[0].to, a));
    EXPECT_EQ(got[0].room, "AB12");
    EXPECT_EQ(got[0].names, s.roster);
  }
}

// A member that moves changes two rooms: each is told; the mover, which
// reads rosters too, hears of its new room's members only in its Hello.
TEST_F(Rosters, AMoveTellsBothRooms) {
  Feed(a, Resumable(kTypeJoin, "AB12", "ann", 700), 100);
  Feed(d, Resumable(kTypeJoin, "CD34", "dan", 700), 100);
  Feed(b, JoinPacket("AB12", "bob"), 100);
  Pushes();
  Feed(b, JoinPacket("CD34", "bob", kTypePing), 101);
  std::vector<Push> got = Pushes();
  ASSERT_EQ(got.size(), 2u);
  for (const Push& p : got) {
    if (GhostAddrEqual(p.to, a)) {
      EXPECT_EQ(p.room, "AB12");
      EXPECT_TRUE(p.names.empty());
    } else {
      EXPECT_TRUE(GhostAddrEqual(p.to, d));
      EXPECT_EQ(p.room, "CD34");
      EXPECT_EQ(p.names, std::vector<std::string>{"bob"});
    }
  }
}

// A member renaming itself as fast as it can: the room is told 20 times at
// once, then 10 a second; what is held back goes out, once, as the budget
// refills, with the roster as it is then.
TEST_F(Rosters, ARoomsPushesAreBudgeted) {
  Feed(a, Resumable(kTypeJoin, "AB12", "ann", 700), 100);
  Feed(b, JoinPacket("AB12", "b0"), 100);
  Pushes();
  for (int i = 1; i <= 40; ++i) {
    Feed(b, JoinPacket("AB12", "b" + std::to_string(i), kTypePing), 100);
  }
  EXPECT_EQ(Pushes().size(), 19u) << "20 at once, the newcomer's among them";
  relay.OnIdle(100.05);
  EXPECT_TRUE(Pushes().empty()) << "under a token back";
  relay.OnIdle(100.11);
  std::vector<Push> later = Pushes();
  ASSERT_EQ(later.size(), 1u) << "the held change, once";
  EXPECT_EQ(later[0].names, std::vector<std::string>{"b40"});
  relay.OnIdle(101);
  EXPECT_TRUE(Pushes().empty()) << "nothing more had changed";
}

}  // namespace
}  // namespace korvid::native_ghost::testing
