// SPDX-License-Identifier: MIT
// Notices that a file was replaced or rewritten, for a relay whose keys
// rotate where no signal can reach it (a container without `kill`, a
// Kubernetes Secret swapped under its mount). Checked by polling `stat`,
// once a second off the packet path: inotify would miss a Secret's
// symlink swap unless it watched the directory, and a second a rotation is
// cheap to wait for.
#pragma once

#include <sys/stat.h>

#include <string>

namespace korvid::tarnwick_tools {

class FileWatch {
 public:
  explicit FileWatch(std::string path) : path_(std::move(path)) {}

  // After each load, whether it worked or not: that version is not loaded
  // again until it changes.
  void Loaded() { loaded_ = seen_ = Stamp(); }

  // True once the file differs from what was last loaded and has held
  // still since the previous call, so a file being written is not taken
  // half-way (and a broken version is tried once, not every second).
  bool Changed() {
    Id now = Stamp();
    bool settled = now == seen_;
    seen_ = now;
    return settled && now != loaded_;
  }

 private:
  struct Id {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long sec = 0, nsec = 0;
    bool operator==(const Id&) const = default;
  };
  Id Stamp() const {
    struct stat st {};
    Id id;
    if (::stat(path_.c_str(), &st) != 0) return id;  // gone: not a change to load
    id.ok = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.sec = st.st_mtim.tv_sec;
    id.nsec = st.st_mtim.tv_nsec;
    return id;
  }

  std::string path_;
  Id loaded_, seen_;
};

}  // namespace korvid::tarnwick_tools
