// The indexed client table against the plain model it replaces: a vector in
// admission order, scanned linearly. Random operations, same answers.
#include <gtest/gtest.h>

#include <random>

#include "korvid_native_ghost_table.h"
#include "packets.h"

namespace korvid::native_ghost::testing {
namespace {

struct ModelClient {
  GhostAddr addr;
  uint32_t id;
  std::string room;
  double last_seen;
};

std::vector<uint32_t> Ids(ClientTable& t) {
  std::vector<uint32_t> ids;
  t.ForEach([&](const ClientTable::Client& c) { ids.push_back(c.session_id); });
  return ids;
}

TEST(ClientTable, MatchesALinearScanUnderRandomOperations) {
  std::mt19937 rng(7);
  ClientTable table;
  std::vector<ModelClient> model;
  const char* rooms[] = {"", "A", "B", "CD34", "LOBBY"};
  uint32_t next_id = 1;
  double now = 100.0;
  for (int step = 0; step < 20000; ++step) {
    GhostAddr a = Host(static_cast<int>(rng() % 40));
    auto it = std::find_if(model.begin(), model.end(),
                           [&](const ModelClient& m) { return GhostAddrEqual(m.addr, a); });
    ClientTable::Client* c = table.Find(a);
    ASSERT_EQ(c == nullptr, it == model.end());
    switch (rng() % 6) {
      case 0:
      case 1:  // admit, or move and touch
        if (c == nullptr) {
          c = &table.Add(a, next_id);
          model.push_back({a, next_id++, "", 0.0});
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
        break;
      default: {  // sweep, then compare everything
        table.Expire(now, 8.0);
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
            if (*r != '\0' && m.room == r) model_room.push_back(m.id);
          }
          ASSERT_EQ(in_room, model_room) << r;
          ASSERT_EQ(table.RoomInUse(r, static_cast<uint8_t>(std::strlen(r))),
                    !model_room.empty());
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvid::native_ghost::testing
