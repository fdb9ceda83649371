// SPDX-License-Identifier: MIT
// The indexed client table against the plain model it replaces: a vector in
// admission order, scanned linearly. Random operations, same answers, and
// a mirror told of every change ends up holding the same table.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "korvid_native_ghost_rights.h"
#include "korvid_native_ghost_table.h"
#include "packets.h"

namespace korvid::native_ghost::testing {
namespace {

// Tests the client table, the member rights and the room code index from outside, through their
// public calls. The main test applies one random stream of operations to a ClientTable and to a
// plain vector of ModelClient, which stays in admission order. In the sweep steps it compares
// order, rooms, directory counts and what RecordingMirror gathered from the table's callbacks. The
// smaller tests use fixed cases: rights per member state, code numbering, the search for a free
// code, and codes freed as rooms empty.
struct ModelClient {
  GhostAddr addr;
  uint32_t id;
  std::string room;
  double last_seen;
  bool refused = false;
};

// What the in-kernel fan-out's maps hold, kept by the calls alone.
class RecordingMirror : public ClientTable::Mirror {
 public:
  struct Entry {
    uint32_t session_id;
    uint64_t room;
    bool refused;
  };
  static constexpr uint32_t kCap = 3;  // small, so rooms overflow it
  std::map<uint32_t, Entry> members;   // by slot
  std::map<uint64_t, std::pair<std::vector<uint32_t>, bool>> rooms;  // slots, more

  // Assigning to the slot makes a repeated report overwrite the earlier one, so a move or a
  // refusal replaces the entry instead of adding a second.
  void Member(const ClientTable::Client& c, uint32_t slot) override {
    members[slot] = {c.session_id, ClientTable::RoomKeyOf(c), c.refused};
  }
  void Gone(const ClientTable::Client& c, uint32_t slot) override {
    // A slot the mirror was never told of is accepted, but a known slot must still belong to the
    // client that is leaving. Otherwise the erase below would drop someone else's entry.
    EXPECT_EQ(members.count(slot) == 0 || members[slot].session_id == c.session_id, true);
    members.erase(slot);
  }
  uint32_t RoomCap() const override { return kCap; }
  void Room(uint64_t key, const uint32_t* slots, uint32_t n, bool more, bool) override {
    // An empty room has to vanish, not stay with an empty list: the model builds entries only for
    // rooms with members, and the maps are compared whole.
    if (n == 0) {
      rooms.erase(key);
    } else {
      rooms[key] = {std::vector<uint32_t>(slots, slots + n), more};
    }
  }
  void Cleared() override {
    members.clear();
    rooms.clear();
  }
};

std::vector<uint32_t> Ids(ClientTable& t) {
  std::vector<uint32_t> ids;
  t.ForEach([&](const ClientTable::Client& c) { ids.push_back(c.session_id); });
  return ids;
}

TEST(ClientTable, MatchesALinearScanUnderRandomOperations) {
  // The fixed seed replays the same sequence on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  ClientTable table;
  RecordingMirror mirror;
  table.SetMirror(&mirror);
  std::vector<ModelClient> model;
  const char* rooms[] = {"", "A", "B", "CD34", "LOBBY"};
  uint32_t next_id = 1;
  double now = 100.0;
  for (int step = 0; step < 20000; ++step) {
    // Forty addresses over 20000 steps make the same hosts return often, and put more than three
    // members in a room at a time.
    GhostAddr a = Host(static_cast<int>(rng() % 40));
    auto it = std::find_if(model.begin(), model.end(),
                           [&](const ModelClient& m) { return GhostAddrEqual(m.addr, a); });
    ClientTable::Client* c = table.Find(a);
    ASSERT_EQ(c == nullptr, it == model.end());
    // Of six equally likely values, two admit or move, one removes, one advances the clock, and
    // the remaining two sweep and compare.
    switch (rng() % 6) {
      case 0:
      case 1:  // admit, or move and touch
        if (c == nullptr) {
          c = &table.Add(a, next_id);
          model.push_back({a, next_id++, "", 0.0, false});
          // The push may reallocate the vector, and `it` was end() anyway, so it is pointed at the
          // new element before the room and time are written through it.
          it = model.end() - 1;
        }
        {
          std::string room = rooms[rng() % 5];
          table.SetRoom(*c, room.data(), static_cast<uint8_t>(room.size()));
          it->room = room;
          // Now and then a time from the past, as only tests send.
          double t = rng() % 50 == 0 ? now - 3.0 : now;
          table.Touch(*c, t);
          it->last_seen = t;
        }
        break;
      case 2:
        if (c != nullptr) {
          table.Remove(*c);
          model.erase(it);
        }
        break;
      case 3:
        now += (rng() % 100) * 0.01;
        if (c != nullptr && rng() % 3 == 0) {  // refused: out of the directory
          table.MarkRefused(*c);
          // Nothing but removal clears this flag in the model, so the table must keep a refusal
          // when the client later changes rooms.
          it->refused = true;
        }
        break;
      default: {  // sweep, then compare everything
        table.Expire(now, 8.0);
        // The comparison is strict, so a client silent for exactly 8.0 seconds stays. erase_if
        // keeps the survivors in admission order, which the next check relies on.
        std::erase_if(model, [&](const ModelClient& m) { return now - m.last_seen > 8.0; });
        std::vector<uint32_t> want;
        for (const auto& m : model) want.push_back(m.id);
        ASSERT_EQ(Ids(table), want);
        ASSERT_EQ(table.size(), model.size());
        for (const char* r : rooms) {
          std::vector<uint32_t> in_room, model_room;
          table.ForEachInRoom(r, static_cast<uint8_t>(std::strlen(r)),
                              [&](const ClientTable::Client& m) {
                                in_room.push_back(m.session_id);
                                return true;
                              });
          for (const auto& m : model) {
            // The empty code means no room, so asking the table for it must find nobody, even
            // while roomless clients exist.
            if (*r != '\0' && m.room == r) model_room.push_back(m.id);
          }
          ASSERT_EQ(in_room, model_room) << r;
          ASSERT_EQ(table.RoomInUse(r, static_cast<uint8_t>(std::strlen(r))),
                    !model_room.empty());
        }
        // The directory's rooms and counts: members not refused.
        std::map<std::string, uint32_t> listed, model_listed;
        table.ForEachListedRoom([&](const char* code, uint8_t len, uint32_t n,
                                    const ClientTable::Room&) {
          // A room whose members are all refused must not be reported at all: an entry with a
          // count of 0 would have no match in the model.
          listed[std::string(code, len)] = n;
          return true;
        });
        for (const auto& m : model) {
          if (!m.room.empty() && !m.refused) ++model_listed[m.room];
        }
        ASSERT_EQ(listed, model_listed);
        // The mirror: every member as the table has it (one never placed
        // or refused may be missing), and every room's first
        // members in table order.
        std::map<uint32_t, RecordingMirror::Entry> by_id;
        // Keying by session folds two slots held by one session into one entry, and the size check
        // then fails.
        for (const auto& [slot, e] : mirror.members) by_id[e.session_id] = e;
        ASSERT_EQ(by_id.size(), mirror.members.size()) << "a slot left behind";
        for (const auto& m : model) {
          auto e = by_id.find(m.id);
          if (e == by_id.end()) {
            ASSERT_TRUE(m.room.empty() && !m.refused) << m.id;
            continue;
          }
          char code[kGhostMaxRoomLen] = {};
          std::memcpy(code, m.room.data(), m.room.size());
          uint64_t key = 0;
          // The key is the first eight bytes of the zero-padded code: "CD34" gives 43 44 33 34 in
          // hex, then four zero bytes. A roomless member has key 0.
          if (!m.room.empty()) std::memcpy(&key, code, sizeof key);
          ASSERT_EQ(e->second.room, key) << m.id;
          ASSERT_EQ(e->second.refused, m.refused) << m.id;
        }
        std::map<uint64_t, std::pair<std::vector<uint32_t>, bool>> want_rooms;
        for (const auto& m : model) {
          if (m.room.empty()) continue;
          char code[kGhostMaxRoomLen] = {};
          std::memcpy(code, m.room.data(), m.room.size());
          uint64_t key;
          std::memcpy(&key, code, sizeof key);
          auto& r = want_rooms[key];
          // A fourth member only sets the flag: ids 2, 5, 9, 11 give the list 2, 5, 9 with more
          // true, while exactly three leave it false. Refused members count here, unlike in the
          // directory.
          if (r.first.size() == RecordingMirror::kCap) {
            r.second = true;
          } else {
            r.first.push_back(m.id);
          }
        }
        std::map<uint64_t, std::pair<std::vector<uint32_t>, bool>> got_rooms;
        for (const auto& [key, r] : mirror.rooms) {
          auto& g = got_rooms[key];
          g.second = r.second;
          // Slot numbers are the table's own choice, so they are turned into session ids before
          // comparing. at() throws if a room lists a slot that has no member.
          for (uint32_t slot : r.first) g.first.push_back(mirror.members.at(slot).session_id);
        }
        ASSERT_EQ(got_rooms, want_rooms);
      }
    }
  }
}

// What a member may do, for every state a member can be in: the one place
// the pose handler, the egress gate, the Hello and room-list builders, the
// table's counts and the kernel's flags ask.
TEST(MemberRights, FollowTheMembersStateAlone) {
  struct Case {
    const char* state;
    bool refused;
    bool sealed;
    bool connection;
    MemberRights want;
  };
  const Case cases[] = {
      {"admitted", false, false, false,
       {.send = true, .receive = true, .in_roster = true, .in_room_list = true, .kernel = true}},
      {"refused for its version", true, false, false,
       {.send = false, .receive = true, .in_roster = true, .in_room_list = false,
        .kernel = true}},
      {"a sealed session", false, true, false,
       {.send = true, .receive = true, .in_roster = true, .in_room_list = true, .kernel = false}},
      {"over a connection", false, false, true,
       {.send = true, .receive = true, .in_roster = true, .in_room_list = true, .kernel = false}},
  };
  for (const Case& c : cases) {
    ClientTable table;
    GhostAddr addr = Host(1);
    if (c.connection) addr = GhostAddrOfConnection(Transport::kWebSocket, 7, Host(1));
    ClientTable::Client& m = table.Add(addr, 1);
    // A pending seal is already enough to lose the kernel right, as the third case expects.
    if (c.sealed) m.sealed = ClientTable::kSealedPending;
    table.SetRoom(m, "AB12", 4);
    // Refusing after the room is set makes the table take back a listing it has already counted.
    if (c.refused) table.MarkRefused(m);
    EXPECT_EQ(RightsOf(m), c.want) << c.state;
    // The room list counts exactly the members the rights put in it.
    EXPECT_EQ(table.RoomListed("AB12", 4), c.want.in_room_list) << c.state;
  }
}

TEST(RoomCodeIndex, CodesRoundTripAndOnlyFourCharacterCodesCount) {
  struct Case {
    const char* code;
    uint8_t len;
    bool counted;
    // The code read as a base-36 number, 0-9 then A-Z as 10-35: AB12 is 480854. Lower case is not
    // folded.
    uint32_t idx;
  };
  const Case cases[] = {
      {"0000", 4, true, 0},       {"000Z", 4, true, 35},
      {"0010", 4, true, 36},      {"ZZZZ", 4, true, RoomCodeIndex::kCodes - 1},
      {"AB12", 4, true, ((10u * 36 + 11) * 36 + 1) * 36 + 2},
      {"ab12", 4, false, 0},      {"ABC", 3, false, 0},
      {"LOBBY", 5, false, 0},
  };
  for (const Case& c : cases) {
    uint32_t idx = 0;
    ASSERT_EQ(RoomCodeIndex::IndexOf(c.code, c.len, idx), c.counted) << c.code;
    if (!c.counted) continue;
    EXPECT_EQ(idx, c.idx) << c.code;
    char back[4];
    RoomCodeIndex::CodeOf(idx, back);
    EXPECT_EQ(std::string(back, 4), c.code);
  }
}

TEST(RoomCodeIndex, FindsTheLastFreeCodeFromAnywhere) {
  RoomCodeIndex index;
  const uint32_t last_free = 1234567;
  for (uint32_t i = 0; i < RoomCodeIndex::kCodes; ++i) {
    if (i != last_free) index.Set(i, true);
  }
  // The starts lie before the free code, on it, just past it and at the very end; the last two
  // succeed only if the search wraps round.
  for (uint32_t start : {0u, last_free, last_free + 1, RoomCodeIndex::kCodes - 1}) {
    uint32_t found = 0;
    ASSERT_TRUE(index.FindFree(start, found)) << start;
    EXPECT_EQ(found, last_free);
  }
  index.Set(last_free, true);
  uint32_t found = 0;
  EXPECT_FALSE(index.FindFree(99, found));
  index.Set(7, false);
  EXPECT_TRUE(index.FindFree(RoomCodeIndex::kCodes - 1, found));
  EXPECT_EQ(found, 7u);
  EXPECT_EQ(index.count(), RoomCodeIndex::kCodes - 1);
}

TEST(ClientTable, RoomsTrackWhichCodesAreTaken) {
  ClientTable t;
  t.Add(Host(0), 1);
  t.Add(Host(1), 2);  // may move the first: look clients up again
  t.SetRoom(*t.Find(Host(0)), "0000", 4);
  t.SetRoom(*t.Find(Host(1)), "0000", 4);
  char room[4];
  ASSERT_TRUE(t.FreeRoomCode(0, room));
  EXPECT_EQ(std::string(room, 4), "0001");
  // Host 1 still holds 0000, so one of two members leaving must not free the code, and the search
  // from 0 goes on to 0002.
  t.SetRoom(*t.Find(Host(0)), "0001", 4);  // both codes taken now
  ASSERT_TRUE(t.FreeRoomCode(0, room));
  EXPECT_EQ(std::string(room, 4), "0002");
  t.Remove(*t.Find(Host(1)));  // 0000 empties
  ASSERT_TRUE(t.FreeRoomCode(0, room));
  EXPECT_EQ(std::string(room, 4), "0000");
}

}  // namespace
}  // namespace korvid::native_ghost::testing
