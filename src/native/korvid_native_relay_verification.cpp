// SPDX-License-Identifier: MIT
#include "korvid_native_relay_verification.h"

#include <cstring>

#include "korvid_native_ghost_log.h"
#include "korvid_native_ghost_times.h"
#include "korvid_native_relay_replies.h"

namespace korvid::native_ghost {

void Verification::CountCookie(CookieJar::Verdict v) {
  switch (v) {
    case CookieJar::Verdict::kExpired: metrics_.cookie_expired.Add(); break;
    case CookieJar::Verdict::kBad: metrics_.cookie_bad.Add(); break;
    default: break;
  }
}

bool Verification::Vouched(const GhostAddr& from, const Request& r, double now) {
  switch (r.form) {
    case RequestForm::kMalformed:
    case RequestForm::kSealed:  // a sealed handshake is vouched for in its own way
      metrics_.dropped_unproven.Add();
      return false;
    case RequestForm::kRecordOnly:
    case RequestForm::kProofField:
      // A client older than cookies can never be admitted here: tell it to
      // update, within the budget for replies to addresses that showed
      // nothing (the refusal is far larger than the request).
      metrics_.refused_outdated.Add();
      egress_.Refuse(from, nullptr, now, kRefusedVersion, r, Egress::Kind::kRefusalToStranger);
      return false;
    case RequestForm::kTrailer:
      break;
  }
  CookieJar::Verdict v = cookies_.CheckFor(from, r, now);
  if (v == CookieJar::Verdict::kOk) return true;
  CountCookie(v);
  uint8_t cookie[kCookieBytes];
  cookies_.MintFor(from, r, now, cookie);
  Challenge(from, r.nonce, cookie);
  return false;
}

// A valid cookie is as good as the proof: it too shows the request came
// from whoever receives at the member's address, so a client whose Hello
// was lost can ask again with the cookie and be sent its proof.
bool Verification::Proven(ClientTable::Client& me, const Request& r, const GhostAddr& from,
                          double now) {
  if (!MayCheck(me, from, now)) return false;
  if (((r.form == RequestForm::kProofField || r.form == RequestForm::kTrailer) &&
       r.proof == me.proof) ||
      (r.form == RequestForm::kTrailer &&
       cookies_.CheckFor(from, r, now) == CookieJar::Verdict::kOk)) {
    Right(me, now);
    return true;
  }
  Wrong(me, &r, from, now);
  return false;
}

// The proof goes in bytes 0-3 of a pose (which forwarding overwrites, so no
// receiver sees it) and is a Leave's whole payload.
bool Verification::Proven(ClientTable::Client& me, const PacketBuf& p, const GhostAddr& from,
                          double now) {
  if (!MayCheck(me, from, now)) return false;
  uint32_t v = 0;
  if (p.h.payload_size >= sizeof v) std::memcpy(&v, p.payload, sizeof v);
  if (p.h.payload_size >= sizeof v && v == me.proof) {
    Right(me, now);
    return true;
  }
  Wrong(me, nullptr, from, now);
  return false;
}

// Nobody can tell a member's datagrams from forged ones without checking
// them, and each check is a guess at a 32-bit secret; so checks that come
// out wrong are budgeted, and past the budget nothing is checked, the
// member's own datagrams included. The flood costs the member its poses
// while it lasts, never its place: one line says so, and a member that
// has shown nothing for longer than the expiry is held, not expired.
bool Verification::MayCheck(ClientTable::Client& me, const GhostAddr& from, double now) {
  if (me.wrong_proofs.Available({kWrongProofsPerSec, kWrongProofBurst}, now) >= 1.0) {
    return true;
  }
  metrics_.dropped_flooded.Add();
  me.last_wrong = now;
  if (!me.flooded) {
    me.flooded = true;
    metrics_.proof_mutes.Add();
    warnings_.Warn(MakeLogEvent("W",
                                "{} (session {}) is flooded with wrong proofs: nothing from "
                                "there is checked until it stops, the member's own datagrams "
                                "included",
                                from, me.session_id),
                   from, now);
  }
  if (now - me.proven_at > kClientTimeoutSec && now - me.proven_at < kFloodHoldSec) {
    if (!me.held) table_.SetHeld(me, true);
    table_.Hold(me, now);
  }
  return false;
}

void Verification::Right(ClientTable::Client& me, double now) {
  me.flooded = false;
  if (me.held) table_.SetHeld(me, false);
  if (me.suspect && now - me.last_wrong >= kSuspectSec) table_.SetSuspect(me, false);
}

void Verification::Wrong(ClientTable::Client& me, const Request* r, const GhostAddr& from,
                         double now) {
  metrics_.dropped_bad_proof.Add();
  me.wrong_proofs.Take({kWrongProofsPerSec, kWrongProofBurst}, now);
  me.last_wrong = now;
  if (!me.suspect) table_.SetSuspect(me, true);
  if (r == nullptr || r->form != RequestForm::kTrailer) return;
  CountCookie(cookies_.CheckFor(from, *r, now));
  uint8_t cookie[kCookieBytes];
  cookies_.MintFor(from, *r, now, cookie);
  Challenge(from, r->nonce, cookie);
}

// The room list is 1,273 bytes: on a verifying relay it goes only to an
// address that has sent back a List cookie. An original List (no nonce)
// cannot be challenged, being smaller than any Challenge.
bool Verification::ListVouched(const GhostAddr& from, const PacketBuf& p, double now) {
  ListRequest lr;
  if (!ReadListRequest(p, lr)) {
    metrics_.dropped_unproven.Add();
    return false;
  }
  const auto* nonce = reinterpret_cast<const uint8_t*>(&lr.nonce);
  CookieJar::Verdict v = cookies_.Check(from, CookieJar::kList, nonce, sizeof lr.nonce, lr.cookie, now);
  if (v == CookieJar::Verdict::kOk) return true;
  CountCookie(v);
  uint8_t cookie[kCookieBytes];
  cookies_.Mint(from, CookieJar::kList, nonce, sizeof lr.nonce, now, cookie);
  Challenge(from, lr.nonce, cookie);
  return false;
}

void Verification::Challenge(const GhostAddr& to, uint64_t nonce, const uint8_t* cookie) {
  PacketBuf out;
  egress_.Emit(Egress::Kind::kChallenge, to, nullptr, 0.0, [&]() -> const PacketBuf& {
    BuildChallenge(out, nonce, cookie);
    return out;
  });
}

}  // namespace korvid::native_ghost
