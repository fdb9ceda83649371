// SPDX-License-Identifier: MIT
// The egress gate: every datagram the relay sends passes here, so each
// kind's rule is written once. Replies to an address that may be forged
// are budgeted per source network, and refusals to addresses that showed
// nothing share one budget besides; members whose addresses are proven
// have budgets of their own that no forger can spend. Challenges are never
// larger than what they answer and need none. Forwarded copies are not
// budgeted (a room's traffic is its members' own) but go only to members
// the rights let receive. A sealed member's datagrams are sealed here, on
// their way out, whatever built them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvid_native_ghost_budget.h"
#include "korvid_native_ghost_connections.h"
#include "korvid_native_ghost_metrics.h"
#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_sink.h"
#include "korvid_native_ghost_table.h"
#include "korvid_native_relay_config.h"

namespace korvid::native_ghost {

// Turns a packet for a sealed member into the datagram that goes out.
class Sealer {
 public:
  virtual ~Sealer() = default;
  // False when it cannot be sealed (the session is gone): not sent.
  virtual bool Seal(ClientTable::Client& to, const PacketBuf& inner, PacketBuf& out) = 0;
};

class Egress {
 public:
  // Everything the relay sends, by the rules it leaves under.
  enum class Kind {
    kHello,              // to a member
    kRoster,             // to a member the rights say reads pushed rosters
    kRefusal,            // to a member, or to an address that showed it receives
    kRefusalToStranger,  // to an address that showed nothing
    kChallenge,          // never larger than what it answers: no budget
    kRooms,
    kPoseCopy,           // to a member the rights say may receive
    kPath,               // a path check, within what the new address sent: no budget
  };

  Egress(const RelayConfig& config, RelayMetrics& metrics) : config_(config), metrics_(metrics) {}

  void SetLimits(const BudgetLimits& limits) { budget_.SetLimits(limits); }
  // Where datagrams go (nullptr: nowhere), and connections' messages.
  void SetSink(GhostSink* sink) { sink_ = sink; }
  GhostSink* sink() const { return sink_; }
  void SetHub(ConnectionHub* hub) { hub_ = hub; }
  ConnectionHub* hub() const { return hub_; }
  void SetSealer(Sealer* sealer) { sealer_ = sealer; }

  // Handlers name the kind and the recipient (`member`, its record when it
  // has one); the gate applies that kind's budget or recipient rule and
  // queues the datagram. `build` returns the packet and runs only when the
  // gate is open, so a held reply costs no work.
  template <typename Build>
  void Emit(Kind kind, const GhostAddr& to, ClientTable::Client* member, double now,
            Build&& build) {
    if (GateOpen(kind, to, member, now)) Queue(kind, to, member, build());
  }
  // The refusal Hello for a plain request (sealed ones are refused inside
  // their handshake). A request shorter than its record is never answered.
  void Refuse(const GhostAddr& to, ClientTable::Client* member, double now, RefusalReason why,
              const Request& r, Kind kind = Kind::kRefusal);
  // A newcomer from `from`'s network, within the admission budget.
  bool AllowAdmission(const GhostAddr& from, double now);

 private:
  bool GateOpen(Kind kind, const GhostAddr& to, ClientTable::Client* member, double now);
  void Queue(Kind kind, const GhostAddr& to, ClientTable::Client* member, const PacketBuf& p);

  const RelayConfig& config_;
  RelayMetrics& metrics_;
  ReplyBudget budget_;
  GhostSink* sink_ = nullptr;
  ConnectionHub* hub_ = nullptr;
  Sealer* sealer_ = nullptr;
};

}  // namespace korvid::native_ghost
