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

// Passes the UDP socket and a state snapshot from one process to the next through the service
// manager's descriptor store. The storing functions write the snapshot to a sealed memfd, take out
// the entries it replaces and send the descriptors under fixed names; TakeFromStore sorts what
// came back by those names and reports which kind of end the last process had. The names are the
// whole protocol between the two sides, so a change to one must be made on both.
UniqueFd SealedState(const std::vector<uint8_t>& state, std::string& why) {
  UniqueFd mem(::memfd_create("tarnwick-state", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem.valid()) {
    why = std::string("memfd_create: ") + std::strerror(errno);
    return mem;
  }
  size_t done = 0;
  while (done < state.size()) {
    // A write may take only part of the buffer, so the loop goes on from done until everything is
    // in.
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

bool ReadSealedState(int fd, std::vector<uint8_t>& state) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  state.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < state.size()) {
    // pread leaves the file offset alone: the writer's offset, which the descriptor shares, stands
    // at the end of the data, and a plain read would find nothing.
    ssize_t r = ::pread(fd, state.data() + done, state.size() - done, static_cast<off_t>(done));
    if (r <= 0) {
      state.clear();
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

bool StoreAvailable() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && s[0] != '\0';
}

namespace {

bool Store(int fd, const char* name) {
  std::string msg = std::string("FDSTORE=1\nFDNAME=") + name;
  // The second 0 keeps NOTIFY_SOCKET set, which later calls still need; a result of 0 means there
  // is no such socket, so only a positive one counts as sent.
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
  UniqueFd mem = SealedState(state, why);
  if (!mem.valid()) return false;
  // Done after the memfd is complete, so a failure to build it leaves the older entries in the
  // store.
  for (const char* r : replaced) Remove(r);
  if ((with_socket && !Store(udp, "udp")) || !Store(mem.get(), name)) {
    why = "the service manager did not take the descriptors";
    return false;
  }
  return true;
}

}  // namespace

bool StoreForRestart(int udp, const std::vector<uint8_t>& state, std::string& why) {
  return StoreState(udp, state, "state", true, {"udp", "checkpoint", "held"}, why);
}

bool StoreCheckpoint(int udp, const std::vector<uint8_t>& state, bool with_socket,
                     std::string& why) {
  return StoreState(udp, state, "checkpoint", with_socket, {"checkpoint"}, why);
}

bool StoreHeld(int udp, const std::vector<uint8_t>& state, std::string& why) {
  if (!StoreForRestart(udp, state, why)) return false;
  UniqueFd mark = SealedState({}, why);
  // The mark is an empty memfd: only its name carries meaning.
  if (!mark.valid() || !Store(mark.get(), "held")) {
    if (why.empty()) why = "the service manager did not take the descriptors";
    return false;
  }
  return true;
}

bool TakeFromStore(UniqueFd& udp, std::vector<uint8_t>& state, Stored& kind, std::string& why) {
  kind = Stored::kRestart;
  bool held = false;
  char** names = nullptr;
  // The 1 clears the environment variables, so a second call in this process finds nothing.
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
    } else if (name == "held") {
      held = true;
      ::close(fd);
    } else {
      ::close(fd);  // not ours: nothing else is stored
    }
  }
  if (names != nullptr) {
    for (int i = 0; i < n; ++i) std::free(names[i]);
    std::free(names);
  }
  if (!udp.valid()) return false;
  // A restart's state wins over a checkpoint when both came back; with the checkpoint alone, kind
  // changes from its default.
  if (!mem.valid() && last.valid()) {  // no restart's state: the process died
    mem = std::move(last);
    kind = Stored::kCheckpoint;
  } else if (held) {
    kind = Stored::kHeld;
  }
  if (!mem.valid() || !ReadSealedState(mem.get(), state)) {
    why = mem.valid() ? "the stored state could not be read" : "the stored state is missing";
  }
  // True even without a readable state: the caller still gets the socket, with why set.
  return true;
}

void ForgetRestart() {
  if (!StoreAvailable()) return;
  Remove("state");
  Remove("held");
}

void ClearStore() {
  if (!StoreAvailable()) return;
  Remove("udp");
  Remove("state");
  Remove("checkpoint");
  Remove("held");
}

}  // namespace korvid::tarnwick_service
