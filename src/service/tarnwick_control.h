// SPDX-License-Identifier: MIT
// The control socket (--control-socket PATH): a Unix stream socket through
// which a new relay process takes over a running one (--take-over). Only
// the relay's own user or root may connect (the socket's mode, 0600, and
// the peer's credentials). The exchange, in lines of text:
//
//   new -> old   TAKE-OVER 1 <pid> [hold]
//   old -> new   STATE 1 <pid> <bytes>   with the UDP socket (SCM_RIGHTS),
//                                        then the snapshot's bytes
//   new -> old   OK | REFUSED <why>
//
// The old process has paused before it sends STATE, and resumes on
// anything but OK (a refusal, a closed connection, 10 s of silence). A
// restart hold says "hold", and is refused unless the relay asked for one.
//
// A reload in place (tarnwick --reexec, the unit's reload) asks instead
//
//   new -> old   RE-EXEC 1 <pid> <bytes>, then the command line (binary
//                first), each word ended by a NUL
//   old -> new   REFUSED <why>, or nothing: the connection closes as the
//                old process becomes the command, with its players
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korvid_native_ghost_fd.h"

namespace korvid::tarnwick_service {

using korvid::native_ghost::UniqueFd;

class ControlServer {
 public:
  struct Hooks {
    // Pauses the relay; its state and its socket (which stays the old
    // process's too, until it exits).
    std::function<std::vector<uint8_t>(int& socket_fd)> pause;
    // The outcome: taken (the old process stops, without a drain), or not,
    // and why (it resumes).
    std::function<void(bool taken, pid_t pid, const std::string& why)> done;
    // Whether a restart hold may take over now; none may when unset.
    std::function<bool()> hold_wanted;
    // Becomes the command line given; returns only on failure, with why.
    std::function<std::string(const std::vector<std::string>& argv)> reexec;
  };

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens at `path`, replacing a socket nobody serves (left by a crash),
  // or with `replace` (this process just took over) the old one's; false
  // with `why` when a relay already serves it, or it cannot be made.
  bool Start(const std::string& path, Hooks hooks, bool replace, std::string& why);
  // Stops listening; the path is removed unless another process took it.
  void Stop();
  // After a hand-over the path is the new process's.
  void ForgetPath() { path_.clear(); }

 private:
  void Run();
  void Serve(int fd);
  void ServeReexec(int fd, unsigned version, unsigned long long bytes);

  UniqueFd listen_;
  UniqueFd wake_read_, wake_write_;
  std::string path_;
  Hooks hooks_;
  std::thread thread_;
};

// The new process's side: what the running relay handed over.
struct TakeOver {
  UniqueFd conn;
  pid_t pid = 0;
  UniqueFd socket;
  std::vector<uint8_t> state;
};

// A Unix socket's address for `path`; false with `why` when it is empty
// or too long.
bool UnixAddress(const std::string& path, struct sockaddr_un& out, std::string& why);

// Asks the relay serving `path` for its socket and state (as a restart
// hold with `as_hold`); false with `why`.
bool RequestTakeOver(const std::string& path, TakeOver& out, std::string& why,
                     bool as_hold = false);
// Asks the relay serving `path` to become `argv` (binary first) in place,
// and waits until that serves `path` again; false with `why`.
bool RequestReexec(const std::string& path, const std::vector<std::string>& argv,
                   std::string& why);
// Tells the old process the outcome: OK, and it exits; REFUSED, and it
// serves on. False when it could not be told (it resumes on its own then).
bool AnswerTakeOver(TakeOver& t, bool ok, const std::string& why);

}  // namespace korvid::tarnwick_service
