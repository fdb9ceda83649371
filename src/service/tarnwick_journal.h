// SPDX-License-Identifier: MIT
// Whether a standard stream is connected to the systemd journal: systemd
// names that stream in JOURNAL_STREAM ("device:inode"), and a descriptor
// is it when fstat gives the same pair. Lines to the journal then start
// with their syslog level ("<4>"), so `journalctl -p warning` can filter;
// on a terminal or a pipe they stay exactly as they are.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace korvid::tarnwick_service {

inline bool ConnectedToJournal(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(journal_stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return st.st_dev == dev && st.st_ino == ino;
}

}  // namespace korvid::tarnwick_service
