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

struct RelayConfig {
  uint32_t max_clients = 64;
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
