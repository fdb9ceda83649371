// SPDX-License-Identifier: MIT
#include "korvid_native_relay_admission.h"

#include <sodium.h>
#include <sys/random.h>

#include "korvid_native_ghost_log.h"

namespace korvid::native_ghost {

Admission::Verdict Admission::Admit(const GhostAddr& from, const Request& r, double now) {
  Verdict v;
  auto refuse = [&](RefusalReason why) {
    v.refused = true;
    v.reason = why;
    return v;
  };
  if (config_.draining) {
    metrics_.drain_drops.Add();
    return refuse(kRefusedDraining);
  }
  // Checked before the cap, so a flood takes no slot, no id and no log.
  if (!egress_.AllowAdmission(from, now)) return v;
  JoinToken token{};
  RefusalReason why = kRefusedUnknown;
  if (config_.join_keys && !TokenAdmits(from, r, now, token, why)) return refuse(why);
  // One seat per player: a reconnect, a new NAT binding or a shared token
  // takes over the older client's, which also makes room for it at the cap.
  ClientTable::Client* seat =
      config_.join_keys && token.player != 0 ? table_.FindPlayer(token.player) : nullptr;
  if (seat == nullptr && !WithinShares(from, nullptr, now)) return refuse(kRefusedFull);
  if (seat == nullptr && table_.size() >= config_.max_clients) {
    // Counted after the line is queued, so whoever sees the count can
    // find the line.
    warnings_.Warn(
        MakeLogEvent("W", "client cap reached ({}); dropping {}", config_.max_clients, from),
        from, now);
    metrics_.cap_drops.Add();
    return refuse(kRefusedFull);
  }
  if (seat != nullptr) {
    table_.Remove(*seat);
    metrics_.token_takeovers.Add();
  }
  ClientTable::Client& c = table_.Add(from, NextSessionId());
  // Before it is placed anywhere: the kernel fan-out's maps follow what a
  // member is from its first placement on.
  if (r.form == RequestForm::kSealed) c.sealed = ClientTable::kSealedPending;
  c.proof = proofs_.Next([&](uint32_t v) { return v == c.session_id; });
  if (r.resumable) {
    c.resumable = true;
    randombytes_buf(c.resume_secret, sizeof c.resume_secret);
  }
  metrics_.admissions.Add();
  if (config_.join_keys) {
    table_.SetPlayer(c, token.player);
    // "Any room" with a room-bound token means the token's room.
    uint8_t bound = TokenRoomLen(token);
    if (bound != 0 && !config_.locked()) table_.SetRoom(c, token.room, bound);
  }
  v.member = &c;
  return v;
}

bool Admission::WithinShares(const GhostAddr& to, const ClientTable::Client* member, double now) {
  ClientTable::Shares here = table_.SharesOf(to, member);
  uint32_t per_address = config_.per_address(), per_network = config_.per_network();
  bool address_full = per_address != 0 && here.address >= per_address;
  bool network_full = per_network != 0 && here.network >= per_network;
  if (!address_full && !network_full) return true;
  (address_full ? metrics_.share_address : metrics_.share_network).Add();
  warnings_.Warn(MakeLogEvent("W", "{}'s {} holds its share of the cap ({} of {}); refusing it",
                              to, address_full ? "address" : "network",
                              address_full ? per_address : per_network, config_.max_clients),
                 to, now);
  return false;
}

ClientTable::Client* Admission::Resume(const GhostAddr& from, const Request& r, bool sealed,
                                       double now) {
  if (!r.resumable || r.resume.session_id == 0) return nullptr;
  ClientTable::Client* c = table_.FindSession(r.resume.session_id);
  if (c == nullptr || !c->resumable || (c->sealed != 0) != sealed ||
      GhostAddrIsConnection(c->addr) != GhostAddrIsConnection(from) ||
      sodium_memcmp(c->resume_secret, r.resume.secret, sizeof c->resume_secret) != 0) {
    metrics_.resume_refused.Add();
    return nullptr;
  }
  if (!WithinShares(from, c, now) || !table_.Rebind(*c, from)) return nullptr;
  metrics_.resumed.Add();
  return c;
}

uint32_t Admission::NextSessionId() {
  if (config_.verify_senders) {
    return random_ids_.Next([this](uint32_t id) { return table_.HasSession(id); });
  }
  uint32_t id = next_session_++;
  if (next_session_ == 0) next_session_ = 1;  // 0 means refusal on the wire
  return id;
}

// A newcomer's Join or Ping carries a valid token that allows the room it
// will be in (the locked room, the room it asks for, or any); otherwise it
// is refused before admission: no slot, no id, no room.
bool Admission::TokenAdmits(const GhostAddr& from, const Request& r, double now,
                            JoinToken& token, RefusalReason& why) {
  TokenVerdict v = TokenCheck(*config_.join_keys, r.token, config_.wall(), token);
  if (v == TokenVerdict::kOk) {
    const JoinPayload& jp = r.record;
    bool allowed = config_.locked()
                       ? TokenAllowsRoom(token, config_.locked_room, config_.locked_room_len)
                   : RoomValid(jp.room, jp.room_len) ? TokenAllowsRoom(token, jp.room, jp.room_len)
                                                     : true;
    if (allowed) return true;
    v = TokenVerdict::kWrongRoom;
  }
  why = CountTokenRefusal(v, from, now);
  return false;
}

bool Admission::AllowsMove(const ClientTable::Client& me, const Request& r, const GhostAddr& from,
                           double now) {
  const JoinPayload& jp = r.record;
  if (!config_.join_keys || RoomEquals(me.room, me.room_len, jp.room, jp.room_len)) return true;
  JoinToken token{};
  TokenVerdict v = TokenCheck(*config_.join_keys, r.token, config_.wall(), token);
  if (v == TokenVerdict::kOk && TokenAllowsRoom(token, jp.room, jp.room_len)) return true;
  CountTokenRefusal(v == TokenVerdict::kOk ? TokenVerdict::kWrongRoom : v, from, now);
  return false;
}

RefusalReason Admission::CountTokenRefusal(TokenVerdict v, const GhostAddr& from, double now) {
  warnings_.Warn(MakeLogEvent("W", "refused {}: join token {}", from, TokenVerdictName(v)), from,
                 now);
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
