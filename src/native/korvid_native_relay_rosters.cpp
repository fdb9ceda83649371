// SPDX-License-Identifier: MIT
#include "korvid_native_relay_rosters.h"

#include "korvid_native_ghost_rights.h"
#include "korvid_native_relay_egress.h"
#include "korvid_native_relay_replies.h"

namespace korvid::native_ghost {

void Rosters::Told(const ClientTable::Client& c) {
  told_ = &c;
  told_room_ = ClientTable::RoomKeyOf(c);
}

void Rosters::Changed(uint64_t room_key) {
  // The Hello noted by Told is stale once its room changes again, so that member gets the push
  // too.
  if (room_key == told_room_) told_ = nullptr;
  Room& r = rooms_[room_key];
  // The flag is true exactly while the key sits in dirty_, so a key is queued once.
  if (r.dirty) return;
  r.dirty = true;
  dirty_.push_back(room_key);
}

void Rosters::Flush(double now) {
  const ClientTable::Client* told = told_;
  // Cleared even when nothing is dirty, so the pointer, which is only compared, lasts one flush at
  // most.
  told_ = nullptr;
  if (dirty_.empty()) return;
  size_t kept = 0;
  for (uint64_t key : dirty_) {
    auto it = rooms_.find(key);
    bool members = false, listeners = false;
    table_.ForEachInRoomKey(key, [&](const ClientTable::Client& c) {
      members = true;
      listeners = RightsOf(c).rosters && &c != told;
      return !listeners;
    });
    if (!members) {  // the room is gone: nobody to tell, nothing to keep
      rooms_.erase(it);
      continue;
    }
    Room& r = it->second;
    if (!listeners) {  // nobody to tell: no budget spent
      r.dirty = false;
      continue;
    }
    if (!r.budget.Take(kPerRoom, now)) {
      // Held keys are packed to the front and stay dirty: with A, B, C queued and only B over
      // budget, B moves to slot 0 and the resize keeps just B.
      dirty_[kept++] = key;  // once the budget refills
      continue;
    }
    r.dirty = false;
    PacketBuf out;
    table_.ForEachInRoomKey(key, [&](ClientTable::Client& c) {
      if (RightsOf(c).rosters && &c != told) {
        egress_.Emit(Egress::Kind::kRoster, c.addr, &c, now, [&]() -> const PacketBuf& {
          // Built per recipient, as each roster leaves out its reader.
          BuildRoster(table_, c, out);
          return out;
        });
      }
      return true;
    });
  }
  dirty_.resize(kept);
}

}  // namespace korvid::native_ghost
