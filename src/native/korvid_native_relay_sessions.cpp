// SPDX-License-Identifier: MIT
// Sealed sessions, top to bottom:
//   1. the Join: a cookie first (nothing computed or kept before it), then
//      the request opened with the relay's key, then admission, or a
//      session taken back, or a refusal sealed for the client alone;
//   2. the Accept: the Hello of any Join, sealed with the new keys;
//   3. sealed datagrams in: found by connection id, opened, checked
//      against the replay window; a new address is checked before the
//      member moves there;
//   4. sealed datagrams out;
//   5. a stateless reset for an id nobody holds.
#include "korvid_native_relay_sessions.h"

#include <sodium.h>

#include "korvid_native_ghost_times.h"

namespace korvid::native_ghost {
namespace {

// What a path check costs on the wire: header, packet number, type, data, tag.
constexpr size_t kPathCheckBytes = sizeof(PacketHeader) + kSealedDownHead + 1 + kPathDataBytes +
                                   kTagBytes;
// A path check not answered is asked again, no sooner than this.
constexpr double kPathRetrySec = 0.1;
constexpr size_t kResetBytes = sizeof(PacketHeader) + kResetTokenBytes;

}  // namespace

Sessions::Sessions(const RelayConfig& config, RelayMetrics& metrics, ClientTable& table,
                   Egress& egress, Admission& admission, Handlers& handlers, CookieJar& cookies)
    : config_(config),
      metrics_(metrics),
      table_(table),
      egress_(egress),
      admission_(admission),
      handlers_(handlers),
      cookies_(cookies),
      key_(std::make_shared<RelayKey>(RelayKey::Fresh())) {}

// 1. The Join.
void Sessions::OnHandshake(const GhostAddr& from, const PacketBuf& p, double now) {
  if (p.h.payload_size != sizeof(SealedJoin)) {
    metrics_.sealed_malformed.Add();
    return;
  }
  SealedJoin j;
  std::memcpy(&j, p.payload, sizeof j);
  // 1a. The cookie shows that `from` receives. Until it does, the relay
  // answers with a Challenge no larger than the Join, keeps nothing, and
  // does no public-key work a forged flood could make it do.
  uint8_t bound[kX25519Bytes + sizeof j.nonce];
  std::memcpy(bound, j.ephemeral, kX25519Bytes);
  std::memcpy(bound + kX25519Bytes, &j.nonce, sizeof j.nonce);
  CookieJar::Verdict v = cookies_.Check(from, CookieJar::kSealed, bound, sizeof bound, j.cookie, now);
  if (v != CookieJar::Verdict::kOk) {
    if (v == CookieJar::Verdict::kExpired) metrics_.cookie_expired.Add();
    if (v == CookieJar::Verdict::kBad) metrics_.cookie_bad.Add();
    SealedChallenge c;
    c.nonce = j.nonce;
    cookies_.Mint(from, CookieJar::kSealed, bound, sizeof bound, now, c.cookie);
    std::memcpy(c.relay_key, key_->public_key, kX25519Bytes);
    PacketBuf out;
    BuildPacket(out, kTypeChallenge, &c, sizeof c);
    egress_.Emit(Egress::Kind::kChallenge, from, nullptr, now,
                 [&]() -> const PacketBuf& { return out; });
    return;
  }

  // 1b. The same Join again (its Accept was lost): the session answers
  // again until the client has sealed something. Once the session is gone,
  // its Join opens nothing more.
  KeyBytes e;
  std::memcpy(e.data(), j.ephemeral, kX25519Bytes);
  auto live = by_ephemeral_.find(e);
  if (live != by_ephemeral_.end()) {
    Session& s = slab_[live->second - 1];
    ClientTable::Client* me = table_.FindSession(s.session_id);
    if (me == nullptr || s.confirmed || !GhostAddrEqual(me->addr, from) || s.nonce != j.nonce) {
      metrics_.sealed_replayed.Add();
      return;
    }
    Request again;
    again.type = kTypeJoin;
    again.form = RequestForm::kSealed;
    again.nonce = j.nonce;
    again.resumable = true;
    again.record.version = kGhostVersion;
    again.record.room_len = me->room_len;
    std::memcpy(again.record.room, me->room, sizeof again.record.room);
    handlers_.Join(*me, again, from, now);
    return;
  }
  if (spent_.count(e) != 0) {
    metrics_.sealed_replayed.Add();
    return;
  }

  // 1c. The request, which only the holder of the relay's key can open.
  uint8_t h0[32], es[32];
  HandshakeHash(key_->public_key, j.ephemeral, j.nonce, h0);
  if (!SharedSecret(key_->secret, j.ephemeral, es)) {
    metrics_.sealed_malformed.Add();
    return;
  }
  DirectionKeys request_key;
  RequestKey(h0, es, request_key);
  SealedRequest req;
  if (!OpenBox(request_key, 0, p.payload, kSealedJoinBound, j.request, sizeof j.request,
               reinterpret_cast<uint8_t*>(&req))) {
    metrics_.sealed_bad_tag.Add();
    return;
  }
  if (req.room_len > kGhostMaxRoomLen || req.name_len > kGhostMaxNameLen ||
      (req.flags & ~(kSealedToken | kSealedResume)) != 0) {
    metrics_.sealed_malformed.Add();
    return;
  }
  Spend(e, now);
  Request r;
  r.type = kTypeJoin;
  r.form = RequestForm::kSealed;
  r.nonce = j.nonce;
  r.resumable = true;
  r.record.version = kGhostVersion;
  r.record.room_len = req.room_len;
  std::memcpy(r.record.room, req.room, sizeof r.record.room);
  r.record.name_len = req.name_len;
  std::memcpy(r.record.name, req.name, sizeof r.record.name);
  if (req.flags & kSealedToken) r.token = req.token;
  if (req.flags & kSealedResume) r.resume = req.resume;

  // 1d. Who it is. A socket that starts over ends whatever it held; a
  // session taken back keeps its id, room, name and seat; anyone else
  // meets admission.
  bool resume = (req.flags & kSealedResume) != 0;
  ClientTable::Client* here = table_.Find(from);
  if (here != nullptr && !(resume && here->session_id == req.resume.session_id)) {
    table_.Remove(*here);
    metrics_.leaves.Add();
  }
  ClientTable::Client* me = resume ? admission_.Resume(from, r, true, now) : nullptr;
  if (me == nullptr) {
    Admission::Verdict verdict = admission_.Admit(from, r, now);
    if (verdict.refused) {
      Refuse(from, j, h0, es, verdict.reason, now);
      return;
    }
    if (verdict.member == nullptr) return;  // held by the admission budget
    me = verdict.member;
  }

  // 2. The keys: a fresh ephemeral of the relay's, and both secrets.
  uint32_t handle = me->sealed != ClientTable::kSealedPending ? me->sealed : NewSession(*me);
  Session& s = slab_[handle - 1];
  by_connection_.erase(s.connection_id);
  KeyBytes old;
  std::memcpy(old.data(), s.ephemeral, kX25519Bytes);
  by_ephemeral_.erase(old);
  uint8_t relay_secret[kX25519Bytes], ee[32];
  NewKeyPair(relay_secret, s.relay_ephemeral);
  bool ok = SharedSecret(relay_secret, j.ephemeral, ee);
  SessionKeysFrom(h0, s.relay_ephemeral, es, ee, s.keys);
  sodium_memzero(relay_secret, sizeof relay_secret);
  sodium_memzero(ee, sizeof ee);
  sodium_memzero(es, sizeof es);
  if (!ok) return;  // cannot be: es opened the request
  do {
    randombytes_buf(&s.connection_id, sizeof s.connection_id);
  } while (s.connection_id == 0 || by_connection_.count(s.connection_id) != 0);
  ResetToken(key_->reset_key, s.connection_id, s.reset_token);
  s.session_id = me->session_id;
  s.send_pn = 1;
  s.window = ReplayWindow{};
  s.confirmed = false;
  s.nonce = j.nonce;
  std::memcpy(s.ephemeral, j.ephemeral, kX25519Bytes);
  s.moving = false;
  by_connection_[s.connection_id] = handle;
  by_ephemeral_[e] = handle;
  metrics_.sealed_opened.Add();
  // The Hello any Join gets, which Seal puts in the Accept.
  handlers_.Join(*me, r, from, now);
}

// A refusal only the client can open: sealed with a key of the request's
// secret, under a nonce that is the reason itself (in the packet number's
// place), so a Join refused again for the same reason gets the same bytes.
void Sessions::Refuse(const GhostAddr& to, const SealedJoin& j, const uint8_t h0[32],
                      const uint8_t es[32], RefusalReason why, double now) {
  DirectionKeys k;
  RefusalKey(h0, es, k);
  PacketBuf out;
  out.h.magic = kGhostMagic;
  out.h.type = kTypeAccept;
  out.h.payload_size = static_cast<uint16_t>(sizeof(AcceptHead) + 1 + kTagBytes);
  AcceptHead head{};
  head.nonce = j.nonce;
  head.pn = why;
  std::memcpy(out.payload, &head, sizeof head);
  uint8_t reason = why;
  SealBox(k, reason, reinterpret_cast<const uint8_t*>(&out), sizeof out.h + sizeof head, &reason,
          1, out.payload + sizeof head);
  egress_.Emit(Egress::Kind::kRefusal, to, nullptr, now,
               [&]() -> const PacketBuf& { return out; });
}

uint32_t Sessions::NewSession(ClientTable::Client& c) {
  uint32_t handle;
  if (!free_.empty()) {
    handle = free_.back();
    free_.pop_back();
    slab_[handle - 1] = Session{};
  } else {
    slab_.emplace_back();
    handle = static_cast<uint32_t>(slab_.size());
  }
  c.sealed = handle;
  slab_[handle - 1].session_id = c.session_id;
  return handle;
}

void Sessions::Spend(const KeyBytes& ephemeral, double now) {
  while (!spent_order_.empty() && spent_order_.front().first < now) {
    auto it = spent_.find(spent_order_.front().second);
    if (it != spent_.end() && it->second == spent_order_.front().first) spent_.erase(it);
    spent_order_.pop_front();
  }
  double until = now + kCookieLifetimeSec + 1.0;
  spent_[ephemeral] = until;
  spent_order_.emplace_back(until, ephemeral);
}

Sessions::Session* Sessions::Of(const ClientTable::Client& c) {
  if (c.sealed == 0 || c.sealed == ClientTable::kSealedPending || c.sealed > slab_.size()) {
    return nullptr;
  }
  return &slab_[c.sealed - 1];
}

void Sessions::Removed(const ClientTable::Client& c) {
  Session* s = Of(c);
  if (s == nullptr) return;
  by_connection_.erase(s->connection_id);
  KeyBytes e;
  std::memcpy(e.data(), s->ephemeral, kX25519Bytes);
  auto it = by_ephemeral_.find(e);
  if (it != by_ephemeral_.end() && it->second == c.sealed) by_ephemeral_.erase(it);
  sodium_memzero(&s->keys, sizeof s->keys);
  *s = Session{};
  free_.push_back(c.sealed);
}

// 3. Sealed datagrams in.
ClientTable::Client* Sessions::Open(const GhostAddr& from, const PacketBuf& p, int n, double now,
                                    PacketBuf& inner, uint64_t& pn) {
  metrics_.rx_sealed.Add();
  if (p.h.payload_size < kSealedUpHead + 1 + kTagBytes || GhostAddrIsConnection(from)) {
    metrics_.sealed_malformed.Add();
    return nullptr;
  }
  uint64_t connection_id;
  std::memcpy(&connection_id, p.payload, sizeof connection_id);
  std::memcpy(&pn, p.payload + 8, sizeof pn);
  auto it = by_connection_.find(connection_id);
  ClientTable::Client* me = nullptr;
  Session* s = nullptr;
  if (it != by_connection_.end()) {
    s = &slab_[it->second - 1];
    me = table_.FindSession(s->session_id);
  }
  if (me == nullptr) {
    metrics_.sealed_unknown.Add();
    Reset(from, connection_id, n, now);
    return nullptr;
  }
  if (!s->window.IsNew(pn)) {
    metrics_.sealed_replayed.Add();
    return nullptr;
  }
  // Opened in place, just behind the header it will have: byte 6 is the
  // inner type, and the payload starts where a packet's does.
  size_t sealed = p.h.payload_size - kSealedUpHead;
  auto* at = reinterpret_cast<uint8_t*>(&inner) + offsetof(PacketBuf, payload) - 1;
  if (!OpenBox(s->keys.up, pn, reinterpret_cast<const uint8_t*>(&p),
               sizeof p.h + kSealedUpHead, p.payload + kSealedUpHead, sealed, at)) {
    metrics_.sealed_bad_tag.Add();
    return nullptr;
  }
  bool newest = pn > s->window.highest();
  s->window.Mark(pn);
  s->confirmed = true;
  uint8_t type = at[0];
  inner.h.magic = kGhostMagic;
  inner.h.type = type;
  inner.h.payload_size = static_cast<uint16_t>(sealed - kTagBytes - 1);

  if (!GhostAddrEqual(from, me->addr)) {
    bool answer = type == kTypePathResponse && s->moving && GhostAddrEqual(s->to, from) &&
                  inner.h.payload_size == kPathDataBytes &&
                  sodium_memcmp(inner.payload, s->path, kPathDataBytes) == 0;
    if (answer) {
      // The new address receives what the session's keys seal: it is the
      // client's. Everything goes there now, and nothing to the old one.
      if (admission_.WithinShares(from, me, now) && table_.Rebind(*me, from)) {
        s->moving = false;
        metrics_.sealed_moves.Add();
      }
    } else if (newest) {
      PathCheck(*me, *s, from, n, now);
    }
  } else if (newest && s->moving) {
    s->moving = false;  // the client is where it was after all
  }
  return me;
}

// A new address is asked to answer a path check before the session moves
// there, and is sent no more bytes than it has sent (so a copy of a
// session's datagram sent from elsewhere cannot aim the relay at anyone).
void Sessions::PathCheck(ClientTable::Client& me, Session& s, const GhostAddr& from, int n,
                         double now) {
  if (!s.moving || !GhostAddrEqual(s.to, from)) {
    s.moving = true;
    s.to = from;
    randombytes_buf(s.path, sizeof s.path);
    s.credit = 0;
    s.asked_at = -1;
  }
  s.credit += static_cast<size_t>(n);
  if (s.credit < kPathCheckBytes || (s.asked_at >= 0 && now - s.asked_at < kPathRetrySec)) return;
  s.credit -= kPathCheckBytes;
  s.asked_at = now;
  PacketBuf check;
  BuildPacket(check, kTypePathChallenge, s.path, kPathDataBytes);
  metrics_.sealed_path_checks.Add();
  egress_.Emit(Egress::Kind::kPath, from, &me, now,
               [&]() -> const PacketBuf& { return check; });
}

// 4. Sealed datagrams out: the Hello in the Accept until the client has
// shown it has the keys, everything else (and every Hello after) in a
// sealed datagram under the next packet number.
bool Sessions::Seal(ClientTable::Client& to, const PacketBuf& inner, PacketBuf& out) {
  Session* s = Of(to);
  if (s == nullptr) return false;
  size_t n = inner.h.payload_size;
  uint64_t pn = s->send_pn++;
  out.h.magic = kGhostMagic;
  if (inner.h.type == kTypeHello && !s->confirmed) {
    size_t plain = sizeof(Welcome) + n;
    if (sizeof(AcceptHead) + plain + kTagBytes > kGhostMaxPayload) return false;
    out.h.type = kTypeAccept;
    out.h.payload_size = static_cast<uint16_t>(sizeof(AcceptHead) + plain + kTagBytes);
    AcceptHead head;
    head.nonce = s->nonce;
    std::memcpy(head.ephemeral, s->relay_ephemeral, kX25519Bytes);
    head.pn = pn;
    std::memcpy(out.payload, &head, sizeof head);
    Welcome w;
    w.connection_id = s->connection_id;
    std::memcpy(w.reset_token, s->reset_token, sizeof w.reset_token);
    uint8_t* body = out.payload + sizeof head;
    std::memcpy(body, &w, sizeof w);
    std::memcpy(body + sizeof w, inner.payload, n);
    SealBox(s->keys.down, pn, reinterpret_cast<const uint8_t*>(&out), sizeof out.h + sizeof head,
            body, plain, body);
    return true;
  }
  if (kSealedDownHead + 1 + n + kTagBytes > kGhostMaxPayload) {
    metrics_.sealed_too_big.Add();
    return false;
  }
  out.h.type = kTypeSealed;
  out.h.payload_size = static_cast<uint16_t>(kSealedDownHead + 1 + n + kTagBytes);
  std::memcpy(out.payload, &pn, sizeof pn);
  uint8_t* body = out.payload + kSealedDownHead;
  body[0] = inner.h.type;
  std::memcpy(body + 1, inner.payload, n);
  SealBox(s->keys.down, pn, reinterpret_cast<const uint8_t*>(&out), sizeof out.h + kSealedDownHead,
          body, n + 1, body);
  return true;
}

// 5. A datagram for a connection id nobody holds (a relay that restarted
// without its state, a session expired): a reset the client can tell from
// noise, since only this relay's key makes its token. Smaller than what it
// answers, and all resets share the budget of replies to strangers.
void Sessions::Reset(const GhostAddr& to, uint64_t connection_id, int n, double now) {
  if (n <= static_cast<int>(kResetBytes)) return;
  PacketBuf out;
  uint8_t token[kResetTokenBytes];
  ResetToken(key_->reset_key, connection_id, token);
  BuildPacket(out, kTypeReset, token, sizeof token);
  egress_.Emit(Egress::Kind::kRefusalToStranger, to, nullptr, now, [&]() -> const PacketBuf& {
    metrics_.sealed_resets.Add();
    return out;
  });
}

bool Sessions::Capture(const ClientTable::Client& c, SnapshotSession& out) const {
  if (c.sealed == 0 || c.sealed == ClientTable::kSealedPending || c.sealed > slab_.size()) {
    return false;
  }
  const Session& s = slab_[c.sealed - 1];
  out.connection_id = s.connection_id;
  out.keys = s.keys;
  out.send_pn = s.send_pn;
  out.window_highest = s.window.highest();
  std::memcpy(out.window_bits, s.window.bits(), sizeof out.window_bits);
  out.confirmed = s.confirmed;
  out.nonce = s.nonce;
  std::memcpy(out.ephemeral, s.ephemeral, kX25519Bytes);
  std::memcpy(out.relay_ephemeral, s.relay_ephemeral, kX25519Bytes);
  std::memcpy(out.reset_token, s.reset_token, kResetTokenBytes);
  return true;
}

void Sessions::Restore(ClientTable::Client& c, const SnapshotSession& in) {
  uint32_t handle = NewSession(c);
  Session& s = slab_[handle - 1];
  s.connection_id = in.connection_id;
  s.keys = in.keys;
  // A state may be a checkpoint taken up to a second before a crash, after
  // which the old process went on sealing: numbers it may have used are
  // skipped, since a packet number is never sealed twice under one key
  // (the client's replay window takes the jump).
  constexpr uint64_t kRestoreGap = uint64_t{1} << 24;
  s.send_pn = in.send_pn + kRestoreGap;
  s.window.Restore(in.window_highest, in.window_bits);
  s.confirmed = in.confirmed;
  s.nonce = in.nonce;
  std::memcpy(s.ephemeral, in.ephemeral, kX25519Bytes);
  std::memcpy(s.relay_ephemeral, in.relay_ephemeral, kX25519Bytes);
  std::memcpy(s.reset_token, in.reset_token, kResetTokenBytes);
  by_connection_[s.connection_id] = handle;
  KeyBytes e;
  std::memcpy(e.data(), s.ephemeral, kX25519Bytes);
  by_ephemeral_[e] = handle;
}

}  // namespace korvid::native_ghost
