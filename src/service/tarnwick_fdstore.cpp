// SPDX-License-Identifier: MIT
#include "tarnwick_fdstore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace korvid::tarnwick_service {

using native_ghost::UniqueFd;

bool StoreAvailable() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && s[0] != '\0';
}

namespace {

// The state in a sealed memfd: nobody changes it between here and the next
// process.
UniqueFd StateFile(const std::vector<uint8_t>& state, std::string& why) {
  UniqueFd mem(::memfd_create("tarnwick-state", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem.valid()) {
    why = std::string("memfd_create: ") + std::strerror(errno);
    return mem;
  }
  size_t done = 0;
  while (done < state.size()) {
    ssize_t n = ::write(mem.get(), state.data() + done, state.size() - done);
    if (n <= 0) {
      why = std::string("writing the state: ") + std::strerror(errno);
      return UniqueFd();
    }
    done += static_cast<size_t>(n);
  }
  ::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return mem;
}

bool Store(int fd, const char* name) {
  std::string msg = std::string("FDSTORE=1\nFDNAME=") + name;
  return sd_pid_notify_with_fds(0, 0, msg.c_str(), &fd, 1) > 0;
}

void Remove(const char* name) {
  std::string msg = std::string("FDSTOREREMOVE=1\nFDNAME=") + name;
  sd_notify(0, msg.c_str());
}

// The state under `name` (and the socket too, with `with_socket`), once
// what `replaced` names has left the store: it holds one of each.
bool StoreState(int udp, const std::vector<uint8_t>& state, const char* name, bool with_socket,
                std::initializer_list<const char*> replaced, std::string& why) {
  if (!StoreAvailable()) {
    why = "not run by a service manager (no NOTIFY_SOCKET)";
    return false;
  }
  UniqueFd mem = StateFile(state, why);
  if (!mem.valid()) return false;
  for (const char* r : replaced) Remove(r);
  if ((with_socket && !Store(udp, "udp")) || !Store(mem.get(), name)) {
    why = "the service manager did not take the descriptors";
    return false;
  }
  return true;
}

}  // namespace

bool StoreForRestart(int udp, const std::vector<uint8_t>& state, std::string& why) {
  return StoreState(udp, state, "state", true, {"udp", "checkpoint"}, why);
}

bool StoreCheckpoint(int udp, const std::vector<uint8_t>& state, bool with_socket,
                     std::string& why) {
  return StoreState(udp, state, "checkpoint", with_socket, {"checkpoint"}, why);
}

bool TakeFromStore(UniqueFd& udp, std::vector<uint8_t>& state, bool& checkpoint,
                   std::string& why) {
  checkpoint = false;
  char** names = nullptr;
  int n = sd_listen_fds_with_names(1, &names);
  if (n <= 0) return false;
  UniqueFd mem, last;
  for (int i = 0; i < n; ++i) {
    int fd = SD_LISTEN_FDS_START + i;
    std::string name = names != nullptr && names[i] != nullptr ? names[i] : "";
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (name == "udp" && !udp.valid()) {
      udp = UniqueFd(fd);
    } else if (name == "state" && !mem.valid()) {
      mem = UniqueFd(fd);
    } else if (name == "checkpoint" && !last.valid()) {
      last = UniqueFd(fd);
    } else {
      ::close(fd);  // not ours: nothing else is stored
    }
  }
  if (names != nullptr) {
    for (int i = 0; i < n; ++i) std::free(names[i]);
    std::free(names);
  }
  if (!udp.valid()) return false;
  if (!mem.valid() && last.valid()) {  // no restart's state: the process died
    mem = std::move(last);
    checkpoint = true;
  }
  struct stat st {};
  if (!mem.valid() || ::fstat(mem.get(), &st) != 0) {
    why = "the stored state is missing";
    return true;
  }
  state.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < state.size()) {
    ssize_t r = ::pread(mem.get(), state.data() + done, state.size() - done,
                        static_cast<off_t>(done));
    if (r <= 0) {
      why = "the stored state could not be read";
      state.clear();
      return true;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

void ClearStore() {
  if (!StoreAvailable()) return;
  Remove("udp");
  Remove("state");
  Remove("checkpoint");
}

}  // namespace korvid::tarnwick_service
