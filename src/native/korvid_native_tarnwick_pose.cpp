// Pose fan-out and Leave. Runs with mu_ held; neither answers the sender.
#include <cstring>

#include "korvid_native_ghost_log.h"
#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {

void Tarnwick::HandlePose(Client& me, const PacketBuf& p, double now) {
  if (me.refused) return;
  if (me.room_len == 0) RoomSet(me.room, me.room_len, kGhostLobbyRoom);
  me.last_seen = now;

  // Only the bytes that go on the wire are copied; the stamped id is cut to
  // the payload's own length when that is shorter than four bytes.
  PacketBuf out;
  int size = PacketSize(p);
  std::memcpy(&out, &p, static_cast<size_t>(size));
  out.h.magic = kGhostMagic;
  std::memcpy(out.payload, &me.session_id, sizeof me.session_id);

  for (const Client& c : clients_) {
    if (&c == &me || !RoomEquals(c.room, c.room_len, me.room, me.room_len)) {
      continue;
    }
    Send(c.addr, &out, size);
  }
}

void Tarnwick::HandleLeave(const GhostAddr& from) {
  size_t removed = std::erase_if(clients_, [&](const Client& c) {
    return GhostAddrEqual(c.addr, from);
  });
  if (removed > 0 && verbose()) {
    StandaloneLog("I", "{} left", GhostAddrStr(from));
  }
}

}  // namespace korvid::native_ghost
