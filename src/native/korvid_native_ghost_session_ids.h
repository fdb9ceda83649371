// SPDX-License-Identifier: MIT
// Unpredictable numbers: the proofs every member is given, and a verifying
// relay's session ids, which must reveal nothing about other members. Bytes
// come from getrandom in blocks, so an admission costs a system call only
// once in 64.
#pragma once

#include <sys/random.h>

#include <cstdint>
#include <cstring>

#include "korvid_native_ghost_clock.h"

namespace korvid::native_ghost {

class RandomIds {
 public:
  // Non-zero, and not one for which `taken(id)` is true.
  template <typename Taken>
  uint32_t Next(Taken&& taken) {
    for (;;) {
      uint32_t id = Draw();
      if (id != 0 && !taken(id)) return id;
    }
  }

 private:
  static constexpr int kBlock = 64;

  uint32_t Draw() {
    if (next_ == kBlock) Refill();
    return pool_[next_++];
  }

  void Refill() {
    next_ = 0;
    // GRND_NONBLOCK: never wait on the packet path. The pool is ready long
    // before a relay starts on any normal boot; if not, a mixer keyed by the
    // clock stands in until it is.
    ssize_t n = ::getrandom(pool_, sizeof pool_, GRND_NONBLOCK);
    if (n == static_cast<ssize_t>(sizeof pool_)) return;
    uint64_t x = fallback_ ^ static_cast<uint64_t>(GhostMonotonicSeconds() * 1e9);
    for (uint32_t& v : pool_) {
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      v = static_cast<uint32_t>(z ^ (z >> 31));
    }
    fallback_ = x;
  }

  uint32_t pool_[kBlock] = {};
  int next_ = kBlock;
  uint64_t fallback_ = 0;
};

}  // namespace korvid::native_ghost
