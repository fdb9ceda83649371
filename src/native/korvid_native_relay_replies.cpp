// SPDX-License-Identifier: MIT
#include "korvid_native_relay_replies.h"

#include <cstring>

#include "korvid_native_ghost_rights.h"

namespace korvid::native_ghost {
namespace {

// Members looked at per room for the names shown: the reply's cost stays
// bounded however large a room is (a room whose first members are all
// nameless or refused shows fewer names).
constexpr int kNameScan = 64;

void Append(PacketBuf& out, const void* data, size_t n) {
  std::memcpy(out.payload + out.h.payload_size, data, n);
  out.h.payload_size = static_cast<uint16_t>(out.h.payload_size + n);
}

}  // namespace

namespace {

void HelloRecord(ClientTable& table, const ClientTable::Client& me, uint8_t type,
                 PacketBuf& out) {
  HelloPayload hello{};
  hello.session_id = me.session_id;
  hello.version = kGhostVersion;
  hello.room_len = me.room_len;
  std::memcpy(hello.room, me.room, me.room_len);
  table.ForEachInRoom(me.room, me.room_len, [&](const ClientTable::Client& c) {
    if (&c == &me || !RightsOf(c).in_roster) return true;
    RosterEntry& row = hello.roster[hello.roster_count++];
    row.session_id = c.session_id;
    row.name_len = c.name_len;
    std::memcpy(row.name, c.name, c.name_len);
    return hello.roster_count < kGhostMaxRoster;
  });
  BuildPacket(out, type, &hello, sizeof hello);
}

}  // namespace

void BuildRoster(ClientTable& table, const ClientTable::Client& me, PacketBuf& out) {
  HelloRecord(table, me, kTypeRoster, out);
  if (me.sealed == 0) {
    HelloTrailer t{0, me.nonce};
    Append(out, &t, sizeof t);
  }
}

void BuildHello(ClientTable& table, const ClientTable::Client& me, const Request& r,
                const HelloExtras& extras, PacketBuf& out) {
  HelloRecord(table, me, kTypeHello, out);
  switch (r.form) {
    case RequestForm::kTrailer:
    case RequestForm::kSealed: {
      // A sealed session proves itself by its keys: its proof field is 0.
      HelloTrailer t{r.form == RequestForm::kSealed ? 0u : me.proof, r.nonce};
      Append(out, &t, sizeof t);
      if (r.resumable && extras.resume_secret != nullptr) {
        Append(out, extras.resume_secret, kResumeSecretBytes);
        Append(out, &extras.instance, sizeof extras.instance);
        Append(out, &extras.relay_time_us, sizeof extras.relay_time_us);
      }
      break;
    }
    case RequestForm::kProofField:
      if (r.proof != me.session_id) Append(out, &me.proof, sizeof me.proof);
      break;
    default:
      break;
  }
}

void BuildRefusal(PacketBuf& out, RefusalReason why, const Request& r) {
  HelloPayload refusal{};
  refusal.version = kGhostVersion;
  BuildPacket(out, kTypeHello, &refusal, sizeof refusal);
  out.payload[kRefusalReasonOffset] = why;
  if (r.nonced()) {
    HelloTrailer t{0, r.nonce};
    Append(out, &t, sizeof t);
  }
}

// Work bounded by the reply, not the table: the table keeps each room's
// count of members the list counts, and the list of rooms that have any, in
// the order they got their first one.
void BuildRoomList(const ClientTable& table, PacketBuf& out) {
  RoomsPayload rooms{};
  rooms.version = kGhostVersion;
  table.ForEachListedRoom([&](const char* code, uint8_t len, uint32_t count,
                              const ClientTable::Room& room) {
    RoomEntry& row = rooms.rooms[rooms.room_count++];
    row.room_len = len;
    std::memcpy(row.room, code, len);
    row.member_count = static_cast<uint8_t>(count > 255 ? 255 : count);
    int scanned = 0;
    table.ForEachMemberOf(room, [&](const ClientTable::Client& c) {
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

void BuildChallenge(PacketBuf& out, uint64_t nonce, const uint8_t* cookie) {
  ChallengePayload c;
  c.nonce = nonce;
  std::memcpy(c.cookie, cookie, sizeof c.cookie);
  BuildPacket(out, kTypeChallenge, &c, sizeof c);
}

}  // namespace korvid::native_ghost
