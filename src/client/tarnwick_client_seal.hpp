// SPDX-License-Identifier: MIT
// A sealed session, the client's side: the handshake (a fresh ephemeral
// key and nonce; the Challenge's cookie and the relay's key, checked
// against a pinned one; the request sealed to that key; the Accept opened
// with the keys both sides now share) and every later datagram sealed and
// opened under a packet number, with a replay window. No sockets: the
// client core sends and receives what this builds and reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_seal.h"

namespace korvid::ghost_client {

namespace ng = korvid::native_ghost;

class SealedSession {
 public:
  // A key the relay must prove it holds; without one, the first key a
  // relay offers is trusted, and kept: a later handshake offering another
  // is refused.
  void PinRelayKey(const uint8_t key[ng::kX25519Bytes]);
  bool pinned() const { return pinned_; }
  // The key in use (pinned, or the first seen); false before one.
  bool RelayKey(uint8_t out[ng::kX25519Bytes]) const;

  // A new handshake for `request` (room, name, token, a session to take
  // back): a fresh ephemeral key and nonce, no cookie, no keys.
  void Begin(const ng::SealedRequest& request);
  bool handshaking() const { return handshaking_; }
  const ng::SealedRequest& request() const { return request_; }
  uint64_t nonce() const { return nonce_; }
  // The handshake's Join: the cookie and the sealed request once a
  // Challenge gave them. The same bytes every time for one cookie.
  void BuildJoin(ng::PacketBuf& out) const;

  enum class Challenged { kOk, kNotOurs, kWrongKey };
  // A sealed Challenge (its 56-byte payload): kNotOurs for another nonce;
  // kWrongKey when the relay's key is not the pinned or first one (`key`
  // is then what it offered).
  Challenged OnChallenge(const uint8_t* payload, size_t n, uint8_t key[ng::kX25519Bytes]);

  enum class Accepted { kAdmitted, kRefused, kNotOurs };
  // An Accept's payload: admitted (the Hello record and trailer in
  // `hello`, the keys in place), refused (`reason`), or nothing that opens.
  Accepted OnAccept(const uint8_t* payload, size_t n, ng::PacketBuf& hello, uint8_t& reason);
  bool established() const { return established_; }
  uint64_t connection_id() const { return connection_id_; }

  // A sealed datagram carrying `type` and `payload`; false when it would
  // not fit. last_pn() is the number it went under.
  bool Seal(uint8_t type, const void* payload, size_t n, ng::PacketBuf& out);
  uint64_t last_pn() const { return send_pn_ - 1; }
  // A sealed datagram from the relay: what it carried, or false (forged,
  // altered, replayed, or not one).
  bool Open(const uint8_t* data, size_t n, ng::PacketBuf& inner, uint64_t& pn);
  // A Reset's payload made by this session's relay for this session.
  bool IsReset(const uint8_t* payload, size_t n) const;

  // Forgets the session and any handshake (the pinned or first key stays).
  void Clear();

 private:
  bool pinned_ = false, known_key_ = false;
  uint8_t relay_key_[ng::kX25519Bytes] = {};

  bool handshaking_ = false;
  ng::SealedRequest request_{};
  uint8_t secret_[ng::kX25519Bytes] = {};
  uint8_t ephemeral_[ng::kX25519Bytes] = {};
  uint64_t nonce_ = 0;
  uint8_t cookie_[ng::kCookieBytes] = {};
  bool challenged_ = false;
  uint8_t h0_[32] = {};
  uint8_t es_[32] = {};
  uint8_t sealed_request_[sizeof(ng::SealedRequest) + ng::kTagBytes] = {};

  bool established_ = false;
  ng::SessionKeys keys_{};
  uint64_t connection_id_ = 0;
  uint8_t reset_token_[ng::kResetTokenBytes] = {};
  uint64_t send_pn_ = 1;
  ng::ReplayWindow window_;
};

}  // namespace korvid::ghost_client
