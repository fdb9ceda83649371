// SPDX-License-Identifier: MIT
// What a member's Join, Ping, Pose, PoseChunk, Leave and List do once the
// core has found the member and the policies have let the datagram in,
// whatever transport or form it came by.
#pragma once

#include <cstdint>

#include "korvid_native_ghost_metrics.h"
#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_table.h"
#include "korvid_native_relay_admission.h"
#include "korvid_native_relay_config.h"
#include "korvid_native_relay_egress.h"
#include "korvid_native_relay_rosters.h"
#include "korvid_native_relay_warnings.h"

namespace korvid::native_ghost {

struct Handlers {
  const RelayConfig& config;
  RelayMetrics& metrics;
  ClientTable& table;
  Egress& egress;
  Admission& admission;
  Warnings& warnings;
  uint64_t instance;  // this relay's, told to resumable sessions
  Rosters* rosters = nullptr;  // told who has just had its roster in a Hello

  // Version check, room, name, then the Hello (a refusal for another
  // version, which mutes the member).
  void Join(ClientTable::Client& me, const Request& r, const GhostAddr& from, double now);
  // To every other member of the room; with `relay_only`, only to those
  // the kernel fan-out cannot reach (it has copied it to the rest).
  void Pose(ClientTable::Client& me, const PacketBuf& p, double now, bool relay_only = false);
  void Leave(const ClientTable::Client& me, const GhostAddr& from);
  // Rooms, with the List's nonce after the record when it sent one.
  void List(const GhostAddr& from, ClientTable::Client* member, const PacketBuf& p, double now);
};

// A four-character code no room uses, drawn from the packet time and the
// session id (eight characters once every four-character one is taken).
void AssignRandomRoom(ClientTable& table, ClientTable::Client& me, double now);

}  // namespace korvid::native_ghost
