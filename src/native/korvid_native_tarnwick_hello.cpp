// SPDX-License-Identifier: MIT
// Join and Ping: version check, room choice, name, and the Hello reply with
// the room's roster. Runs with mu_ held.
#include <cstring>

#include "korvid_native_ghost_log.h"
#include "korvid_native_ghost_rights.h"
#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {
namespace {

// Four characters from an LCG seeded by the packet time and session id;
// `state` carries over so a caller can draw again.
void NextRandomRoom(uint32_t& state, char* room) {
  for (int i = 0; i < 4; ++i) {
    state = state * 1664525u + 1013904223u;
    room[i] = (state & 1u) ? static_cast<char>('A' + ((state >> 1) % 26))
                           : static_cast<char>('0' + ((state >> 2) % 10));
  }
}

}  // namespace

void Tarnwick::AssignRandomRoom(Client& me, double now) {
  auto ms = static_cast<uint32_t>(static_cast<int64_t>(now * 1000.0));
  uint32_t state =
      (ms * 0x9E3779B1u) ^ (me.session_id * 0x9E37u) ^ 0x9E3779B9u;
  char room[kGhostMaxRoomLen] = {};
  // Strangers must not land in an occupied room by chance. A few draws
  // keep ordinary codes as they always were; past them, the index of codes
  // in use finds a free one in bounded time, however many are taken.
  constexpr int kDraws = 8;
  for (int tries = 0; tries < kDraws; ++tries) {
    NextRandomRoom(state, room);
    if (!clients_.RoomInUse(room, 4)) {
      clients_.SetRoom(me, room, 4);
      return;
    }
  }
  if (clients_.FreeRoomCode(state, room)) {
    clients_.SetRoom(me, room, 4);
    return;
  }
  // Every four-character code is in use: eight characters, 36^8 of them.
  for (int tries = 0; tries < kDraws; ++tries) {
    NextRandomRoom(state, room);
    NextRandomRoom(state, room + 4);
    if (!clients_.RoomInUse(room, kGhostMaxRoomLen)) break;
  }
  clients_.SetRoom(me, room, kGhostMaxRoomLen);
}

void Tarnwick::HandleJoin(Client& me, const Request& r, const GhostAddr& from, double now) {
  if (r.form == RequestForm::kMalformed) return;
  const JoinPayload& jp = r.record;
  PacketBuf out;

  if (jp.version != kGhostVersion) {
    metrics_.refusals.Add();
    clients_.MarkRefused(me);
    if (me.name[0] == 0) {
      uint8_t n = jp.name_len < kGhostMaxNameLen ? jp.name_len
                                                 : kGhostMaxNameLen;
      std::memcpy(me.name, jp.name, n);
      me.name_len = n;
    }
    Refuse(from, &me, now, kRefusedVersion, r);
    Warn(MakeLogEvent("W", "refused {} (client v{}, relay v{})", from, jp.version,
                      kGhostVersion),
         from, now);
    return;
  }

  if (locked_) {
    clients_.SetRoom(me, locked_room_, locked_room_len_);
  } else if (RoomValid(jp.room, jp.room_len) && TokenAllowsMove(me, r, from, now)) {
    clients_.SetRoom(me, jp.room, jp.room_len);
  }
  if (jp.name_len >= 1 && jp.name_len <= kGhostMaxNameLen) {
    std::memset(me.name, 0, sizeof me.name);
    std::memcpy(me.name, jp.name, jp.name_len);
    me.name_len = jp.name_len;
  }
  if (me.room_len == 0) AssignRandomRoom(me, now);
  clients_.Touch(me, now);

  // Over budget the record is still updated; only the reply is held back.
  Emit(Outgoing::kHello, from, &me, now, [&]() -> const PacketBuf& {
    BuildHello(me, r, out);
    return out;
  });

  if (r.type == kTypeJoin && verbose()) {
    StandaloneLog("I", "{} joined room '{}' (session {})", from,
                  std::string_view(me.room, me.room_len), me.session_id);
  }
}

// The receiver's id and room, the room's other members (at most 32, in the
// order the room keeps them), and the trailer the request's form calls for:
// none for the original protocol; the proof for the release before nonces
// (unless it echoed its session id, as older clients did); the proof and
// the nonce for current clients. The proof goes nowhere but to the client's
// own address.
void Tarnwick::BuildHello(const Client& me, const Request& r, PacketBuf& out) {
  HelloPayload hello{};
  hello.session_id = me.session_id;
  hello.version = kGhostVersion;
  hello.room_len = me.room_len;
  std::memcpy(hello.room, me.room, me.room_len);
  clients_.ForEachInRoom(me.room, me.room_len, [&](const Client& c) {
    if (&c == &me || !RightsOf(c).in_roster) return true;
    RosterEntry& row = hello.roster[hello.roster_count++];
    row.session_id = c.session_id;
    row.name_len = c.name_len;
    std::memcpy(row.name, c.name, c.name_len);
    return hello.roster_count < kGhostMaxRoster;
  });
  BuildPacket(out, kTypeHello, &hello, sizeof hello);
  switch (r.form) {
    case RequestForm::kTrailer: {
      HelloTrailer t{me.proof, r.nonce};
      std::memcpy(out.payload + sizeof hello, &t, sizeof t);
      out.h.payload_size = static_cast<uint16_t>(sizeof hello + sizeof t);
      break;
    }
    case RequestForm::kProofField:
      if (r.proof != me.session_id) {
        std::memcpy(out.payload + sizeof hello, &me.proof, sizeof me.proof);
        out.h.payload_size = static_cast<uint16_t>(sizeof hello + sizeof me.proof);
      }
      break;
    default:
      break;
  }
}

}  // namespace korvid::native_ghost
