// SPDX-License-Identifier: MIT
// What every signal does to the relay. Those that stop it (SIGINT, SIGTERM:
// a drain first if one is configured, and a second one ends the drain;
// SIGQUIT: at once), SIGHUP (reload) and SIGUSR2 (systemd restarting the
// unit: hand over through its descriptor store; ignored, with a line, where
// there is none) set flags the main loop reads.
// Every other signal whose default action would end or stop the process is
// ignored: a stray kill -ALRM, a terminal's SIGTSTP or a profiler's
// SIGPROF must not take a relay down. A fault signal (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT) sent by another process is
// ignored too; a real fault still ends it, as it must. SIGKILL and SIGSTOP
// cannot be caught.
#pragma once

#include <csignal>

namespace korvid::tarnwick_tools {

struct SignalFlags {
  volatile sig_atomic_t stop = 0;     // a stop signal came
  volatile sig_atomic_t signals = 0;  // how many (2 or more ends a drain)
  volatile sig_atomic_t hangups = 0;  // SIGHUPs not yet handled
  volatile sig_atomic_t restarts = 0;  // SIGUSR2s not yet handled
  // Set by InstallSignals: the calling thread's mask with the signals above
  // let in, for its waits (ppoll); they are blocked everywhere else.
  bool wait_mask_set = false;
  sigset_t wait_mask{};
};

// Installs the handlers for the life of the process; `flags` must outlive it.
// Called before any thread starts: the signals that set flags are blocked
// in this thread and so in every thread it starts, and are taken only
// while it waits with `flags.wait_mask`. Otherwise the kernel may hand one
// to a thread asleep in poll, and the main loop sees it a sleep later.
void InstallSignals(SignalFlags& flags);

}  // namespace korvid::tarnwick_tools
