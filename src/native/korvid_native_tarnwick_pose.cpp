// SPDX-License-Identifier: MIT
// Pose fan-out and Leave. Runs with mu_ held; neither answers the sender.
#include <cstring>

#include "korvid_native_ghost_log.h"
#include "korvid_native_ghost_rights.h"
#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {

bool Tarnwick::HandleKernelCopied(const GhostAddr& from, const PacketBuf& p, double now) {
  uint8_t type = p.h.type & static_cast<uint8_t>(~KernelFanout::kTypeCopied);
  if (type != kTypePose && type != kTypePoseChunk) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // Only while the program runs; from anyone else it is one more datagram
  // of an unknown type.
  if (!fanout_) return false;
  Client* me = clients_.Find(from);
  if (me == nullptr || !RightsOf(*me).send) return false;
  if (verify_senders_ && !CarriesProof(*me, p)) return false;
  PacketBuf plain;
  std::memcpy(&plain, &p, PacketSize(p));
  plain.h.type = type;
  HandlePose(*me, plain, now, true);
  return true;
}

void Tarnwick::HandlePose(Client& me, const PacketBuf& p, double now, bool connections_only) {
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
    if (&c != &me && (!connections_only || GhostAddrIsConnection(c.addr))) {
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
