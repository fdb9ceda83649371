// SPDX-License-Identifier: MIT
// The relay's client table. Table order is admission order, and rosters,
// the directory and removal all follow it; beside it sit the indexes that
// make each datagram cost what its work costs, not what the table's size
// costs: address -> client, room -> members (a list in table order, with an
// ordered index so joining, leaving and moving cost O(log room)), the
// four-character codes in use, and a list of clients ordered by last
// activity, so expiry looks only at the oldest.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "korvid_native_ghost_budget.h"
#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_room_codes.h"

namespace korvid::native_ghost {

class ClientTable {
 public:
  struct Client {
    GhostAddr addr;
    uint32_t session_id = 0;
    char room[kGhostMaxRoomLen] = {};  // change through SetRoom
    uint8_t room_len = 0;
    char name[kGhostMaxNameLen] = {};  // change through SetName
    uint8_t name_len = 0;
    bool refused = false;    // change through MarkRefused
    double last_seen = 0.0;  // change through Touch
    // The secret only this address was told (in its Hello's trailer); on a
    // verifying relay every datagram that speaks for the member carries it.
    uint32_t proof = 0;
    uint64_t player = 0;  // the join token's player id (change through SetPlayer)
    // A sealed session's handle (kSealedPending from its admission until the
    // session has one); 0: a plain member, known by its address. Set before
    // the member is placed in a room, and never changed to or from 0.
    uint32_t sealed = 0;
    // What takes the session back (a browser's new connection, a sealed
    // client's new handshake); only for members that asked to be resumable.
    bool resumable = false;
    uint8_t resume_secret[kResumeSecretBytes] = {};
    // Its requests' nonce, and whether its client reads pushed rosters (it
    // spoke a form that came with them: sealed, or resumable).
    uint64_t nonce = 0;
    bool hears_rosters = false;  // change through SetHearsRosters
    // A member's own budgets: Hellos it is sent (on a verifying relay,
    // where the address is proven), and proofs from its address checked
    // and found wrong, past which nothing from there is checked until it
    // refills (Verification).
    TokenBucket hellos;
    TokenBucket wrong_proofs;
    double proven_at = 0.0;   // its last datagram that showed it was its own (Touch)
    double last_wrong = 0.0;  // the last wrong proof, or datagram dropped unchecked
    bool flooded = false;     // dropped unchecked since it last proved itself
    // Change through SetSuspect and SetHeld (RightsOf reads them): wrong proofs came
    // lately (the kernel fan-out does not check its proofs), and it has
    // shown nothing for longer than the expiry while flooded (kept, but
    // sent nothing).
    bool suspect = false;
    bool held = false;

    // Bookkeeping for the indexes.
    uint64_t order = 0;  // admission sequence: table order
    int32_t prev = -1, next = -1;
    int32_t older = -1, newer = -1;
    int32_t room_prev = -1, room_next = -1;  // room members, in table order
  };

  static constexpr uint32_t kSealedPending = 0xFFFFFFFFu;

  // Told of every change a copy of the table elsewhere (the in-kernel
  // fan-out's maps) must follow, as it happens; none by default. Slots are
  // stable while a client is in the table.
  class Mirror {
   public:
    virtual ~Mirror() = default;
    // Its room or refusal changed (its room is set last).
    virtual void Member(const Client& c, uint32_t slot) = 0;
    virtual void Gone(const Client& c, uint32_t slot) = 0;
    // The first `n` datagram members of room `key` in table order, whether
    // it has more than `cap` of them, and whether it has members on another
    // transport too; n == 0 and no others: the room is gone.
    virtual uint32_t RoomCap() const = 0;
    virtual void Room(uint64_t key, const uint32_t* slots, uint32_t n, bool more,
                      bool others) = 0;
    virtual void Cleared() = 0;
  };
  void SetMirror(Mirror* m) { mirror_ = m; }
  // Told of every member removed, just before it goes (whatever the cause:
  // a Leave, expiry, a seat taken, a connection closed, Clear); none by
  // default. For what another object keeps per member.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void Removed(const Client& c) = 0;
  };
  void SetListener(Listener* l) { listener_ = l; }
  // Told of every room whose roster changed: a member came or went (a
  // join, a move, a leave, an expiry) or was renamed. Not told of Clear.
  class RosterWatch {
   public:
    virtual ~RosterWatch() = default;
    virtual void Changed(uint64_t room_key) = 0;
  };
  void SetRosterWatch(RosterWatch* w) { roster_watch_ = w; }
  // Tells the mirror the whole table, for one set after the table filled
  // (a relay that took over another's state).
  void Remirror();
  // 0 for a client in no room.
  static uint64_t RoomKeyOf(const Client& c) {
    return c.room_len == 0 ? 0 : RoomKey(c.room, c.room_len);
  }

  size_t size() const { return by_addr_.size(); }
  size_t room_count() const { return rooms_.size(); }

  // Members from an address's own address (an IPv4 address or an IPv6 /64)
  // and from its network (an IPv4 /24 or an IPv6 /48), datagram and
  // connection members alike: what admission's shares of the cap count.
  struct Shares {
    uint32_t address = 0, network = 0;
  };
  // `besides`: a member not to count (one that would move to `a`).
  Shares SharesOf(const GhostAddr& a, const Client* besides = nullptr) const;

  Client* Find(const GhostAddr& a);
  // Appends a fresh client (no room, never seen) at the end of table order.
  Client& Add(const GhostAddr& a, uint32_t session_id);
  void Remove(const Client& c);
  void Clear();
  // The member is now reached at `a` (a session that moved, or was taken
  // back over a new connection). False, with nothing changed, when another
  // member holds `a`.
  bool Rebind(Client& c, const GhostAddr& a);
  Client* FindSession(uint32_t id) {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &slots_[static_cast<size_t>(it->second)];
  }

  void SetRoom(Client& c, const char* room, uint8_t len);
  // Takes `len` bytes (at most kGhostMaxNameLen) of `name`.
  void SetName(Client& c, const char* name, uint8_t len);
  // It showed it is the member's own at `now`: expiry counts from here.
  void Touch(Client& c, double now);
  // Kept from expiry without having shown anything (a flooded member,
  // held); proven_at stays.
  void Hold(Client& c, double now);
  bool RoomInUse(const char* room, uint8_t len) const;
  // In use by a member the room directory counts (RightsOf).
  bool RoomListed(const char* room, uint8_t len) const {
    auto it = rooms_.find(RoomKey(room, len));
    return len != 0 && it != rooms_.end() && it->second.listed != 0;
  }
  bool HasSession(uint32_t id) const { return by_id_.count(id) != 0; }
  // A four-character code no room uses, looking from `start`; false when
  // every one is taken.
  bool FreeRoomCode(uint32_t start, char* room) const;

  // One seat per player id: the client holding `player`, or nullptr.
  Client* FindPlayer(uint64_t player) {
    auto it = by_player_.find(player);
    return it == by_player_.end() ? nullptr : &slots_[static_cast<size_t>(it->second)];
  }
  void SetPlayer(Client& c, uint64_t player) {
    if (c.player != 0) by_player_.erase(c.player);
    c.player = player;
    if (player != 0) by_player_[player] = SlotOf(c);
  }
  // What RightsOf reads of a member changes only here, so the room's
  // counts and the mirror follow.
  void MarkRefused(Client& c);
  void SetSuspect(Client& c, bool on);
  void SetHeld(Client& c, bool on);
  void SetHearsRosters(Client& c, bool on);

  // The room directory without a walk of the table: rooms with at least
  // one member that is not refused, in the order they became so, each with
  // that member count. f(code, len, count, room) returns false to stop.
  struct Room;
  template <typename F>
  void ForEachListedRoom(F&& f) const {
    for (const Room* r = listed_head_; r != nullptr; r = r->next_listed) {
      char code[kGhostMaxRoomLen];
      std::memcpy(code, &r->key, sizeof code);
      uint8_t len = 0;
      while (len < kGhostMaxRoomLen && code[len] != 0) ++len;
      if (!f(code, len, r->listed, *r)) return;
    }
  }
  // Members of `r` in table order; f returns false to stop.
  template <typename F>
  void ForEachMemberOf(const Room& r, F&& f) const {
    for (int32_t s = r.head; s != -1;) {
      const Client& c = slots_[static_cast<size_t>(s)];
      s = c.room_next;
      if (!f(c)) return;
    }
  }

  // Removes every client whose last activity is more than `limit` seconds
  // before `now`, showing each to `gone` first; does nothing else when
  // nobody is due.
  template <typename F>
  void Expire(double now, double limit, F&& gone) {
    while (oldest_ != -1 && now - slots_[static_cast<size_t>(oldest_)].last_seen > limit) {
      Client& c = slots_[static_cast<size_t>(oldest_)];
      gone(c);
      Remove(c);
    }
  }
  void Expire(double now, double limit) {
    Expire(now, limit, [](const Client&) {});
  }

  // Members of one room, in table order.
  template <typename F>
  void ForEachInRoom(const char* room, uint8_t len, F&& f) {
    ForEachInRoomKey(RoomKey(room, len), f);
  }
  template <typename F>
  void ForEachInRoomKey(uint64_t key, F&& f) {
    auto it = rooms_.find(key);
    if (it == rooms_.end()) return;
    for (int32_t s = it->second.head; s != -1;) {
      Client& c = slots_[static_cast<size_t>(s)];
      s = c.room_next;
      if (!f(c)) return;
    }
  }

  // Every client, in table order.
  template <typename F>
  void ForEach(F&& f) const {
    for (int32_t s = head_; s != -1; s = slots_[static_cast<size_t>(s)].next) {
      f(slots_[static_cast<size_t>(s)]);
    }
  }

 private:
  static bool Listed(const Client& c);

  struct AddrHash {
    size_t operator()(const GhostAddr& a) const {
      // FNV-1a over the bytes that equality compares.
      uint64_t h = 1469598103934665603ull ^ a.len;
      const auto* b = reinterpret_cast<const uint8_t*>(&a.ss);
      for (socklen_t i = 0; i < a.len; ++i) h = (h ^ b[i]) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  struct AddrEq {
    bool operator()(const GhostAddr& a, const GhostAddr& b) const {
      return GhostAddrEqual(a, b);
    }
  };

  // Codes are at most 8 bytes and never contain a zero byte, so the padded
  // bytes identify the room.
  static uint64_t RoomKey(const char* room, uint8_t len) {
    uint64_t k = 0;
    std::memcpy(&k, room, len <= kGhostMaxRoomLen ? len : kGhostMaxRoomLen);
    return k;
  }
  int32_t SlotOf(const Client& c) const {
    return static_cast<int32_t>(&c - slots_.data());
  }
  template <typename F>
  void Restate(Client& c, F&& change);
  void LeaveRoom(Client& c);
  void PlaceInRoom(Client& c, const char* room, uint8_t len);
  void MirrorRoom(uint64_t key);
  void UnlinkRecency(Client& c);
  void LinkRecency(Client& c);

  std::vector<Client> slots_;
  std::vector<int32_t> free_;
  std::unordered_map<GhostAddr, int32_t, AddrHash, AddrEq> by_addr_;
  // A prefix of one of SharesOf's scopes: its bits and which scope.
  struct ShareKey {
    uint64_t bits = 0;
    uint8_t scope = 0;  // 1, 2: IPv4 address, /24; 3, 4: IPv6 /64, /48
    bool operator==(const ShareKey&) const = default;
  };
  struct ShareKeyHash {
    size_t operator()(const ShareKey& k) const {
      return std::hash<uint64_t>()(k.bits * 0x9E3779B97F4A7C15ull ^ k.scope);
    }
  };
  static bool ShareKeysOf(const GhostAddr& a, ShareKey& address, ShareKey& network);
  void CountShares(const GhostAddr& a, int delta);
  std::unordered_map<ShareKey, uint32_t, ShareKeyHash> shares_;
  void CountListed(Room& r, int delta);

  Room* listed_head_ = nullptr;
  Room* listed_tail_ = nullptr;

 public:
  struct Room {
    int32_t head = -1, tail = -1;
    std::map<uint64_t, int32_t> by_order;  // admission sequence -> slot
    uint64_t key = 0;
    uint32_t listed = 0;  // members the room list counts
    uint32_t relay_only = 0;  // members the kernel fan-out cannot reach (RightsOf)
    Room* prev_listed = nullptr;
    Room* next_listed = nullptr;
  };

 private:
  std::unordered_map<uint64_t, Room> rooms_;
  // Built once this many four-character rooms exist (below it, probing
  // codes one by one is as cheap), and kept up to date from then on.
  static constexpr uint32_t kIndexFrom = 1024;
  void CodeInUse(const char* code, uint8_t len, bool used);
  uint32_t four_char_rooms_ = 0;
  std::unique_ptr<RoomCodeIndex> codes_;
  std::unordered_map<uint32_t, int32_t> by_id_;
  std::unordered_map<uint64_t, int32_t> by_player_;
  int32_t head_ = -1, tail_ = -1;      // table order
  int32_t oldest_ = -1, newest_ = -1;  // by last_seen
  uint64_t next_order_ = 0;
  Mirror* mirror_ = nullptr;
  Listener* listener_ = nullptr;
  RosterWatch* roster_watch_ = nullptr;
};

}  // namespace korvid::native_ghost
