// SPDX-License-Identifier: MIT
// Pose fan-out and Leave. Runs with mu_ held; neither answers the sender.
#include <cstring>

#include "korvid_native_ghost_log.h"
#include "korvid_native_ghost_rights.h"
#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {

void Tarnwick::HandlePose(Client& me, const PacketBuf& p, double now) {
  if (!RightsOf(me).send) return;
  if (me.room_len == 0) {
    char lobby[kGhostMaxRoomLen];
    uint8_t len = 0;
    RoomSet(lobby, len, kGhostLobbyRoom);
    clients_.SetRoom(me, lobby, len);
  }
  clients_.Touch(me, now);

  // Only the bytes that go on the wire are copied; the stamped id is cut to
  // the payload's own length when that is shorter than four bytes.
  PacketBuf out;
  std::memcpy(&out, &p, PacketSize(p));
  out.h.magic = kGhostMagic;
  std::memcpy(out.payload, &me.session_id, sizeof me.session_id);

  clients_.ForEachInRoom(me.room, me.room_len, [&](Client& c) {
    if (&c != &me) {
      Emit(Outgoing::kPoseCopy, c.addr, &c, now, [&]() -> const PacketBuf& { return out; });
    }
    return true;
  });
}

void Tarnwick::HandleLeave(const Client& me, const GhostAddr& from) {
  clients_.Remove(me);
  if (verbose()) {
    StandaloneLog("I", "{} left", from);
  }
}

}  // namespace korvid::native_ghost
