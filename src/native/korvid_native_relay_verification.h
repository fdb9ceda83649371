// SPDX-License-Identifier: MIT
// Sender verification: every source address is taken as forged until it
// has shown that it receives. A stranger shows it by sending back the
// cookie of a Challenge, a member by the proof its Hello gave it. Nothing
// here keeps state for an address that has shown nothing, and nothing
// answers one with more bytes than it sent.
#pragma once

#include <cstdint>

#include "korvid_native_ghost_cookie.h"
#include "korvid_native_ghost_metrics.h"
#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_table.h"
#include "korvid_native_relay_config.h"
#include "korvid_native_relay_egress.h"

namespace korvid::native_ghost {

class Verification {
 public:
  Verification(const RelayConfig& config, RelayMetrics& metrics, Egress& egress)
      : config_(config), metrics_(metrics), egress_(egress) {}

  // A connection's address is proven by the connection itself: only
  // datagram senders are challenged and asked for proofs.
  bool Verifies(const GhostAddr& from) const {
    return config_.verify_senders && !GhostAddrIsConnection(from);
  }
  // A stranger's request: true when its cookie shows it receives at its
  // address; otherwise it is challenged (or, too old to be, refused).
  bool Vouched(const GhostAddr& from, const Request& r, double now);
  // A member's request: its proof, or a valid cookie, shows it is the
  // member's own.
  bool Proven(const ClientTable::Client& me, const Request& r, const GhostAddr& from,
              double now);
  // Bytes 0-3 of a pose, or a Leave's payload, hold the member's proof.
  static bool CarriesProof(const ClientTable::Client& me, const PacketBuf& p);
  // A datagram from a member's address that does not show its proof:
  // counted, limited, and (a request, within the limit) challenged.
  void Unproven(ClientTable::Client& me, const Request* r, const GhostAddr& from, double now);
  // A List on a verifying relay: true when it may be answered.
  bool ListVouched(const GhostAddr& from, const PacketBuf& p, double now);
  CookieJar& cookies() { return cookies_; }
  const CookieJar& cookies() const { return cookies_; }

 private:
  void Challenge(const GhostAddr& to, uint64_t nonce, const uint8_t* cookie);
  void CountCookie(CookieJar::Verdict v);

  const RelayConfig& config_;
  RelayMetrics& metrics_;
  Egress& egress_;
  CookieJar cookies_;
};

}  // namespace korvid::native_ghost
