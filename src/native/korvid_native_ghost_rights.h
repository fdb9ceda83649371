// SPDX-License-Identifier: MIT
// What a member may do, decided here and nowhere else: the pose handler,
// the egress gate, the Hello and room-list builders, the table's counts and
// the in-kernel fan-out's flags all ask this function.
#pragma once

#include "korvid_native_ghost_table.h"

namespace korvid::native_ghost {

struct MemberRights {
  bool send;          // its poses are forwarded to its room
  bool receive;       // it is sent its room's poses
  bool in_roster;     // other members' Hellos list it
  bool in_room_list;  // the room list counts it and may show its name
  bool rosters;       // it is told at once when its room's roster changes
  // Its poses may be copied, and it may be sent copies, by the in-kernel
  // fan-out: a plain datagram member. A sealed member's datagrams are
  // sealed for it alone, and a connection is the relay's.
  bool kernel;
  bool operator==(const MemberRights&) const = default;
};

// Every member has shown that it receives at its address (a verifying
// relay admits nobody else). A refusal for a wrong protocol version mutes
// it and leaves it out of the room list, but it stays in rosters and hears
// its room, as it always did. A member flooded with forged proofs for
// longer than the expiry is kept (nobody can remove it that way) but sent
// nothing until it shows itself again, so a flood cannot aim its room at
// an address that left; and one whose proofs came wrong lately is left to
// the relay, which checks proofs within a budget, not to the kernel, which
// would check every guess.
inline MemberRights RightsOf(const ClientTable::Client& c) {
  return {.send = !c.refused,
          .receive = !c.held,
          .in_roster = true,
          .in_room_list = !c.refused,
          .rosters = !c.held && c.hears_rosters,
          .kernel = c.sealed == 0 && !GhostAddrIsConnection(c.addr) && !c.suspect};
}

}  // namespace korvid::native_ghost
