// SPDX-License-Identifier: MIT
// Sealed sessions, the relay's side: the handshake inside admission (a
// Join carrying an ephemeral key, the stateless Challenge with the relay's
// key, the Join again with its cookie and its request sealed, the Accept
// that admits or refuses it), every later datagram sealed both ways and
// found by its connection id rather than its address, a move to a new
// address once that address has answered a path check, a new handshake
// that takes a session back, and a stateless reset for an id nobody holds.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "korvid_native_ghost_cookie.h"
#include "korvid_native_ghost_metrics.h"
#include "korvid_native_ghost_relay_key.h"
#include "korvid_native_ghost_seal.h"
#include "korvid_native_ghost_session_ids.h"
#include "korvid_native_ghost_snapshot.h"
#include "korvid_native_ghost_table.h"
#include "korvid_native_relay_admission.h"
#include "korvid_native_relay_config.h"
#include "korvid_native_relay_egress.h"
#include "korvid_native_relay_handlers.h"

namespace korvid::native_ghost {

class Sessions : public Sealer, public ClientTable::Listener {
 public:
  Sessions(const RelayConfig& config, RelayMetrics& metrics, ClientTable& table, Egress& egress,
           Admission& admission, Handlers& handlers, CookieJar& cookies);

  void SetKey(std::shared_ptr<const RelayKey> key) { key_ = std::move(key); }
  const RelayKey& key() const { return *key_; }

  // A Join of version kSealedVersion from a datagram sender: challenged,
  // or (with its cookie) opened and admitted, taken back or refused.
  void OnHandshake(const GhostAddr& from, const PacketBuf& p, double now);
  // A sealed datagram: its member, with what it carried in `inner` (the
  // packet number in `pn`), or nullptr when it was dropped (and counted).
  // A datagram from a new address starts a path check there; the check's
  // answer moves the member.
  ClientTable::Client* Open(const GhostAddr& from, const PacketBuf& p, int n, double now,
                            PacketBuf& inner, uint64_t& pn);

  bool Seal(ClientTable::Client& to, const PacketBuf& inner, PacketBuf& out) override;
  void Removed(const ClientTable::Client& c) override;

  // Hand-over: a member's session, as the snapshot keeps it.
  bool Capture(const ClientTable::Client& c, SnapshotSession& out) const;
  void Restore(ClientTable::Client& c, const SnapshotSession& s);

 private:
  struct Session {
    uint32_t session_id = 0;
    uint64_t connection_id = 0;
    SessionKeys keys{};
    uint64_t send_pn = 1;  // 0: none yet
    ReplayWindow window;
    bool confirmed = false;  // the client has sealed something: it has its keys
    uint64_t nonce = 0;      // its handshake's, echoed in the Accept
    uint8_t ephemeral[kX25519Bytes] = {};        // the client's
    uint8_t relay_ephemeral[kX25519Bytes] = {};  // ours, in the Accept
    uint8_t reset_token[kResetTokenBytes] = {};
    // A move under way: the new address, what it must send back, when it
    // was last asked, and the bytes it may still be sent (what it sent).
    bool moving = false;
    GhostAddr to;
    uint8_t path[kPathDataBytes] = {};
    double asked_at = -1;
    size_t credit = 0;
  };
  using KeyBytes = std::array<uint8_t, kX25519Bytes>;
  struct KeyHash {
    size_t operator()(const KeyBytes& k) const {
      uint64_t v;
      std::memcpy(&v, k.data(), sizeof v);
      return static_cast<size_t>(v);
    }
  };

  Session* Of(const ClientTable::Client& c);
  uint32_t NewSession(ClientTable::Client& c);
  void Refuse(const GhostAddr& to, const SealedJoin& j, const uint8_t h0[32], const uint8_t es[32],
              RefusalReason why, double now);
  void Reset(const GhostAddr& to, uint64_t connection_id, int n, double now);
  void PathCheck(ClientTable::Client& me, Session& s, const GhostAddr& from, int n, double now);
  void Spend(const KeyBytes& ephemeral, double now);

  const RelayConfig& config_;
  RelayMetrics& metrics_;
  ClientTable& table_;
  Egress& egress_;
  Admission& admission_;
  Handlers& handlers_;
  CookieJar& cookies_;
  std::shared_ptr<const RelayKey> key_;
  std::vector<Session> slab_;  // by handle - 1
  std::vector<uint32_t> free_;
  std::unordered_map<uint64_t, uint32_t> by_connection_;
  std::unordered_map<KeyBytes, uint32_t, KeyHash> by_ephemeral_;
  // Every handshake's ephemeral key until its cookie has expired: a
  // captured Join sent again from its own address opens nothing once its
  // session is gone.
  std::unordered_map<KeyBytes, double, KeyHash> spent_;
  std::deque<std::pair<double, KeyBytes>> spent_order_;
  uint8_t random_[64] = {};
};

}  // namespace korvid::native_ghost
