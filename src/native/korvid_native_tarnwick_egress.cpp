// The egress gate: every datagram the relay sends passes here, so each
// kind's rule is written once. Replies go to any address but are budgeted
// per source network, since the address may be forged, and on a verifying
// relay Hellos to clients that have not proved their address share one
// budget besides, and they get nothing else; forwarded copies are not
// budgeted (a room's traffic is its members' own) but go only to members
// that may receive them. Runs with mu_ held.
#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {

bool Tarnwick::GateOpen(Outgoing kind, const GhostAddr& to, const Client* member,
                        double now) {
  bool unproven = verify_senders_ && member != nullptr && !member->verified;
  switch (kind) {
    case Outgoing::kHello:
      if (budget_.Allow(unproven ? ReplyBudget::kHelloUnverified : ReplyBudget::kHello, to,
                        now)) {
        return true;
      }
      metrics_.held_hello.Add();
      return false;
    case Outgoing::kRefusal:
      // On a verifying relay a refusal may be aimed at a forged victim,
      // member or not.
      if (budget_.Allow(verify_senders_ && !(member != nullptr && member->verified)
                            ? ReplyBudget::kRefusalUnproven
                            : ReplyBudget::kHello,
                        to, now)) {
        return true;
      }
      metrics_.held_hello.Add();
      return false;
    case Outgoing::kRooms:
      // With join tokens, room codes and names are for members only.
      if (join_keys_ && member == nullptr) {
        metrics_.dropped_not_member.Add();
        return false;
      }
      if (unproven) {
        metrics_.dropped_unverified.Add();
        return false;
      }
      // Members are budgeted too: a forged Join would otherwise put a
      // victim's address in the table and open it to unbounded replies.
      if (budget_.Allow(ReplyBudget::kList, to, now)) return true;
      metrics_.held_list.Add();
      return false;
    case Outgoing::kPoseCopy:
      // Unverified members may be forged victims: they get nothing.
      return member != nullptr && !unproven;
  }
  return false;
}

void Tarnwick::Refuse(const GhostAddr& to, const Client* member, double now,
                      RefusalReason why) {
  PacketBuf out;
  Emit(Outgoing::kRefusal, to, member, now, [&]() -> const PacketBuf& {
    HelloPayload refusal{};
    refusal.version = kGhostVersion;
    BuildPacket(out, kTypeHello, &refusal, sizeof refusal);
    out.payload[kRefusalReasonOffset] = why;
    return out;
  });
}

void Tarnwick::Queue(Outgoing kind, const GhostAddr& to, const PacketBuf& p) {
  SendKind counted = kind == Outgoing::kRooms      ? SendKind::kRooms
                     : kind == Outgoing::kPoseCopy ? SendKind::kPose
                                                   : SendKind::kHello;
  if (GhostSink* out = Out()) out->Send(counted, to, &p, PacketSize(p));
}

}  // namespace korvid::native_ghost
