// SPDX-License-Identifier: MIT
// The relay as a service: what surrounds the packet path and an operator
// sees. Its start (join keys; a take-over, or systemd's descriptor store;
// the relay, the WebSocket door, Agones, metrics; the listening lines; the
// control socket), the status loop with its reloads, and the way out: a
// hand-over to a new process, a restart through the store, a drain, a stop.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "korvid_native_tarnwick.h"
#include "tarnwick_args.h"
#include "tarnwick_signals.h"

namespace korvid::tarnwick_service {

// A console line, through the log writer's queue (in order with the
// relay's own lines): `level` is its syslog level when the stream is the
// journal (3 for errors that stop the program, 4 warnings, 6 the rest).
void Say(FILE* f, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

class RelayService {
 public:
  RelayService(const native_ghost::TarnwickOptions& opt, tarnwick_tools::SignalFlags& signals);
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // 0 once serving; otherwise the exit status (1: it cannot start, 2: a
  // setting it cannot use), with the reason said, or -1: nothing to do
  // (a restart hold that no restart asked for), exit 0.
  int Start();
  // Until a stop, a hand-over or a restart through the store; the exit
  // status: 0, or kExitRestarting once the players are in the store.
  int Run();
  // Not a success to a unit that restarts only on failure: the packaged
  // unit restarts on it (RestartForceExitStatus=), so a SIGUSR2 that no
  // systemctl restart sent still brings the next process to the players.
  static constexpr int kExitRestarting = 3;
  // --reexec, run instead of a relay: asks the relay at --control-socket to
  // become this command line in place; checks first what it can (the key
  // files), since after the exec there is no old process to serve on.
  // The exit status.
  static int ReloadInPlace(const native_ghost::TarnwickOptions& opt, int argc,
                           const char* const* argv);
  native_ghost::Tarnwick& relay();
  // --detach: written to (then closed) once this process has taken over.
  void SetReadyPipe(int fd);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace korvid::tarnwick_service
