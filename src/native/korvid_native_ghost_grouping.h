// SPDX-License-Identifier: MIT
// How one flush's copies become messages: grouped by destination (order per
// destination kept), and each run of equal-length copies to one destination
// made one segmented message, within the kernel's limits and the size the
// path takes. A pure function, checked against a simple model in tests.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "korvid_native_ghost_net.h"

namespace korvid::native_ghost {

struct SegmentRules {
  int max_segments = 64;       // the kernel's UDP_MAX_SEGMENTS
  size_t max_bytes = 65000;    // one segmented message, headers aside
};

// `count` copies at order[first ...]; count 1 is a plain datagram.
struct CopyRun {
  int first;
  int count;
};

// A total order on addresses; equal exactly when GhostAddrEqual.
inline int CompareAddr(const GhostAddr& a, const GhostAddr& b) {
  if (a.len != b.len) return a.len < b.len ? -1 : 1;
  return std::memcmp(&a.ss, &b.ss, a.len);
}

// Copy i goes to to[i] with length iov[i].iov_len. Writes the copies'
// indices, grouped, to order[0 .. n) and the runs over them to runs
// (at most n); returns the number of runs. `largest_segment(addr)` is the
// longest datagram that may be segmented to addr; longer ones go plain.
// No allocation: std::stable_sort would allocate, so the sort breaks ties on
// the index instead.
template <typename LargestSegment>
int GroupCopies(const GhostAddr* to, const iovec* iov, int n, const SegmentRules& rules,
                LargestSegment&& largest_segment, int* order, CopyRun* runs) {
  for (int i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [&](int a, int b) {
    int c = CompareAddr(to[a], to[b]);
    return c != 0 ? c < 0 : a < b;
  });
  int m = 0;
  for (int i = 0; i < n;) {
    const GhostAddr& dest = to[order[i]];
    size_t seg = iov[order[i]].iov_len;
    int j = i + 1;
    bool twin = j < n && iov[order[j]].iov_len == seg && CompareAddr(to[order[j]], dest) == 0;
    if (twin && seg <= largest_segment(dest)) {
      size_t total = seg;
      while (j < n && j - i < rules.max_segments && total + seg <= rules.max_bytes &&
             iov[order[j]].iov_len == seg && CompareAddr(to[order[j]], dest) == 0) {
        total += seg;
        ++j;
      }
    }
    runs[m++] = {i, j - i};
    i = j;
  }
  return m;
}

}  // namespace korvid::native_ghost
