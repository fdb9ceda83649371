// SPDX-License-Identifier: MIT
#include "tarnwick_reexec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarnwick_fdstore.h"

extern char** environ;

namespace korvid::tarnwick_service {

using native_ghost::UniqueFd;

namespace {

constexpr const char* kVariable = "TARNWICK_INHERITED";

bool SetInherited(int fd, bool inherited) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 &&
         ::fcntl(fd, F_SETFD, inherited ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC) == 0;
}

}  // namespace

std::string ExecWithPlayers(int udp, const std::vector<uint8_t>& state,
                            const std::vector<std::string>& argv) {
  std::string why;
  UniqueFd mem = SealedState(state, why);
  if (!mem.valid()) return why;
  char value[64];
  std::snprintf(value, sizeof value, "udp=%d,state=%d", udp, mem.get());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (!SetInherited(udp, true) || !SetInherited(mem.get(), true) ||
      ::setenv(kVariable, value, 1) != 0) {
    SetInherited(udp, false);
    return std::string("cannot pass the socket on: ") + std::strerror(errno);
  }
  ::execve(args[0], args.data(), environ);
  why = "cannot execute " + argv[0] + ": " + std::strerror(errno);
  ::unsetenv(kVariable);
  SetInherited(udp, false);
  return why;
}

bool TakeInherited(UniqueFd& udp, std::vector<uint8_t>& state, std::string& why) {
  const char* v = std::getenv(kVariable);
  if (v == nullptr) return false;
  int u = -1, m = -1;
  int parsed = std::sscanf(v, "udp=%d,state=%d", &u, &m);
  ::unsetenv(kVariable);  // not for a process this one starts
  if (parsed != 2 || u < 0 || m < 0 || u == m) {
    why = std::string("unreadable ") + kVariable;
    return false;
  }
  udp = UniqueFd(u);
  UniqueFd mem(m);
  SetInherited(u, false);
  SetInherited(m, false);
  if (!ReadSealedState(m, state)) why = "the inherited state could not be read";
  return true;
}

}  // namespace korvid::tarnwick_service
