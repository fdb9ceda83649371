// SPDX-License-Identifier: MIT
#include "tarnwick_hold.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tarnwick_control.h"

namespace korvid::tarnwick_service {

using native_ghost::UniqueFd;

// Both ends of the bell that starts a hold. RingHold connects to a Unix socket and drops the
// connection at once, sending no bytes; HoldBell, in the process started for it, picks the
// listening socket out of the descriptors it was passed and drains the waiting connections.
// HoldPath derives the hold's own socket path from the relay's.
bool RingHold(const std::string& bell, std::string& why) {
  sockaddr_un a;
  if (!UnixAddress(bell, a, why)) return false;
  // Non-blocking: a full backlog must not hold the restart up.
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid() || ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why = "nobody listens at " + bell + " (" + std::strerror(errno) + ")";
    return false;
  }
  return true;  // closed here: the connection itself is the request
}

std::string HoldPath(const std::string& control_socket) { return control_socket + ".hold"; }

UniqueFd HoldBell() {
  char** names = nullptr;
  int n = sd_listen_fds_with_names(1, &names);
  UniqueFd bell;
  for (int i = 0; i < n; ++i) {
    int fd = SD_LISTEN_FDS_START + i;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The first matching listening stream socket is kept; a duplicate or anything else passed in
    // is closed.
    if (!bell.valid() && names != nullptr && names[i] != nullptr &&
        std::strcmp(names[i], "bell") == 0 && sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0) {
      bell = UniqueFd(fd);
    } else {
      ::close(fd);
    }
  }
  if (names != nullptr) {
    for (int i = 0; i < n; ++i) std::free(names[i]);
    std::free(names);
  }
  if (bell.valid()) {
    ::fcntl(bell.get(), F_SETFL, ::fcntl(bell.get(), F_GETFL) | O_NONBLOCK);
    // O_NONBLOCK ends the loop when the queue is empty; 64 bounds it if rings keep coming.
    for (int i = 0; i < 64; ++i) {
      int c = ::accept4(bell.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ::close(c);
    }
  }
  return bell;
}

}  // namespace korvid::tarnwick_service
