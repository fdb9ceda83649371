// SPDX-License-Identifier: MIT
// The relay's state as one process hands it to the next (a take-over, a
// restart through systemd's descriptor store): every datagram member with
// its id, proof, room, name, player, last activity, resumption secret and
// sealed session (keys, packet numbers, replay window), in table order; the
// session numbering, the cookie keys and the relay's instance. A versioned,
// checked byte string: a reader refuses what it cannot read whole, or what
// no relay could have written, with a reason an operator can act on, and
// the writer then keeps serving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korvid_native_ghost_cookie.h"
#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_seal.h"

namespace korvid::native_ghost {

struct SnapshotSession {
  uint64_t connection_id = 0;
  SessionKeys keys{};
  uint64_t send_pn = 1;
  uint64_t window_highest = 0;
  uint64_t window_bits[ReplayWindow::kWords] = {};
  bool confirmed = false;
  uint64_t nonce = 0;
  uint8_t ephemeral[kX25519Bytes] = {};
  uint8_t relay_ephemeral[kX25519Bytes] = {};
  uint8_t reset_token[kResetTokenBytes] = {};
};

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
  bool resumable = false;
  uint8_t resume_secret[kResumeSecretBytes] = {};
  bool sealed = false;
  SnapshotSession session;
};

struct Snapshot {
  // 2: this layout. Version 1 (before sealed sessions) is read too.
  static constexpr uint16_t kVersion = 2;
  double captured_at = 0;  // the writer's monotonic clock
  uint32_t next_session = 1;
  uint64_t instance = 0;  // 0: none handed over (version 1)
  CookieJar::Key cookie_current, cookie_previous;
  std::vector<SnapshotMember> members;
};

std::vector<uint8_t> SnapshotEncode(const Snapshot& s);

// Refused (false, with `why`): a wrong magic, an unknown version, a size
// that does not match, a wrong checksum; or a value no relay could have
// written at monotonic time `now`: a time that is not finite or lies ahead,
// a cookie key's epoch ahead of its time, session numbering at 0, a member
// with a bad address, room or name, id 0, an id, address or connection id
// twice, a sealed session's packet numbers out of range.
bool SnapshotDecode(const uint8_t* data, size_t n, double now, Snapshot& out, std::string& why);

}  // namespace korvid::native_ghost
