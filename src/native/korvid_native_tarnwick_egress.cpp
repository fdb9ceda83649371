// SPDX-License-Identifier: MIT
// The egress gate: every datagram the relay sends passes here, so each
// kind's rule is written once. Replies to an address that may be forged
// are budgeted per source network, and refusals to addresses that showed
// nothing share one budget besides; a verifying relay's members, whose
// addresses are proven, have budgets of their own that no forger can
// spend. Challenges are never larger than what they answer and need none.
// Forwarded copies are not budgeted (a room's traffic is its members' own)
// but go only to members the rights let receive. Runs with mu_ held.
#include <cstring>

#include "korvid_native_ghost_rights.h"
#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {

bool Tarnwick::GateOpen(Outgoing kind, const GhostAddr& to, Client* member, double now) {
  switch (kind) {
    case Outgoing::kHello:
    case Outgoing::kRefusal: {
      // A member whose address is proven (a verifying relay's, or one
      // over a connection) has a budget of its own.
      bool own = member != nullptr && (verify_senders_ || GhostAddrIsConnection(to));
      bool ok = own ? member->hellos.Take(budget_.limits().hello_per_addr, now)
                    : budget_.Allow(ReplyBudget::kHello, to, now);
      if (!ok) metrics_.held_hello.Add();
      return ok;
    }
    case Outgoing::kRefusalToStranger:
      if (budget_.Allow(ReplyBudget::kRefusalToStranger, to, now)) return true;
      metrics_.held_hello.Add();
      return false;
    case Outgoing::kChallenge:
      return true;
    case Outgoing::kRooms:
      // With join tokens, room codes and names are for members only.
      if (join_keys_ && member == nullptr) {
        metrics_.dropped_not_member.Add();
        return false;
      }
      // Members are budgeted too: on an open relay a forged Join would
      // otherwise put a victim's address in the table and open it to
      // unbounded replies.
      if (budget_.Allow(ReplyBudget::kList, to, now)) return true;
      metrics_.held_list.Add();
      return false;
    case Outgoing::kPoseCopy:
      return member != nullptr && RightsOf(*member).receive;
  }
  return false;
}

void Tarnwick::Refuse(const GhostAddr& to, Client* member, double now, RefusalReason why,
                      const Request& r, Outgoing kind) {
  if (r.form == RequestForm::kMalformed) return;
  PacketBuf out;
  Emit(kind, to, member, now, [&]() -> const PacketBuf& {
    HelloPayload refusal{};
    refusal.version = kGhostVersion;
    BuildPacket(out, kTypeHello, &refusal, sizeof refusal);
    out.payload[kRefusalReasonOffset] = why;
    if (r.nonced()) {
      HelloTrailer t{0, r.nonce};
      std::memcpy(out.payload + sizeof refusal, &t, sizeof t);
      out.h.payload_size = static_cast<uint16_t>(sizeof refusal + sizeof t);
    }
    return out;
  });
}

// By the recipient's transport: datagrams through the sink, a connection's
// messages onto its ring in the hub, which its serving thread writes out.
void Tarnwick::Queue(Outgoing kind, const GhostAddr& to, const PacketBuf& p) {
  SendKind counted = kind == Outgoing::kRooms      ? SendKind::kRooms
                     : kind == Outgoing::kPoseCopy ? SendKind::kPose
                     : kind == Outgoing::kChallenge ? SendKind::kChallenge
                                                    : SendKind::kHello;
  if (GhostAddrIsConnection(to)) {
    int dropped = hub_ != nullptr ? hub_->Send(to, &p, PacketSize(p), counted) : -1;
    if (dropped > 0) metrics_.ws_dropped_slow_reader.Add(static_cast<uint64_t>(dropped));
    return;
  }
  if (GhostSink* out = Out()) out->Send(counted, to, &p, PacketSize(p));
}

}  // namespace korvid::native_ghost
