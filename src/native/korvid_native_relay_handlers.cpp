// SPDX-License-Identifier: MIT
#include "korvid_native_relay_handlers.h"

#include <cstring>
#include <string_view>

#include "korvid_native_ghost_log.h"
#include "korvid_native_ghost_rights.h"
#include "korvid_native_relay_replies.h"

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

void AssignRandomRoom(ClientTable& table, ClientTable::Client& me, double now) {
  auto ms = static_cast<uint32_t>(static_cast<int64_t>(now * 1000.0));
  uint32_t state = (ms * 0x9E3779B1u) ^ (me.session_id * 0x9E37u) ^ 0x9E3779B9u;
  char room[kGhostMaxRoomLen] = {};
  // Strangers must not land in an occupied room by chance. A few draws
  // keep ordinary codes as they always were; past them, the index of codes
  // in use finds a free one in bounded time, however many are taken.
  constexpr int kDraws = 8;
  for (int tries = 0; tries < kDraws; ++tries) {
    NextRandomRoom(state, room);
    if (!table.RoomInUse(room, 4)) {
      table.SetRoom(me, room, 4);
      return;
    }
  }
  if (table.FreeRoomCode(state, room)) {
    table.SetRoom(me, room, 4);
    return;
  }
  // Every four-character code is in use: eight characters, 36^8 of them.
  for (int tries = 0; tries < kDraws; ++tries) {
    NextRandomRoom(state, room);
    NextRandomRoom(state, room + 4);
    if (!table.RoomInUse(room, kGhostMaxRoomLen)) break;
  }
  table.SetRoom(me, room, kGhostMaxRoomLen);
}

void Handlers::Join(ClientTable::Client& me, const Request& r, const GhostAddr& from, double now) {
  if (r.form == RequestForm::kMalformed) return;
  const JoinPayload& jp = r.record;
  if (jp.version != kGhostVersion) {
    metrics.refusals.Add();
    table.MarkRefused(me);
    if (me.name[0] == 0) {
      table.SetName(me, jp.name, jp.name_len < kGhostMaxNameLen ? jp.name_len : kGhostMaxNameLen);
    }
    egress.Refuse(from, &me, now, kRefusedVersion, r);
    warnings.Warn(MakeLogEvent("W", "refused {} (client v{}, relay v{})", from, jp.version,
                               kGhostVersion),
                  from, now);
    return;
  }
  if (config.locked()) {
    table.SetRoom(me, config.locked_room, config.locked_room_len);
  } else if (RoomValid(jp.room, jp.room_len) && admission.AllowsMove(me, r, from, now)) {
    table.SetRoom(me, jp.room, jp.room_len);
  }
  if (jp.name_len >= 1 && jp.name_len <= kGhostMaxNameLen) table.SetName(me, jp.name, jp.name_len);
  if (r.nonced()) me.nonce = r.nonce;
  table.SetHearsRosters(me, r.form == RequestForm::kSealed || r.resumable);
  if (me.room_len == 0) AssignRandomRoom(table, me, now);
  table.Touch(me, now);

  // Over budget the record is still updated; only the reply is held back.
  PacketBuf out;
  egress.Emit(Egress::Kind::kHello, from, &me, now, [&]() -> const PacketBuf& {
    HelloExtras extras;
    if (me.resumable) extras.resume_secret = me.resume_secret;
    extras.instance = instance;
    extras.relay_time_us = now > 0 ? static_cast<uint64_t>(now * 1e6) : 0;
    BuildHello(table, me, r, extras, out);
    if (rosters != nullptr) rosters->Told(me);
    return out;
  });
  if (r.type == kTypeJoin && config.verbose) {
    StandaloneLog("I", "{} joined room '{}' (session {})", from,
                  std::string_view(me.room, me.room_len), me.session_id);
  }
}

void Handlers::Pose(ClientTable::Client& me, const PacketBuf& p, double now, bool relay_only) {
  if (!RightsOf(me).send) return;
  if (me.room_len == 0) {
    char lobby[kGhostMaxRoomLen];
    uint8_t len = 0;
    RoomSet(lobby, len, kGhostLobbyRoom);
    table.SetRoom(me, lobby, len);
  }
  table.Touch(me, now);

  // Only the bytes that go on the wire are copied; the stamped id is cut to
  // the payload's own length when that is shorter than four bytes.
  PacketBuf out;
  std::memcpy(&out, &p, PacketSize(p));
  out.h.magic = kGhostMagic;
  std::memcpy(out.payload, &me.session_id, sizeof me.session_id);

  table.ForEachInRoom(me.room, me.room_len, [&](ClientTable::Client& c) {
    if (&c != &me && (!relay_only || !RightsOf(c).kernel)) {
      egress.Emit(Egress::Kind::kPoseCopy, c.addr, &c, now,
                  [&]() -> const PacketBuf& { return out; });
    }
    return true;
  });
}

void Handlers::Leave(const ClientTable::Client& me, const GhostAddr& from) {
  table.Remove(me);
  if (config.verbose) StandaloneLog("I", "{} left", from);
}

void Handlers::List(const GhostAddr& from, ClientTable::Client* member, const PacketBuf& p,
                    double now) {
  ListRequest lr;
  bool nonced = ReadListRequest(p, lr);
  PacketBuf out;
  egress.Emit(Egress::Kind::kRooms, from, member, now, [&]() -> const PacketBuf& {
    BuildRoomList(table, out);
    if (nonced) {
      std::memcpy(out.payload + out.h.payload_size, &lr.nonce, sizeof lr.nonce);
      out.h.payload_size = static_cast<uint16_t>(out.h.payload_size + sizeof lr.nonce);
    }
    return out;
  });
}

}  // namespace korvid::native_ghost
