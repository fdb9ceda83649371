// SPDX-License-Identifier: MIT
// Restarts under systemd that keep every player: on `systemctl restart`
// (the unit's RestartKillSignal, SIGUSR2) the relay puts its UDP socket and
// its state (a memfd holding the snapshot) into systemd's file-descriptor
// store (FileDescriptorStoreMax=) and exits at once; the process systemd
// starts next gets both back (LISTEN_FDS, named "udp" and "state") and
// serves the same players from the same socket. A plain stop still drains,
// and systemd empties the store when the unit stops. And a crash: the
// socket and a checkpoint of the state, replaced every second, wait there
// for the process systemd starts after it. A restart with a hold
// (--restart-hold) leaves the socket and the state at the hand-over too,
// marked "held": the next process takes the players back from the hold,
// and falls back on these only if the hold is gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvid_native_ghost_fd.h"

namespace korvid::tarnwick_service {

// Whether a service manager takes notifications (and so descriptors).
bool StoreAvailable();
// Stores the socket and the state; false with `why` when it could not.
bool StoreForRestart(int udp, const std::vector<uint8_t>& state, std::string& why);
// A crash's way back: the state every second (named "checkpoint",
// replacing the last), and the socket with the first; what a process that
// died without a hand-over leaves in the store for the next.
bool StoreCheckpoint(int udp, const std::vector<uint8_t>& state, bool with_socket, std::string& why);
// A restart whose players went to a hold first.
bool StoreHeld(int udp, const std::vector<uint8_t>& state, std::string& why);

enum class Stored {
  kRestart,     // a restart's state: the players as they were left
  kCheckpoint,  // the process died: its last checkpoint
  kHeld,        // a hold serves them now; this is the state it began from
};
// What the last process stored, if anything (false: nothing was; `why`
// says what was wrong when something was but could not be read).
bool TakeFromStore(native_ghost::UniqueFd& udp, std::vector<uint8_t>& state, Stored& kind,
                   std::string& why);
// The state in a sealed memfd (nobody changes it between a process and the
// next), and read back; shared with the reload in place.
native_ghost::UniqueFd SealedState(const std::vector<uint8_t>& state, std::string& why);
bool ReadSealedState(int fd, std::vector<uint8_t>& state);

// Takes a restart's state (and a hold's mark) out again: the restart did
// not happen, and a crash must come back from the checkpoints instead.
void ForgetRestart();
// Empties the store once its contents are in use, so a crash later starts
// from a fresh socket and table instead of a stale state.
void ClearStore();

}  // namespace korvid::tarnwick_service
