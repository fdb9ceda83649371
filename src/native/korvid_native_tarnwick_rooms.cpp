// The room directory: List answered with Rooms. Runs with mu_ held.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {
namespace {

struct RoomAgg {
  uint32_t count = 0;
  uint32_t shown = 0;
  const ClientTable::Client* names[kGhostMaxRoomMembers] = {};
};

}  // namespace

void Tarnwick::BuildRoomList(const GhostAddr& to) {
  // Rows in order of first appearance in the table, so the reply (and which
  // rooms are left out past the sixteenth) does not depend on hashing.
  std::vector<std::string> order;
  std::unordered_map<std::string, RoomAgg> tally;
  // O(table), fine: answers are budgeted per address and in total.
  clients_.ForEach([&](const Client& c) {
    if (c.room_len == 0 || c.refused) return;
    std::string code(c.room, c.room_len);
    auto [it, fresh] = tally.try_emplace(code);
    if (fresh) order.push_back(code);
    RoomAgg& agg = it->second;
    ++agg.count;
    if (agg.shown < kGhostMaxRoomMembers && c.name_len != 0) {
      agg.names[agg.shown++] = &c;
    }
  });

  RoomsPayload rooms{};
  rooms.version = kGhostVersion;
  for (const std::string& code : order) {
    if (rooms.room_count == kGhostMaxRooms) break;
    const RoomAgg& agg = tally[code];
    RoomEntry& row = rooms.rooms[rooms.room_count++];
    row.room_len = static_cast<uint8_t>(code.size());
    std::memcpy(row.room, code.data(), code.size());
    row.member_count = static_cast<uint8_t>(agg.count > 255 ? 255 : agg.count);
    row.shown_members = static_cast<uint8_t>(agg.shown);
    for (uint32_t n = 0; n < agg.shown; ++n) {
      const Client& c = *agg.names[n];
      row.member_name_len[n] = c.name_len;
      std::memcpy(row.member_names[n], c.name, c.name_len);
    }
  }
  PacketBuf out;
  BuildPacket(out, kTypeRooms, &rooms, sizeof rooms);
  Send(Reply::kRooms, to, &out, PacketSize(out));
}

}  // namespace korvid::native_ghost
