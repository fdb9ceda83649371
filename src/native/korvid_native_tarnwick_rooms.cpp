// The room directory: List answered with Rooms. Runs with mu_ held.
#include <cstring>

#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {
namespace {

// Members looked at per room for the names shown: the reply's cost stays
// bounded however large a room is (a room whose first members are all
// nameless or refused shows fewer names).
constexpr int kNameScan = 64;

}  // namespace

// Work bounded by the reply, not the table: the table keeps each room's
// count of members that are not refused, and the list of rooms that have
// any, in the order they got their first one.
void Tarnwick::AnswerList(const GhostAddr& to, const Client* member, double now) {
  PacketBuf out;
  Emit(Outgoing::kRooms, to, member, now, [&]() -> const PacketBuf& {
    BuildRoomList(out);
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
      if (!c.refused && c.name_len != 0 && (c.verified || !verify_senders_)) {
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
