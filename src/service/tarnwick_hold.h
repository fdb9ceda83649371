// SPDX-License-Identifier: MIT
// The restart hold: what keeps a `systemctl restart` down to two short
// hand-overs. systemd stops a unit before it starts it again, and builds
// the new process's sandbox in between (tens of milliseconds nobody
// forwards in). So on the restart signal the relay first rings a bell, a
// Unix socket of a socket unit (tarnwick-hold.socket); systemd starts the
// hold (tarnwick --hold, a unit of its own) while the old relay still
// serves, the hold takes the players over through the control socket (as a
// hold, which only a relay that rang takes) and serves them while
// tarnwick.service restarts, and the new process takes them back through
// the hold's own control socket beside the relay's (PATH.hold), which
// exists only while a hold runs.
#pragma once

#include <string>

#include "korvid_native_ghost_fd.h"

namespace korvid::tarnwick_service {

// Asks for a hold: a connection to the bell, which systemd answers by
// starting one. False with `why` when nobody listens there.
bool RingHold(const std::string& bell, std::string& why);

// Where a hold listens for the relay that takes its players back.
std::string HoldPath(const std::string& control_socket);

// In the hold: the bell's listening socket systemd passed (named "bell"),
// with the rings already there answered (closed), so systemd does not
// start a hold again for them; invalid when there is none. Kept open while
// the hold runs: rings meanwhile go to this hold.
native_ghost::UniqueFd HoldBell();

}  // namespace korvid::tarnwick_service
