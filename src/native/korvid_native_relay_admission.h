// SPDX-License-Identifier: MIT
// Admission: every rule that needs an address known to receive, here and
// only here: draining, the admission budget, join tokens, the player's
// seat and the cap; and the session ids newcomers get.
#pragma once

#include <cstdint>

#include "korvid_native_ghost_metrics.h"
#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_session_ids.h"
#include "korvid_native_ghost_table.h"
#include "korvid_native_ghost_token.h"
#include "korvid_native_relay_config.h"
#include "korvid_native_relay_egress.h"
#include "korvid_native_relay_warnings.h"

namespace korvid::native_ghost {

class Admission {
 public:
  Admission(const RelayConfig& config, RelayMetrics& metrics, ClientTable& table, Egress& egress,
            Warnings& warnings)
      : config_(config), metrics_(metrics), table_(table), egress_(egress), warnings_(warnings) {}

  // What became of a stranger's request: admitted (`member`), refused for
  // `reason` (the caller answers, in its request's form), or held by the
  // admission budget (no answer at all).
  struct Verdict {
    ClientTable::Client* member = nullptr;
    bool refused = false;
    RefusalReason reason = kRefusedUnknown;
  };
  Verdict Admit(const GhostAddr& from, const Request& r, double now);
  // A member's Join or Ping that moves it to another room needs a token
  // for that room (on a relay with join keys); staying needs none.
  bool AllowsMove(const ClientTable::Client& me, const Request& r, const GhostAddr& from,
                  double now);
  // Counts and logs a token refusal; what the refusal Hello says.
  RefusalReason CountTokenRefusal(TokenVerdict v, const GhostAddr& from, double now);

  // A request that asks for its session back (a browser's new connection,
  // a sealed client's new handshake): the member, moved to `from`, when the
  // id and secret match a resumable member of the same transport; nullptr
  // otherwise (the caller admits it afresh).
  ClientTable::Client* Resume(const GhostAddr& from, const Request& r, bool sealed, double now);

  // False when `to`'s address or network already holds its share of the
  // cap (counted, and said within the warnings' limits): a newcomer from
  // there is refused "full", a session is not moved or taken back there.
  // `member`: one already counted where it is, which a move would not add.
  bool WithinShares(const GhostAddr& to, const ClientTable::Client* member, double now);

  // Counting up from 1 on an open relay (0 means refusal on the wire),
  // random on a verifying one.
  uint32_t NextSessionId();
  uint32_t next_session() const { return next_session_; }
  void set_next_session(uint32_t v) { next_session_ = v != 0 ? v : 1; }

 private:
  bool TokenAdmits(const GhostAddr& from, const Request& r, double now, JoinToken& token,
                   RefusalReason& why);

  const RelayConfig& config_;
  RelayMetrics& metrics_;
  ClientTable& table_;
  Egress& egress_;
  Warnings& warnings_;
  uint32_t next_session_ = 1;
  RandomIds random_ids_;
  RandomIds proofs_;
};

}  // namespace korvid::native_ghost
