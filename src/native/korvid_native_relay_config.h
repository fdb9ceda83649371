// SPDX-License-Identifier: MIT
// What an operator decides about a relay, read by the policies: one record,
// owned by the core, changed by the host only while no datagram is handled.
#pragma once

#include <cstdint>
#include <memory>

#include "korvid_native_ghost_budget.h"
#include "korvid_native_ghost_clock.h"
#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_token.h"

namespace korvid::native_ghost {

// How much of the cap one place may hold: members from one IPv4 address or
// IPv6 /64, and from one IPv4 /24 or IPv6 /48 (0: no limit; kAuto: from
// the cap, room for a house or a café of players but not for a handful of
// addresses to fill the relay).
struct CapShares {
  static constexpr uint32_t kAuto = UINT32_MAX;
  uint32_t per_address = kAuto, per_network = kAuto;
  static uint32_t AutoPerAddress(uint32_t cap) { return cap / 16 > 16 ? cap / 16 : 16; }
  static uint32_t AutoPerNetwork(uint32_t cap) { return cap / 8 > 32 ? cap / 8 : 32; }
};

struct RelayConfig {
  uint32_t max_clients = 64;
  CapShares shares;
  uint32_t per_address() const {
    return shares.per_address == CapShares::kAuto ? CapShares::AutoPerAddress(max_clients)
                                                  : shares.per_address;
  }
  uint32_t per_network() const {
    return shares.per_network == CapShares::kAuto ? CapShares::AutoPerNetwork(max_clients)
                                                  : shares.per_network;
  }
  // A stranger is admitted only once it has shown that it receives at its
  // address; ids are random; a member's datagrams count only with its proof.
  bool verify_senders = false;
  // Only sealed sessions over datagrams: older forms are refused (reason 1).
  bool sealed_only = false;
  bool verbose = false;
  // Newcomers are refused ("draining"); members are served as usual.
  bool draining = false;
  char locked_room[kGhostMaxRoomLen] = {};
  uint8_t locked_room_len = 0;
  bool locked() const { return locked_room_len != 0; }
  // With keys, only holders of a valid token are admitted; nullptr: anyone.
  std::shared_ptr<const JoinKeys> join_keys;
  BudgetLimits budget;
  // Unix seconds, for token expiry.
  int64_t (*wall)() = &GhostWallSeconds;
};

}  // namespace korvid::native_ghost
