// SPDX-License-Identifier: MIT
// Rosters pushed: when a room's roster changes, its members that read
// pushed rosters are sent the new one at once (a Roster record, through
// the egress gate), so a newcomer is named before its first pose arrives.
// A room's changes within one datagram go out as one push, and a room
// pushes at most 10 times a second (20 at once): a member that keeps
// renaming itself or a crowd that comes and goes costs the room bounded
// bytes; what the budget holds back goes out once it refills.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "korvid_native_ghost_budget.h"
#include "korvid_native_ghost_table.h"

namespace korvid::native_ghost {

class Egress;

class Rosters : public ClientTable::RosterWatch {
 public:
  static constexpr BucketLimit kPerRoom{10, 20};

  Rosters(ClientTable& table, Egress& egress) : table_(table), egress_(egress) {}
  void Changed(uint64_t room_key) override;
  // `c` was just sent a Hello with its room as it stands: the next push
  // skips it, unless its room changes again first.
  void Told(const ClientTable::Client& c);
  // Pushes what changed since the last call and the budget allows now.
  void Flush(double now);
  size_t pending() const { return dirty_.size(); }

 private:
  struct Room {
    TokenBucket budget;
    bool dirty = false;
  };
  ClientTable& table_;
  Egress& egress_;
  std::unordered_map<uint64_t, Room> rooms_;
  std::vector<uint64_t> dirty_;
  const ClientTable::Client* told_ = nullptr;
  uint64_t told_room_ = 0;
};

}  // namespace korvid::native_ghost
