// SPDX-License-Identifier: MIT
#include "korvid_native_relay_verification.h"

#include <cstring>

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
bool Verification::Proven(const ClientTable::Client& me, const Request& r, const GhostAddr& from,
                          double now) {
  if ((r.form == RequestForm::kProofField || r.form == RequestForm::kTrailer) &&
      r.proof == me.proof) {
    return true;
  }
  return r.form == RequestForm::kTrailer &&
         cookies_.CheckFor(from, r, now) == CookieJar::Verdict::kOk;
}

// The proof goes in bytes 0-3 of a pose (which forwarding overwrites, so no
// receiver sees it) and is a Leave's whole payload.
bool Verification::CarriesProof(const ClientTable::Client& me, const PacketBuf& p) {
  if (p.h.payload_size < sizeof(uint32_t)) return false;
  uint32_t v;
  std::memcpy(&v, p.payload, sizeof v);
  return v == me.proof;
}

// Guessing a proof takes 2^31 tries on average; past a few wrong ones a
// second the member's unproven datagrams are ignored for a while, which
// makes guessing hopeless and costs the member nothing: its own datagrams
// carry the proof.
void Verification::Unproven(ClientTable::Client& me, const Request* r, const GhostAddr& from,
                            double now) {
  metrics_.dropped_bad_proof.Add();
  if (now < me.muted_until) return;
  if (!me.wrong_proofs.Take({kWrongProofsPerSec, kWrongProofBurst}, now)) {
    me.muted_until = now + kProofMuteSec;
    metrics_.proof_mutes.Add();
    return;
  }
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
