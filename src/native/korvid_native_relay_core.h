// SPDX-License-Identifier: MIT
// The relay's decisions, with no thread, socket or clock of its own: the
// client table and the policies that judge every datagram (admission,
// verification, sealed sessions, the egress gate), driven by a few calls.
// Where a datagram goes: OnDatagram (acceptance, the sender, the type),
// then _verification.cpp or _sessions.cpp, _admission.cpp, the handlers
// in _handlers.cpp, and out through _egress.cpp. Not thread-safe: its host
// calls it from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korvid_native_ghost_metrics.h"
#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_self_guard.h"
#include "korvid_native_ghost_snapshot.h"
#include "korvid_native_ghost_table.h"
#include "korvid_native_relay_config.h"

namespace korvid::native_ghost {

class Admission;
class Egress;
class Sessions;
class Verification;
class Warnings;
struct Handlers;
class Rosters;
struct RelayKey;

class RelayCore {
 public:
  explicit RelayCore(RelayMetrics& metrics);
  ~RelayCore();
  RelayCore(const RelayCore&) = delete;
  RelayCore& operator=(const RelayCore&) = delete;

  // Read by every policy; change it only between calls.
  RelayConfig& config() { return config_; }
  const RelayConfig& config() const { return config_; }
  void SetBudgetLimits(const BudgetLimits& limits);
  // The relay's long-term key, which sealed sessions prove (a fresh one,
  // kept nowhere, until this is called).
  void SetRelayKey(std::shared_ptr<const RelayKey> key);
  const RelayKey& relay_key() const;

  // n bytes received from `from` (a datagram's source, or a connection's
  // record) at `now`: judged, handled, and followed by the sweep.
  void OnDatagram(const GhostAddr& from, const PacketBuf& p, int n, double now);
  // Nothing arrived: only the sweep.
  void OnIdle(double now);
  // A connection ended: its member, if any, is forgotten at once.
  void OnConnectionClosed(const GhostAddr& record, double now);
  // Poses the in-kernel fan-out copied and sent up marked are taken as such.
  void SetKernelCopies(bool on) { kernel_copies_ = on; }

  // Hand-over: what a new process needs to serve the same players, and
  // taking it in (before any datagram). At most max_clients are kept: the
  // most recently active; `dropped` says how many were not.
  Snapshot Capture(double now) const;
  void Restore(const Snapshot& s, size_t& dropped);

  ClientTable& table() { return table_; }
  const ClientTable& table() const { return table_; }
  Egress& egress() { return *egress_; }
  Admission& admission() { return *admission_; }
  SelfGuard& self_guard() { return self_guard_; }
  // This relay's instance: drawn at start, kept across hand-overs, so a
  // client can tell a relay that knows its session from one that does not.
  uint64_t instance() const { return instance_; }

 private:
  void HandlePacket(const GhostAddr& from, const PacketBuf& p, double now);
  void HandleRequest(const GhostAddr& from, ClientTable::Client* me, const PacketBuf& p,
                     double now);
  void HandleMember(ClientTable::Client& me, const GhostAddr& from, const PacketBuf& p,
                    double now);
  bool HandleKernelCopied(const GhostAddr& from, const PacketBuf& p, double now);
  void HandleSealed(const GhostAddr& from, const PacketBuf& p, int n, double now);
  void Sweep(double now);
  void UpdateGauges();
  void CountType(uint8_t type);

  RelayConfig config_;
  RelayMetrics& metrics_;
  ClientTable table_;
  SelfGuard self_guard_;
  std::unique_ptr<Warnings> warnings_;
  std::unique_ptr<Egress> egress_;
  std::unique_ptr<Verification> verification_;
  std::unique_ptr<Admission> admission_;
  std::unique_ptr<Handlers> handlers_;
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<Rosters> rosters_;
  bool kernel_copies_ = false;
  uint64_t instance_ = 0;
};

}  // namespace korvid::native_ghost
