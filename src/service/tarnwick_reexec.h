// SPDX-License-Identifier: MIT
// A reload in place (the unit's reload, and a package upgrade): the relay
// becomes the new command line by execve, in the same process, with its UDP
// socket and its state (a sealed memfd) left open across the exec and named
// in TARNWICK_INHERITED. The pause is the exec and a start, with no sandbox
// to build and no new process for the service manager to adopt: the relay
// stays its child, so a restart or a crash later is handled as for any
// child. Should the new command fail to start, the same socket and state
// wait in systemd's descriptor store (stored just before the exec) for the
// restart that follows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvid_native_ghost_fd.h"

namespace korvid::tarnwick_service {

// Executes `argv` (binary first) with the socket and state; returns only
// if it could not, with why, having put everything back.
std::string ExecWithPlayers(int udp, const std::vector<uint8_t>& state,
                            const std::vector<std::string>& argv);

// In the new command: what the exec left (false: nothing, or `why` when
// something was there but could not be read). Called once, early.
bool TakeInherited(native_ghost::UniqueFd& udp, std::vector<uint8_t>& state, std::string& why);

}  // namespace korvid::tarnwick_service
