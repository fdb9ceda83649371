// SPDX-License-Identifier: MIT
// Join and Ping: a member's goes to its handler once it shows it is the
// member's own; a stranger's is, on a verifying relay, first vouched for by
// its cookie, and then meets every rule that needs an address known to
// receive, here and only here: draining, the admission budget, join
// tokens, the player's seat and the cap. Runs with mu_ held.
#include <cstring>

#include "korvid_native_ghost_log.h"
#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {

void Tarnwick::HandleRequest(const GhostAddr& from, Client* me, const PacketBuf& p,
                             double now) {
  Request r = ReadRequest(p);
  if (me != nullptr) {
    if (Verifies(from) && !Proven(*me, r, from, now)) {
      Unproven(*me, &r, from, now);
      return;
    }
    HandleJoin(*me, r, from, now);
    return;
  }
  if (Verifies(from) && !Vouched(from, r, now)) return;
  me = Admit(from, r, now);
  if (me != nullptr) HandleJoin(*me, r, from, now);
}

// On an open relay the stranger may be anyone, forged or not; on a
// verifying one it has just shown that it receives. Refusals say so by
// their kind, which picks their budget.
Tarnwick::Client* Tarnwick::Admit(const GhostAddr& from, const Request& r, double now) {
  const bool proven = verify_senders_ || GhostAddrIsConnection(from);
  const Outgoing refusal = proven ? Outgoing::kRefusal : Outgoing::kRefusalToStranger;
  if (draining_.load(std::memory_order_relaxed)) {
    metrics_.drain_drops.Add();
    Refuse(from, nullptr, now, kRefusedDraining, r, refusal);
    return nullptr;
  }
  // Checked before the cap, so a flood takes no slot, no id and no log.
  if (!budget_.Allow(ReplyBudget::kAdmit, from, now)) {
    metrics_.held_admit.Add();
    return nullptr;
  }
  JoinToken token{};
  if (join_keys_ && !TokenAdmits(from, r, now, token)) return nullptr;
  // One seat per player: a reconnect, a new NAT binding or a shared token
  // takes over the older client's, which also makes room for it at the cap.
  Client* seat = join_keys_ && token.player != 0 ? clients_.FindPlayer(token.player) : nullptr;
  if (seat == nullptr && clients_.size() >= max_clients_) {
    // Counted after the line is queued, so whoever sees the count can
    // find the line.
    Warn(MakeLogEvent("W", "client cap reached ({}); dropping {}", max_clients_, from), from,
         now);
    metrics_.cap_drops.Add();
    Refuse(from, nullptr, now, kRefusedFull, r, refusal);
    return nullptr;
  }
  if (seat != nullptr) {
    clients_.Remove(*seat);
    metrics_.token_takeovers.Add();
  }
  Client& c = clients_.Add(from, NextSessionId());
  c.proof = proofs_.Next([&](uint32_t v) { return v == c.session_id; });
  metrics_.admissions.Add();
  if (join_keys_) {
    clients_.SetPlayer(c, token.player);
    // "Any room" with a room-bound token means the token's room.
    uint8_t bound = TokenRoomLen(token);
    if (bound != 0 && !locked_) clients_.SetRoom(c, token.room, bound);
  }
  return &c;
}

uint32_t Tarnwick::NextSessionId() {
  if (verify_senders_) {
    return random_ids_.Next([this](uint32_t id) { return clients_.HasSession(id); });
  }
  uint32_t id = next_session_++;
  if (next_session_ == 0) next_session_ = 1;  // 0 means refusal on the wire
  return id;
}

// A newcomer's Join or Ping carries a valid token that allows the room it
// will be in (the locked room, the room it asks for, or any); otherwise it
// is refused before admission: no slot, no id, no room.
bool Tarnwick::TokenAdmits(const GhostAddr& from, const Request& r, double now,
                           JoinToken& token) {
  TokenVerdict v = TokenCheck(*join_keys_, r.token, wall_(), token);
  if (v == TokenVerdict::kOk) {
    const JoinPayload& jp = r.record;
    bool allowed = locked_ ? TokenAllowsRoom(token, locked_room_, locked_room_len_)
                   : RoomValid(jp.room, jp.room_len) ? TokenAllowsRoom(token, jp.room, jp.room_len)
                                                     : true;
    if (allowed) return true;
    v = TokenVerdict::kWrongRoom;
  }
  RefusalReason why = CountTokenRefusal(v, from, now);
  Refuse(from, nullptr, now, why, r,
         verify_senders_ || GhostAddrIsConnection(from) ? Outgoing::kRefusal
                                                        : Outgoing::kRefusalToStranger);
  return false;
}

// A member's Join or Ping asking for the valid room in its record needs a
// token for it when that is a move; staying where it is (a keep-alive)
// needs none.
bool Tarnwick::TokenAllowsMove(const Client& me, const Request& r, const GhostAddr& from,
                               double now) {
  const JoinPayload& jp = r.record;
  if (!join_keys_ || RoomEquals(me.room, me.room_len, jp.room, jp.room_len)) return true;
  JoinToken token{};
  TokenVerdict v = TokenCheck(*join_keys_, r.token, wall_(), token);
  if (v == TokenVerdict::kOk && TokenAllowsRoom(token, jp.room, jp.room_len)) return true;
  CountTokenRefusal(v == TokenVerdict::kOk ? TokenVerdict::kWrongRoom : v, from, now);
  return false;
}

RefusalReason Tarnwick::CountTokenRefusal(TokenVerdict v, const GhostAddr& from,
                                         double now) {
  Warn(MakeLogEvent("W", "refused {}: join token {}", from, TokenVerdictName(v)), from, now);
  switch (v) {
    case TokenVerdict::kMissing: metrics_.token_missing.Add(); return kRefusedTokenMissing;
    case TokenVerdict::kMalformed: metrics_.token_malformed.Add(); return kRefusedTokenInvalid;
    case TokenVerdict::kUnknownKey: metrics_.token_unknown_key.Add(); return kRefusedTokenInvalid;
    case TokenVerdict::kBadMac: metrics_.token_bad_mac.Add(); return kRefusedTokenInvalid;
    case TokenVerdict::kExpired: metrics_.token_expired.Add(); return kRefusedTokenExpired;
    case TokenVerdict::kWrongRoom: metrics_.token_wrong_room.Add(); return kRefusedTokenRoom;
    case TokenVerdict::kOk: break;
  }
  return kRefusedUnknown;
}

}  // namespace korvid::native_ghost
