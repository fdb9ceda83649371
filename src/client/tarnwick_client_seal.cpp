// SPDX-License-Identifier: MIT
#include "tarnwick_client_seal.hpp"

#include <sodium.h>

#include <cstring>

namespace korvid::ghost_client {

// Runs the client's half of a sealed handshake, then seals and opens the session's datagrams.
// Begin draws a key pair and nonce; BuildJoin sends them bare until OnChallenge has stored a
// cookie and sealed the request, after which it sends those too. OnAccept derives the session keys
// and sets established_, which Seal, Open and IsReset need before they do anything. Accepts and
// later datagrams from the relay share one key and one replay window. The relay key outlives
// Clear, so it also binds later handshakes.
void SealedSession::PinRelayKey(const uint8_t key[ng::kX25519Bytes]) {
  std::memcpy(relay_key_, key, ng::kX25519Bytes);
  pinned_ = known_key_ = true;
}

// Leaves `out` untouched when it returns false.
bool SealedSession::RelayKey(uint8_t out[ng::kX25519Bytes]) const {
  if (!known_key_) return false;
  std::memcpy(out, relay_key_, ng::kX25519Bytes);
  return true;
}

void SealedSession::Begin(const ng::SealedRequest& request) {
  // Clear leaves request_ alone, so the stored request() can be passed back in to start over.
  Clear();
  request_ = request;
  ng::NewKeyPair(secret_, ephemeral_);
  // Zero is what nonce_ holds before the first handshake, so a drawn zero is thrown away.
  do {
    randombytes_buf(&nonce_, sizeof nonce_);
  } while (nonce_ == 0);
  handshaking_ = true;
}

void SealedSession::BuildJoin(ng::PacketBuf& out) const {
  ng::SealedJoin j{};
  j.record.version = ng::kSealedVersion;
  std::memcpy(j.ephemeral, ephemeral_, sizeof j.ephemeral);
  j.nonce = nonce_;
  // Before a Challenge the cookie and request go out as zeros, so the Join has the same size
  // either way.
  if (challenged_) {
    std::memcpy(j.cookie, cookie_, sizeof j.cookie);
    std::memcpy(j.request, sealed_request_, sizeof j.request);
  }
  ng::BuildPacket(out, ng::kTypeJoin, &j, sizeof j);
}

SealedSession::Challenged SealedSession::OnChallenge(const uint8_t* payload, size_t n,
                                                    uint8_t key[ng::kX25519Bytes]) {
  if (!handshaking_ || n != sizeof(ng::SealedChallenge)) return Challenged::kNotOurs;
  ng::SealedChallenge c;
  std::memcpy(&c, payload, sizeof c);
  if (c.nonce != nonce_) return Challenged::kNotOurs;
  // With no known key this check is skipped and the offered key is adopted below. On a mismatch
  // nothing is stored, so the handshake can still take a Challenge with the right key.
  if (known_key_ && sodium_memcmp(c.relay_key, relay_key_, ng::kX25519Bytes) != 0) {
    std::memcpy(key, c.relay_key, ng::kX25519Bytes);
    return Challenged::kWrongKey;
  }
  std::memcpy(cookie_, c.cookie, sizeof cookie_);
  if (!challenged_) {
    // The request is sealed once, to this key: a Join sent again, with a
    // newer cookie, carries the very same bytes.
    if (!ng::SharedSecret(secret_, c.relay_key, es_)) return Challenged::kNotOurs;
    // h0_ and es_ are kept as members because OnAccept needs both again, for the refusal key and
    // for the session keys.
    ng::HandshakeHash(c.relay_key, ephemeral_, nonce_, h0_);
    ng::DirectionKeys k;
    ng::RequestKey(h0_, es_, k);
    ng::PacketBuf join;
    // Rebuilds the start of the Join as the data the box is bound to. The fields set here must
    // match what BuildJoin writes, or the request would not open at the relay.
    ng::SealedJoin j{};
    j.record.version = ng::kSealedVersion;
    std::memcpy(j.ephemeral, ephemeral_, sizeof j.ephemeral);
    j.nonce = nonce_;
    std::memcpy(join.payload, &j, sizeof j);
    // Number 0 is used once under this key, since challenged_ stops a second sealing.
    ng::SealBox(k, 0, join.payload, ng::kSealedJoinBound, reinterpret_cast<const uint8_t*>(&request_),
                sizeof request_, sealed_request_);
    sodium_memzero(&k, sizeof k);
    std::memcpy(relay_key_, c.relay_key, ng::kX25519Bytes);
    known_key_ = true;
    challenged_ = true;
  }
  return Challenged::kOk;
}

SealedSession::Accepted SealedSession::OnAccept(const uint8_t* payload, size_t n,
                                                ng::PacketBuf& hello, uint8_t& reason) {
  if (n < sizeof(ng::AcceptHead) + ng::kTagBytes || !challenged_) return Accepted::kNotOurs;
  ng::AcceptHead head;
  std::memcpy(&head, payload, sizeof head);
  if (head.nonce != nonce_) return Accepted::kNotOurs;
  // The header and head as they came: what the box is bound to.
  uint8_t ad[sizeof(ng::PacketHeader) + sizeof head];
  // The caller passes only the payload, so the header is rebuilt with n as its size; any
  // difference from the header the relay sealed makes the box fail to open.
  ng::PacketHeader h{ng::kGhostMagic, ng::kTypeAccept, static_cast<uint16_t>(n)};
  std::memcpy(ad, &h, sizeof h);
  std::memcpy(ad + sizeof h, &head, sizeof head);
  const uint8_t* box = payload + sizeof head;
  size_t box_len = n - sizeof head;
  static const uint8_t kZero[ng::kX25519Bytes] = {};
  // An all-zero ephemeral key marks a refusal. Its box holds one byte, the reason, which must
  // equal the packet number: reason 3 comes under number 3.
  if (std::memcmp(head.ephemeral, kZero, sizeof kZero) == 0) {
    ng::DirectionKeys k;
    ng::RefusalKey(h0_, es_, k);
    uint8_t r = 0;
    if (box_len != 1 + ng::kTagBytes || !ng::OpenBox(k, head.pn, ad, sizeof ad, box, box_len, &r) ||
        r != head.pn) {
      return Accepted::kNotOurs;
    }
    reason = r;
    return Accepted::kRefused;
  }
  if (box_len < sizeof(ng::Welcome) + ng::kTagBytes) return Accepted::kNotOurs;
  // Once established, secret_ is wiped and the keys cannot be derived again, so a repeated Accept
  // is opened with the stored ones.
  ng::SessionKeys keys = keys_;
  if (!established_) {
    uint8_t ee[32];
    if (!ng::SharedSecret(secret_, head.ephemeral, ee)) return Accepted::kNotOurs;
    ng::SessionKeysFrom(h0_, head.ephemeral, es_, ee, keys);
    sodium_memzero(ee, sizeof ee);
  }
  if (!window_.IsNew(head.pn)) return Accepted::kNotOurs;
  uint8_t plain[ng::kGhostMaxPayload];
  if (!ng::OpenBox(keys.down, head.pn, ad, sizeof ad, box, box_len, plain)) {
    return Accepted::kNotOurs;
  }
  // Marked only after the box opens, so a forged packet cannot use up a number the relay has yet
  // to send.
  window_.Mark(head.pn);
  size_t plain_len = box_len - ng::kTagBytes;
  ng::Welcome w;
  std::memcpy(&w, plain, sizeof w);
  // State changes only here, after a successful open; an Accept that fails leaves the handshake
  // ready for another.
  if (!established_) {
    keys_ = keys;
    connection_id_ = w.connection_id;
    std::memcpy(reset_token_, w.reset_token, sizeof reset_token_);
    established_ = true;
    handshaking_ = false;
    sodium_memzero(secret_, sizeof secret_);
  }
  ng::BuildPacket(hello, ng::kTypeHello, plain + sizeof w,
                  static_cast<uint16_t>(plain_len - sizeof w));
  return Accepted::kAdmitted;
}

bool SealedSession::Seal(uint8_t type, const void* payload, size_t n, ng::PacketBuf& out) {
  if (!established_ || ng::kSealedUpHead + 1 + n + ng::kTagBytes > ng::kGhostMaxPayload) {
    return false;
  }
  // Taken after the size check, so a refused call uses no number. The first datagram goes under 1,
  // and last_pn() then gives 1.
  uint64_t pn = send_pn_++;
  out.h.magic = ng::kGhostMagic;
  out.h.type = ng::kTypeSealed;
  out.h.payload_size = static_cast<uint16_t>(ng::kSealedUpHead + 1 + n + ng::kTagBytes);
  std::memcpy(out.payload, &connection_id_, 8);
  std::memcpy(out.payload + 8, &pn, 8);
  uint8_t* body = out.payload + ng::kSealedUpHead;
  body[0] = type;
  if (n != 0) std::memcpy(body + 1, payload, n);
  // Sealed in place, with the type byte hidden inside. The header, connection id and number are
  // bound to the box, so they must be written before this call.
  ng::SealBox(keys_.up, pn, reinterpret_cast<const uint8_t*>(&out),
              sizeof out.h + ng::kSealedUpHead, body, n + 1, body);
  return true;
}

bool SealedSession::Open(const uint8_t* data, size_t n, ng::PacketBuf& inner, uint64_t& pn) {
  if (!established_ || n < sizeof(ng::PacketHeader) + ng::kSealedDownHead + 1 + ng::kTagBytes ||
      n > sizeof(ng::PacketBuf)) {
    return false;
  }
  std::memcpy(&pn, data + sizeof(ng::PacketHeader), sizeof pn);
  if (!window_.IsNew(pn)) return false;
  size_t head = sizeof(ng::PacketHeader) + ng::kSealedDownHead;
  size_t sealed = n - head;
  // Opened just behind the header it will have, as the relay does.
  auto* at = reinterpret_cast<uint8_t*>(&inner) + offsetof(ng::PacketBuf, payload) - 1;
  if (!ng::OpenBox(keys_.down, pn, data, head, data + head, sealed, at)) return false;
  window_.Mark(pn);
  // This byte overlaps the end of inner's header, so it is read before the header is filled in.
  uint8_t type = at[0];
  inner.h.magic = ng::kGhostMagic;
  inner.h.type = type;
  inner.h.payload_size = static_cast<uint16_t>(sealed - ng::kTagBytes - 1);
  return true;
}

// Compared in constant time against the token the Welcome carried, so timing does not show how
// many bytes matched.
bool SealedSession::IsReset(const uint8_t* payload, size_t n) const {
  return established_ && n == ng::kResetTokenBytes &&
         sodium_memcmp(payload, reset_token_, ng::kResetTokenBytes) == 0;
}

void SealedSession::Clear() {
  handshaking_ = challenged_ = established_ = false;
  sodium_memzero(secret_, sizeof secret_);
  sodium_memzero(es_, sizeof es_);
  sodium_memzero(&keys_, sizeof keys_);
  std::memset(cookie_, 0, sizeof cookie_);
  connection_id_ = 0;
  // Numbers may start again at 1 because the old keys are gone and the next handshake makes new
  // ones.
  send_pn_ = 1;
  window_ = ng::ReplayWindow{};
}

}  // namespace korvid::ghost_client
