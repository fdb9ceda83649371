// SPDX-License-Identifier: MIT
// Sender verification (--verify-senders): every source address is taken as
// forged until it has shown that it receives. A stranger shows it by
// sending back the cookie of a Challenge, a member by the proof its Hello
// gave it. Nothing here keeps state for an address that has shown nothing,
// and nothing answers one with more bytes than it sent. Runs with mu_ held.
#include <cstring>

#include "korvid_native_ghost_times.h"
#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {

bool Tarnwick::Vouched(const GhostAddr& from, const Request& r, double now) {
  switch (r.form) {
    case RequestForm::kMalformed:
      metrics_.dropped_unproven.Add();
      return false;
    case RequestForm::kRecordOnly:
    case RequestForm::kProofField:
      // A client older than cookies can never be admitted here: tell it to
      // update, within the budget for replies to addresses that showed
      // nothing (the refusal is far larger than the request).
      metrics_.refused_outdated.Add();
      Refuse(from, nullptr, now, kRefusedVersion, r, Outgoing::kRefusalToStranger);
      return false;
    case RequestForm::kTrailer:
      break;
  }
  switch (cookies_.CheckFor(from, r, now)) {
    case CookieJar::Verdict::kOk:
      return true;
    case CookieJar::Verdict::kAbsent:
      break;
    case CookieJar::Verdict::kExpired:
      metrics_.cookie_expired.Add();
      break;
    case CookieJar::Verdict::kBad:
      metrics_.cookie_bad.Add();
      break;
  }
  uint8_t cookie[kCookieBytes];
  cookies_.MintFor(from, r, now, cookie);
  Challenge(from, r.nonce, cookie);
  return false;
}

// A valid cookie is as good as the proof: it too shows the request came
// from whoever receives at the member's address, so a client whose Hello
// was lost can ask again with the cookie and be sent its proof.
bool Tarnwick::Proven(const Client& me, const Request& r, const GhostAddr& from, double now) {
  if (r.form != RequestForm::kRecordOnly && r.form != RequestForm::kMalformed &&
      r.proof == me.proof) {
    return true;
  }
  return r.nonced() && cookies_.CheckFor(from, r, now) == CookieJar::Verdict::kOk;
}

// The proof goes in bytes 0-3 of a pose (which forwarding overwrites, so no
// receiver sees it) and is a Leave's whole payload.
bool Tarnwick::CarriesProof(const Client& me, const PacketBuf& p) {
  if (p.h.payload_size < sizeof(uint32_t)) return false;
  uint32_t v;
  std::memcpy(&v, p.payload, sizeof v);
  return v == me.proof;
}

// Guessing a proof takes 2^31 tries on average; past a few wrong ones a
// second the member's unproven datagrams are ignored for a while, which
// makes guessing hopeless and costs the member nothing: its own datagrams
// carry the proof.
void Tarnwick::Unproven(Client& me, const Request* r, const GhostAddr& from, double now) {
  metrics_.dropped_bad_proof.Add();
  if (now < me.muted_until) return;
  if (!me.wrong_proofs.Take({kWrongProofsPerSec, kWrongProofBurst}, now)) {
    me.muted_until = now + kProofMuteSec;
    metrics_.proof_mutes.Add();
    return;
  }
  if (r == nullptr || !r->nonced()) return;
  switch (cookies_.CheckFor(from, *r, now)) {
    case CookieJar::Verdict::kExpired: metrics_.cookie_expired.Add(); break;
    case CookieJar::Verdict::kBad: metrics_.cookie_bad.Add(); break;
    default: break;
  }
  uint8_t cookie[kCookieBytes];
  cookies_.MintFor(from, *r, now, cookie);
  Challenge(from, r->nonce, cookie);
}

// The room list is 1,273 bytes: on a verifying relay it goes only to an
// address that has sent back a List cookie. An original List (no nonce)
// cannot be challenged, being smaller than any Challenge.
bool Tarnwick::ListVouched(const GhostAddr& from, const PacketBuf& p, double now) {
  ListRequest lr;
  if (!ReadListRequest(p, lr)) {
    metrics_.dropped_unproven.Add();
    return false;
  }
  const auto* nonce = reinterpret_cast<const uint8_t*>(&lr.nonce);
  switch (cookies_.Check(from, CookieJar::kList, nonce, sizeof lr.nonce, lr.cookie, now)) {
    case CookieJar::Verdict::kOk:
      return true;
    case CookieJar::Verdict::kAbsent:
      break;
    case CookieJar::Verdict::kExpired:
      metrics_.cookie_expired.Add();
      break;
    case CookieJar::Verdict::kBad:
      metrics_.cookie_bad.Add();
      break;
  }
  uint8_t cookie[kCookieBytes];
  cookies_.Mint(from, CookieJar::kList, nonce, sizeof lr.nonce, now, cookie);
  Challenge(from, lr.nonce, cookie);
  return false;
}

void Tarnwick::Challenge(const GhostAddr& to, uint64_t nonce, const uint8_t* cookie) {
  PacketBuf out;
  Emit(Outgoing::kChallenge, to, nullptr, 0.0, [&]() -> const PacketBuf& {
    ChallengePayload c;
    c.nonce = nonce;
    std::memcpy(c.cookie, cookie, sizeof c.cookie);
    BuildPacket(out, kTypeChallenge, &c, sizeof c);
    return out;
  });
}

}  // namespace korvid::native_ghost
