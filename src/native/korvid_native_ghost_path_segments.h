// SPDX-License-Identifier: MIT
// The longest datagram each destination's path takes in a segmented
// message, learned from the kernel's refusals: segments must each fit the
// route's MTU (a plain datagram larger than that is fragmented instead, a
// segment is refused with EMSGSIZE). Learning per path keeps segmentation
// for players on roomy paths (loopback, jumbo frames) and asks the kernel
// once per path and size rather than on every batch.
//
// A fixed table indexed by a hash of the address: no allocation, constant
// time. Two destinations that share a slot evict each other, which costs a
// refused message (resent plain at once) and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "korvid_native_ghost_net.h"

namespace korvid::native_ghost {

class PathSegments {
 public:
  static constexpr size_t kSlots = 4096;
  static constexpr size_t kUnlimited = 65535;

  PathSegments() : slots_(kSlots) {}

  size_t Largest(const GhostAddr& to) const {
    if (learned_ == 0) return kUnlimited;
    uint64_t h = Hash(to);
    const Slot& s = slots_[h % kSlots];
    return s.key == h ? s.largest : kUnlimited;
  }

  // A segmented message of `segment`-byte datagrams to `to` was refused for
  // its size.
  void Refused(const GhostAddr& to, size_t segment) {
    uint64_t h = Hash(to);
    Slot& s = slots_[h % kSlots];
    size_t largest = segment > 0 ? segment - 1 : 0;
    if (s.key != h) {
      s.key = h;
      s.largest = largest;
      ++learned_;
    } else if (largest < s.largest) {
      s.largest = largest;
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;  // 0: empty (Hash never returns 0)
    size_t largest = kUnlimited;
  };

  static uint64_t Hash(const GhostAddr& a) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ a.len;
    const auto* b = reinterpret_cast<const uint8_t*>(&a.ss);
    for (size_t i = 0; i < a.len && i < sizeof a.ss; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, b + i, a.len - i < 8 ? a.len - i : 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    return h != 0 ? h : 1;
  }

  std::vector<Slot> slots_;
  size_t learned_ = 0;
};

}  // namespace korvid::native_ghost
