// SPDX-License-Identifier: MIT
#include "korvid_native_relay_egress.h"

#include "korvid_native_ghost_rights.h"
#include "korvid_native_relay_replies.h"

namespace korvid::native_ghost {

bool Egress::GateOpen(Kind kind, const GhostAddr& to, ClientTable::Client* member, double now) {
  switch (kind) {
    case Kind::kRoster:
      if (member == nullptr || !RightsOf(*member).rosters) return false;
      [[fallthrough]];  // and within the member's Hellos
    case Kind::kHello:
    case Kind::kRefusal: {
      // A member whose address is proven (a verifying relay's, a sealed
      // session's or one over a connection) has a budget of its own. An
      // open relay's members may be anyone's forged address: their Hellos
      // have the address's budget, and every refusal, far larger than what
      // asked for it, the one budget all strangers share.
      bool own = member != nullptr &&
                 (config_.verify_senders || member->sealed != 0 || GhostAddrIsConnection(to));
      bool ok = own ? member->hellos.Take(budget_.limits().hello_per_addr, now)
                : kind != Kind::kRefusal ? budget_.Allow(ReplyBudget::kHello, to, now)
                                       : budget_.Allow(ReplyBudget::kRefusalToStranger, to, now);
      if (!ok) metrics_.held_hello.Add();
      return ok;
    }
    case Kind::kRefusalToStranger:
      if (budget_.Allow(ReplyBudget::kRefusalToStranger, to, now)) return true;
      metrics_.held_hello.Add();
      return false;
    case Kind::kChallenge:
    case Kind::kPath:
      return true;
    case Kind::kRooms:
      // With join tokens, room codes and names are for members only.
      if (config_.join_keys && member == nullptr) {
        metrics_.dropped_not_member.Add();
        return false;
      }
      // Members are budgeted too: on an open relay a forged Join would
      // otherwise put a victim's address in the table and open it to
      // unbounded replies.
      if (budget_.Allow(ReplyBudget::kList, to, now)) return true;
      metrics_.held_list.Add();
      return false;
    case Kind::kPoseCopy:
      return member != nullptr && RightsOf(*member).receive;
  }
  return false;
}

bool Egress::AllowAdmission(const GhostAddr& from, double now) {
  if (budget_.Allow(ReplyBudget::kAdmit, from, now)) return true;
  metrics_.held_admit.Add();
  return false;
}

void Egress::Refuse(const GhostAddr& to, ClientTable::Client* member, double now,
                    RefusalReason why, const Request& r, Kind kind) {
  if (r.form == RequestForm::kMalformed) return;
  PacketBuf out;
  Emit(kind, to, member, now, [&]() -> const PacketBuf& {
    BuildRefusal(out, why, r);
    return out;
  });
}

// By the recipient's transport: datagrams through the sink, a connection's
// messages onto its ring in the hub, which its serving thread writes out.
void Egress::Queue(Kind kind, const GhostAddr& to, ClientTable::Client* member,
                   const PacketBuf& p) {
  SendKind counted = kind == Kind::kRooms      ? SendKind::kRooms
                     : kind == Kind::kPoseCopy  ? SendKind::kPose
                     : kind == Kind::kChallenge ? SendKind::kChallenge
                                                : SendKind::kHello;
  const PacketBuf* out = &p;
  PacketBuf sealed;
  if (member != nullptr && member->sealed != 0) {
    if (sealer_ == nullptr || !sealer_->Seal(*member, p, sealed)) return;
    out = &sealed;
  }
  if (GhostAddrIsConnection(to)) {
    int dropped = hub_ != nullptr ? hub_->Send(to, out, PacketSize(*out), counted) : -1;
    if (dropped > 0) metrics_.ws_dropped_slow_reader.Add(static_cast<uint64_t>(dropped));
    return;
  }
  if (sink_ != nullptr) sink_->Send(counted, to, out, PacketSize(*out));
}

}  // namespace korvid::native_ghost
