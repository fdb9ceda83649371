// SPDX-License-Identifier: MIT
#include "korvid_native_ghost_table.h"

#include <algorithm>

#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_rights.h"

namespace korvid::native_ghost {

ClientTable::Client* ClientTable::Find(const GhostAddr& a) {
  auto it = by_addr_.find(a);
  return it == by_addr_.end() ? nullptr : &slots_[static_cast<size_t>(it->second)];
}

// The address must not be in the table yet: emplace would leave the old by_addr_ entry in place
// while the new slot is still linked and counted. Growing slots_ may move every client, so Client
// pointers and references held across this call can dangle; slot numbers stay good.
ClientTable::Client& ClientTable::Add(const GhostAddr& a, uint32_t session_id) {
  int32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
    slots_[static_cast<size_t>(slot)] = Client{};
  } else {
    slot = static_cast<int32_t>(slots_.size());
    slots_.emplace_back();
  }
  Client& c = slots_[static_cast<size_t>(slot)];
  c.addr = a;
  c.session_id = session_id;
  // Never reused, not even after Clear, so it can serve as a unique key in a room's by_order.
  c.order = next_order_++;
  c.prev = tail_;
  if (tail_ != -1) {
    slots_[static_cast<size_t>(tail_)].next = slot;
  } else {
    head_ = slot;
  }
  tail_ = slot;
  // last_seen is still 0 here, so the client lands at the oldest end and is the first Expire looks
  // at until Touch or Hold moves it.
  LinkRecency(c);
  by_addr_.emplace(a, slot);
  by_id_[session_id] = slot;
  CountShares(a, +1);
  return c;
}

// The client stays whole until the last step, because the listener, the mirror and each index
// lookup still read its address, room, id and player. Afterwards the caller's reference shows a
// blank slot.
void ClientTable::Remove(const Client& cref) {
  int32_t slot = SlotOf(cref);
  Client& c = slots_[static_cast<size_t>(slot)];
  if (listener_ != nullptr) listener_->Removed(c);
  uint64_t room = RoomKeyOf(c);
  LeaveRoom(c);
  if (mirror_ != nullptr) {
    // Runs after LeaveRoom, so the list sent no longer holds this slot; if this was the last
    // member, the mirror gets n == 0 and no others, which means the room is gone.
    if (room != 0) MirrorRoom(room);
    mirror_->Gone(c, static_cast<uint32_t>(slot));
  }
  UnlinkRecency(c);
  (c.prev != -1 ? slots_[static_cast<size_t>(c.prev)].next : head_) = c.next;
  (c.next != -1 ? slots_[static_cast<size_t>(c.next)].prev : tail_) = c.prev;
  by_addr_.erase(c.addr);
  CountShares(c.addr, -1);
  auto id = by_id_.find(c.session_id);
  // Add lets a later client with the same id take over the entry, so it is erased only while it
  // still points at this slot.
  if (id != by_id_.end() && id->second == slot) by_id_.erase(id);
  auto player = by_player_.find(c.player);
  if (c.player != 0 && player != by_player_.end() && player->second == slot) {
    by_player_.erase(player);
  }
  c = Client{};
  free_.push_back(slot);
}

bool ClientTable::ShareKeysOf(const GhostAddr& a, ShareKey& address, ShareKey& network) {
  in6_addr ip;
  if (!GhostAddrIp6(a, ip)) return false;
  // Must be tested first: a mapped address has eight leading zero bytes, so as IPv6 all IPv4
  // members would count as one /64.
  if (IN6_IS_ADDR_V4MAPPED(&ip)) {
    uint32_t v4 = uint32_t{ip.s6_addr[12]} << 24 | uint32_t{ip.s6_addr[13]} << 16 |
                  uint32_t{ip.s6_addr[14]} << 8 | ip.s6_addr[15];
    address = {v4, 1};
    network = {v4 >> 8, 2};
    return true;
  }
  uint64_t hi = 0;
  for (int i = 0; i < 8; ++i) hi = hi << 8 | ip.s6_addr[i];
  // The first eight bytes are the /64, and dropping 16 more bits leaves the /48: 2001:db8:1:2::5
  // gives 0x20010db800010002 and 0x20010db80001.
  address = {hi, 3};
  network = {hi >> 16, 4};
  return true;
}

void ClientTable::CountShares(const GhostAddr& a, int delta) {
  ShareKey keys[2];
  if (!ShareKeysOf(a, keys[0], keys[1])) return;
  for (const ShareKey& key : keys) {
    if (delta > 0) {
      // A key is created at its first member and erased when its count returns to 0, so shares_
      // holds only prefixes with members. Each +1 needs a later -1 with the same address.
      ++shares_[key];
    } else if (auto it = shares_.find(key); it != shares_.end() && --it->second == 0) {
      shares_.erase(it);
    }
  }
}

ClientTable::Shares ClientTable::SharesOf(const GhostAddr& a, const Client* besides) const {
  Shares out;
  ShareKey address, network, own_address, own_network;
  if (!ShareKeysOf(a, address, network)) return out;
  if (auto it = shares_.find(address); it != shares_.end()) out.address = it->second;
  if (auto it = shares_.find(network); it != shares_.end()) out.network = it->second;
  if (besides != nullptr && ShareKeysOf(besides->addr, own_address, own_network)) {
    // Taken off only where the two addresses share that prefix: a member moving within one /24 but
    // to another address lowers network and leaves address alone.
    if (own_address == address && out.address != 0) --out.address;
    if (own_network == network && out.network != 0) --out.network;
  }
  return out;
}

void ClientTable::Remirror() {
  if (mirror_ == nullptr) return;
  // Members go first, so every slot a room then lists is already known to the mirror.
  for (int32_t s = head_; s != -1; s = slots_[static_cast<size_t>(s)].next) {
    mirror_->Member(slots_[static_cast<size_t>(s)], static_cast<uint32_t>(s));
  }
  for (const auto& room : rooms_) MirrorRoom(room.first);
}

// Slot, table order, room and recency all stay; only the address index, the shares and the mirror
// change.
bool ClientTable::Rebind(Client& c, const GhostAddr& a) {
  if (GhostAddrEqual(c.addr, a)) return true;
  if (by_addr_.count(a) != 0) return false;
  int32_t slot = SlotOf(c);
  // The mirror and both removals below need the old address, so they come before c.addr is
  // overwritten.
  if (mirror_ != nullptr) mirror_->Gone(c, static_cast<uint32_t>(slot));
  by_addr_.erase(c.addr);
  CountShares(c.addr, -1);
  c.addr = a;
  by_addr_.emplace(a, slot);
  CountShares(a, +1);
  if (mirror_ != nullptr) {
    mirror_->Member(c, static_cast<uint32_t>(slot));
    if (c.room_len != 0) MirrorRoom(RoomKeyOf(c));
  }
  return true;
}

void ClientTable::Clear() {
  if (listener_ != nullptr) {
    // The listener is told while the slots still exist; it may read each client in full.
    for (int32_t s = head_; s != -1; s = slots_[static_cast<size_t>(s)].next) {
      listener_->Removed(slots_[static_cast<size_t>(s)]);
    }
  }
  slots_.clear();
  free_.clear();
  by_addr_.clear();
  shares_.clear();
  rooms_.clear();
  listed_head_ = listed_tail_ = nullptr;
  codes_.reset();
  four_char_rooms_ = 0;
  by_id_.clear();
  by_player_.clear();
  if (mirror_ != nullptr) mirror_->Cleared();
  head_ = tail_ = oldest_ = newest_ = -1;
}

bool ClientTable::Listed(const Client& c) { return RightsOf(c).in_room_list; }

// Leaves c.room and c.room_len as they were: PlaceInRoom overwrites them and Remove blanks the
// slot.
void ClientTable::LeaveRoom(Client& c) {
  if (c.room_len == 0) return;
  auto it = rooms_.find(RoomKey(c.room, c.room_len));
  if (it == rooms_.end()) return;
  if (roster_watch_ != nullptr) roster_watch_->Changed(it->first);
  Room& r = it->second;
  (c.room_prev != -1 ? slots_[static_cast<size_t>(c.room_prev)].room_next : r.head) =
      c.room_next;
  (c.room_next != -1 ? slots_[static_cast<size_t>(c.room_next)].room_prev : r.tail) =
      c.room_prev;
  c.room_prev = c.room_next = -1;
  r.by_order.erase(c.order);
  // Must come before the erase below: when the last listed member goes, this unlinks the room from
  // the directory list, which points straight at the map's element.
  if (Listed(c)) CountListed(r, -1);
  if (!RightsOf(c).kernel) --r.relay_only;
  if (r.by_order.empty()) {
    rooms_.erase(it);
    CodeInUse(c.room, c.room_len, false);
  }
}

// The room's first RoomCap() members the kernel may reach, in table order:
// bounded, so a move in a big room costs no more than one in a room of that
// size. The others are counted as a whole (`Room::relay_only`).
void ClientTable::MirrorRoom(uint64_t key) {
  uint32_t slots[256];
  uint32_t cap = std::min<uint32_t>(mirror_->RoomCap(), 256);
  uint32_t n = 0;
  bool more = false, others = false;
  auto it = rooms_.find(key);
  if (it != rooms_.end()) {
    others = it->second.relay_only != 0;
    for (int32_t s = it->second.head; s != -1; s = slots_[static_cast<size_t>(s)].room_next) {
      if (!RightsOf(slots_[static_cast<size_t>(s)]).kernel) continue;
      // Checked only once another reachable member turns up, so a room with exactly `cap` of them
      // reports more == false.
      if (n == cap) {
        more = true;
        break;
      }
      slots[n++] = static_cast<uint32_t>(s);
    }
  }
  mirror_->Room(key, slots, n, more, others);
}

// A `len` of 0 takes the client out of its room. `len` must not exceed kGhostMaxRoomLen, as
// PlaceInRoom copies that many bytes into a buffer of that size.
void ClientTable::SetRoom(Client& c, const char* room, uint8_t len) {
  if (RoomEquals(c.room, c.room_len, room, len)) return;
  // Taken before PlaceInRoom overwrites the code, since the room left behind must be mirrored too.
  uint64_t old = RoomKeyOf(c);
  PlaceInRoom(c, room, len);
  if (mirror_ != nullptr) {
    if (old != 0) MirrorRoom(old);
    if (len != 0) MirrorRoom(RoomKeyOf(c));
    mirror_->Member(c, static_cast<uint32_t>(SlotOf(c)));
  }
}

void ClientTable::SetName(Client& c, const char* name, uint8_t len) {
  if (len > kGhostMaxNameLen) len = kGhostMaxNameLen;
  if (len == c.name_len && std::memcmp(c.name, name, len) == 0) return;
  // Clears the tail, so a shorter name leaves no bytes of the longer one behind it.
  std::memset(c.name, 0, sizeof c.name);
  std::memcpy(c.name, name, len);
  c.name_len = len;
  if (roster_watch_ != nullptr && c.room_len != 0) roster_watch_->Changed(RoomKeyOf(c));
}

// O(log room): the ordered index finds the member to insert before.
void ClientTable::PlaceInRoom(Client& c, const char* room, uint8_t len) {
  LeaveRoom(c);
  // Copying through a zeroed buffer pads the code and lets `room` point into c.room itself.
  char code[kGhostMaxRoomLen] = {};
  std::memcpy(code, room, len);
  std::memcpy(c.room, code, sizeof code);
  c.room_len = len;
  if (len == 0) return;
  auto [it, fresh] = rooms_.try_emplace(RoomKey(code, len));
  Room& r = it->second;
  if (fresh) {
    r.key = it->first;
    CodeInUse(code, len, true);
  }
  if (roster_watch_ != nullptr) roster_watch_->Changed(r.key);
  if (Listed(c)) CountListed(r, +1);
  if (!RightsOf(c).kernel) ++r.relay_only;
  int32_t slot = SlotOf(c);
  // The newest client goes at the end, where the hint makes it cheap; an older one finds its place
  // by order. If orders 3 and 9 are present and 5 joins, `after` is 9 and 5 is linked between
  // them.
  auto at = r.by_order.emplace_hint(r.by_order.end(), c.order, slot);
  auto after = std::next(at);
  int32_t next = after == r.by_order.end() ? -1 : after->second;
  c.room_next = next;
  c.room_prev = next != -1 ? slots_[static_cast<size_t>(next)].room_prev : r.tail;
  (c.room_prev != -1 ? slots_[static_cast<size_t>(c.room_prev)].room_next : r.head) = slot;
  (next != -1 ? slots_[static_cast<size_t>(next)].room_prev : r.tail) = slot;
}

void ClientTable::CodeInUse(const char* code, uint8_t len, bool used) {
  uint32_t idx;
  if (!RoomCodeIndex::IndexOf(code, len, idx)) return;
  // Adding ~0u subtracts one by unsigned wraparound: 5 becomes 4.
  four_char_rooms_ += used ? 1u : ~0u;
  if (codes_) {
    codes_->Set(idx, used);
  } else if (four_char_rooms_ >= kIndexFrom) {
    codes_ = std::make_unique<RoomCodeIndex>();  // once: kIndexFrom rooms to add
    // PlaceInRoom has already added the new room to rooms_, so this scan also marks the code that
    // triggered it.
    for (const auto& kv : rooms_) {
      char c[kGhostMaxRoomLen];
      std::memcpy(c, &kv.first, sizeof c);
      if (RoomCodeIndex::IndexOf(c, 4, idx) && c[4] == 0) codes_->Set(idx, true);
    }
  }
}

bool ClientTable::FreeRoomCode(uint32_t start, char* room) const {
  uint32_t idx;
  if (codes_) {
    if (!codes_->FindFree(start, idx)) return false;
    RoomCodeIndex::CodeOf(idx, room);
    return true;
  }
  // Fewer than kIndexFrom codes taken: one of the next kIndexFrom is free.
  for (uint32_t i = 0; i <= four_char_rooms_; ++i) {
    RoomCodeIndex::CodeOf((start + i) % RoomCodeIndex::kCodes, room);
    if (!RoomInUse(room, 4)) return true;
  }
  return false;
}

bool ClientTable::RoomInUse(const char* room, uint8_t len) const {
  return len != 0 && rooms_.count(RoomKey(room, len)) != 0;
}

void ClientTable::Touch(Client& c, double now) {
  c.proven_at = now;
  Hold(c, now);
}

void ClientTable::Hold(Client& c, double now) {
  // With nothing newer, a later time cannot break the order, so the links can stay. A time that
  // went back must be relinked.
  if (c.newer == -1 && now >= c.last_seen) {  // already the newest
    c.last_seen = now;
    return;
  }
  UnlinkRecency(c);
  c.last_seen = now;
  LinkRecency(c);
}

void ClientTable::UnlinkRecency(Client& c) {
  (c.older != -1 ? slots_[static_cast<size_t>(c.older)].newer : oldest_) = c.newer;
  (c.newer != -1 ? slots_[static_cast<size_t>(c.newer)].older : newest_) = c.older;
  c.older = c.newer = -1;
}

// Packet times only grow on a running relay, so a touch appends and an
// admission (never seen: time 0) prepends; a time that went back (tests,
// fuzzers) walks back to its place.
void ClientTable::LinkRecency(Client& c) {
  int32_t slot = SlotOf(c);
  if (oldest_ != -1 && slots_[static_cast<size_t>(oldest_)].last_seen >= c.last_seen) {
    c.newer = oldest_;
    slots_[static_cast<size_t>(oldest_)].older = slot;
    oldest_ = slot;
    return;
  }
  // With times 10, 20, 30 and a new 25, the walk passes 30 and stops at 20. It reaches -1 only
  // when the list is empty, as the test above took every time at or before the oldest.
  int32_t after = newest_;
  while (after != -1 && slots_[static_cast<size_t>(after)].last_seen > c.last_seen) {
    after = slots_[static_cast<size_t>(after)].older;
  }
  c.older = after;
  c.newer = after != -1 ? slots_[static_cast<size_t>(after)].newer : oldest_;
  (after != -1 ? slots_[static_cast<size_t>(after)].newer : oldest_) = slot;
  (c.newer != -1 ? slots_[static_cast<size_t>(c.newer)].older : newest_) = slot;
}

// Reads the rights on both sides of `change` and applies the difference. LeaveRoom subtracts by
// the rights a member has then, so a field RightsOf reads, changed elsewhere while in a room,
// would leave listed or relay_only wrong.
template <typename F>
void ClientTable::Restate(Client& c, F&& change) {
  MemberRights before = RightsOf(c);
  change();
  MemberRights after = RightsOf(c);
  if (before == after) return;
  Room* r = nullptr;
  if (c.room_len != 0) {
    auto it = rooms_.find(RoomKey(c.room, c.room_len));
    if (it != rooms_.end()) r = &it->second;
  }
  if (r != nullptr && before.in_room_list != after.in_room_list) {
    CountListed(*r, after.in_room_list ? +1 : -1);
  }
  if (r != nullptr && before.kernel != after.kernel) {
    r->relay_only = after.kernel ? r->relay_only - 1 : r->relay_only + 1;
  }
  if (mirror_ == nullptr) return;
  // The room's slot list depends only on the kernel right, so other changes send just the member.
  if (r != nullptr && before.kernel != after.kernel) MirrorRoom(r->key);
  mirror_->Member(c, static_cast<uint32_t>(SlotOf(c)));
}

void ClientTable::SetHearsRosters(Client& c, bool on) {
  if (c.hears_rosters != on) Restate(c, [&] { c.hears_rosters = on; });
}
void ClientTable::MarkRefused(Client& c) {
  Restate(c, [&] { c.refused = true; });
}
void ClientTable::SetSuspect(Client& c, bool on) {
  Restate(c, [&] { c.suspect = on; });
}
void ClientTable::SetHeld(Client& c, bool on) {
  Restate(c, [&] { c.held = on; });
}

// A room joins the directory's list when its first listable member comes
// and leaves it with its last (rooms live in an unordered_map, whose
// elements never move).
void ClientTable::CountListed(Room& r, int delta) {
  bool was = r.listed != 0;
  r.listed = static_cast<uint32_t>(static_cast<int64_t>(r.listed) + delta);
  bool is = r.listed != 0;
  // Only crossing zero relinks: 0 to 1 appends the room, 1 to 2 stops here, 1 to 0 unlinks it. A
  // room that comes back joins at the end.
  if (was == is) return;
  if (is) {
    r.prev_listed = listed_tail_;
    r.next_listed = nullptr;
    (listed_tail_ != nullptr ? listed_tail_->next_listed : listed_head_) = &r;
    listed_tail_ = &r;
  } else {
    (r.prev_listed != nullptr ? r.prev_listed->next_listed : listed_head_) = r.next_listed;
    (r.next_listed != nullptr ? r.next_listed->prev_listed : listed_tail_) = r.prev_listed;
    r.prev_listed = r.next_listed = nullptr;
  }
}

}  // namespace korvid::native_ghost
