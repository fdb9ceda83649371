// SPDX-License-Identifier: MIT
// The relay's state as one process hands it to the next (a take-over or a
// restart through systemd's descriptor store): every datagram member with
// its id, proof, room, name, player and last activity, in table order, the
// session numbering and the cookie keys. A versioned, checked byte string:
// a reader refuses what it cannot read whole, with a reason an operator
// can act on, and the writer then keeps serving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korvid_native_ghost_cookie.h"
#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_proto.h"

namespace korvid::native_ghost {

struct SnapshotMember {
  GhostAddr addr;  // an IPv4 or IPv6 address; connections are not handed over
  uint32_t session_id = 0;
  char room[kGhostMaxRoomLen] = {};
  uint8_t room_len = 0;
  char name[kGhostMaxNameLen] = {};
  uint8_t name_len = 0;
  bool refused = false;
  double last_seen = 0;  // the monotonic clock, which every process on the host shares
  uint32_t proof = 0;
  uint64_t player = 0;
};

struct Snapshot {
  // 1: this layout. A later relay that changes it reads version 1 too, or
  // refuses it by name.
  static constexpr uint16_t kVersion = 1;
  double captured_at = 0;  // the writer's monotonic clock
  uint32_t next_session = 1;
  CookieJar::Key cookie_current, cookie_previous;
  std::vector<SnapshotMember> members;
};

std::vector<uint8_t> SnapshotEncode(const Snapshot& s);

// Refused (false, with `why`): a wrong magic, another version, a size that
// does not match, a wrong checksum, more members than `max_members`, or a
// member no relay could have had (a bad address, room or name, id 0, an id
// or address twice).
bool SnapshotDecode(const uint8_t* data, size_t n, size_t max_members, Snapshot& out,
                    std::string& why);

}  // namespace korvid::native_ghost
