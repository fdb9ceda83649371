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
#include "korvid_native_relay_warnings.h"

namespace korvid::native_ghost {

class Verification {
 public:
  Verification(const RelayConfig& config, RelayMetrics& metrics, Egress& egress,
               ClientTable& table, Warnings& warnings)
      : config_(config), metrics_(metrics), egress_(egress), table_(table), warnings_(warnings) {}

  // A connection's address is proven by the connection itself: only
  // datagram senders are challenged and asked for proofs.
  bool Verifies(const GhostAddr& from) const {
    return config_.verify_senders && !GhostAddrIsConnection(from);
  }
  // A stranger's request: true when its cookie shows it receives at its
  // address; otherwise it is challenged (or, too old to be, refused).
  bool Vouched(const GhostAddr& from, const Request& r, double now);
  // A datagram from a member's address that speaks for it (a request, or
  // a pose or Leave): true when it shows it is the member's own. Its proof
  // (or a request's valid cookie) is checked only while the member's
  // budget of wrong proofs lasts; a wrong one spends it and a request is
  // challenged, and past it the datagram is dropped unchecked, whatever it
  // carries.
  bool Proven(ClientTable::Client& me, const Request& r, const GhostAddr& from, double now);
  bool Proven(ClientTable::Client& me, const PacketBuf& p, const GhostAddr& from, double now);
  // A List on a verifying relay: true when it may be answered.
  bool ListVouched(const GhostAddr& from, const PacketBuf& p, double now);
  CookieJar& cookies() { return cookies_; }
  const CookieJar& cookies() const { return cookies_; }

 private:
  void Challenge(const GhostAddr& to, uint64_t nonce, const uint8_t* cookie);
  void CountCookie(CookieJar::Verdict v);
  bool MayCheck(ClientTable::Client& me, const GhostAddr& from, double now);
  void Right(ClientTable::Client& me, double now);
  void Wrong(ClientTable::Client& me, const Request* r, const GhostAddr& from, double now);

  const RelayConfig& config_;
  RelayMetrics& metrics_;
  Egress& egress_;
  ClientTable& table_;
  Warnings& warnings_;
  CookieJar cookies_;
};

}  // namespace korvid::native_ghost
