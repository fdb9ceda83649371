// SPDX-License-Identifier: MIT
// The room directory: List answered with Rooms. Runs with mu_ held.
#include <cstring>

#include "korvid_native_ghost_rights.h"
#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {
namespace {

// Members looked at per room for the names shown: the reply's cost stays
// bounded however large a room is (a room whose first members are all
// nameless or refused shows fewer names).
constexpr int kNameScan = 64;

}  // namespace

// Work bounded by the reply, not the table: the table keeps each room's
// count of members the list counts, and the list of rooms that have any, in
// the order they got their first one. A List with a nonce gets it back
// after the record.
void Tarnwick::HandleList(const GhostAddr& from, Client* member, const PacketBuf& p,
                          double now) {
  if (Verifies(from) && !ListVouched(from, p, now)) return;
  ListRequest lr;
  bool nonced = ReadListRequest(p, lr);
  PacketBuf out;
  Emit(Outgoing::kRooms, from, member, now, [&]() -> const PacketBuf& {
    BuildRoomList(out);
    if (nonced) {
      std::memcpy(out.payload + out.h.payload_size, &lr.nonce, sizeof lr.nonce);
      out.h.payload_size = static_cast<uint16_t>(out.h.payload_size + sizeof lr.nonce);
    }
    return out;
  });
}

void Tarnwick::BuildRoomList(PacketBuf& out) {
  RoomsPayload rooms{};
  rooms.version = kGhostVersion;
  clients_.ForEachListedRoom([&](const char* code, uint8_t len, uint32_t count,
                                 const ClientTable::Room& room) {
    RoomEntry& row = rooms.rooms[rooms.room_count++];
    row.room_len = len;
    std::memcpy(row.room, code, len);
    row.member_count = static_cast<uint8_t>(count > 255 ? 255 : count);
    int scanned = 0;
    clients_.ForEachMemberOf(room, [&](const Client& c) {
      if (RightsOf(c).in_room_list && c.name_len != 0) {
        row.member_name_len[row.shown_members] = c.name_len;
        std::memcpy(row.member_names[row.shown_members], c.name, c.name_len);
        ++row.shown_members;
      }
      return row.shown_members < kGhostMaxRoomMembers && ++scanned < kNameScan;
    });
    return rooms.room_count < kGhostMaxRooms;
  });
  BuildPacket(out, kTypeRooms, &rooms, sizeof rooms);
}

}  // namespace korvid::native_ghost
