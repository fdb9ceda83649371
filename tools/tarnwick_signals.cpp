// SPDX-License-Identifier: MIT
#include "tarnwick_signals.h"

#include <pthread.h>

#include <cstring>
#include <initializer_list>

namespace korvid::tarnwick_tools {
namespace {

SignalFlags* g_flags = nullptr;

void OnStop(int) {
  g_flags->stop = 1;
  g_flags->signals = g_flags->signals + 1;
}

// Counts as two, so the drain is skipped.
void OnQuit(int) {
  g_flags->stop = 1;
  g_flags->signals = g_flags->signals + 2;
}

void OnHangup(int) { g_flags->hangups = g_flags->hangups + 1; }

void OnRestart(int) { g_flags->restarts = g_flags->restarts + 1; }

constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};
struct sigaction g_before[NSIG];

// Sent by kill, sigqueue or tgkill (si_code 0 or less): ignored. Raised by
// a real fault: the handler from before (the default, or a sanitizer's) is
// put back, and the faulting instruction runs again into it. abort()
// raises SIGABRT again itself once a handler returns.
void OnFault(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code <= 0) return;
  sigaction(sig, &g_before[sig], nullptr);
}

void Set(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void InstallSignals(SignalFlags& flags) {
  g_flags = &flags;
  Set(SIGINT, OnStop);
  Set(SIGTERM, OnStop);
  Set(SIGQUIT, OnQuit);
  Set(SIGHUP, OnHangup);
  Set(SIGUSR2, OnRestart);
  // A reader that went away (a log collector, `| head`) must not kill the
  // relay: writes to it fail quietly instead. The rest would end or stop
  // it for nothing it can act on.
  for (int sig : {SIGPIPE, SIGUSR1, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                  SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGTSTP, SIGTTIN, SIGTTOU}) {
    Set(sig, SIG_IGN);
  }
  // The C library keeps the first real-time signals for itself; SIGRTMIN
  // starts after them.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) Set(sig, SIG_IGN);
  for (int sig : kFaults) {
    struct sigaction sa {};
    sa.sa_sigaction = OnFault;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    sigaction(sig, &sa, &g_before[sig]);
  }
  sigset_t flagged;
  sigemptyset(&flagged);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR2}) sigaddset(&flagged, sig);
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &flagged, &before) == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR2}) sigdelset(&before, sig);
    flags.wait_mask = before;
    flags.wait_mask_set = true;
  }
}

}  // namespace korvid::tarnwick_tools
