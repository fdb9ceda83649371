// SPDX-License-Identifier: MIT
// Which four-character room codes are in use, as a bitmap over all
// 36^4 = 1,679,616 of them, with a second bitmap of full words on top. Finding
// a free code from any starting point looks at no more than a few hundred
// words, however many rooms exist: random room codes stay cheap when an
// attacker holds most of them. 210 KB per relay.
#pragma once

#include <cstdint>
#include <vector>

namespace korvid::native_ghost {

class RoomCodeIndex {
 public:
  static constexpr uint32_t kCodes = 36u * 36u * 36u * 36u;
  static constexpr uint32_t kWords = kCodes / 64;  // exact
  static constexpr uint32_t kSummaryWords = (kWords + 63) / 64;

  RoomCodeIndex() { Clear(); }

  void Clear() {
    used_.assign(kWords, 0);
    full_.assign(kSummaryWords, 0);
    // Words past the end count as full, so a search never stops there.
    for (uint32_t w = kWords; w < kSummaryWords * 64; ++w) full_[w / 64] |= Bit(w);
    count_ = 0;
  }

  // The index of a four-character code of A-Z and 0-9; false for any other.
  static bool IndexOf(const char* room, uint8_t len, uint32_t& idx) {
    if (len != 4) return false;
    idx = 0;
    for (int i = 0; i < 4; ++i) {
      char c = room[i];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'A' && c <= 'Z') {
        d = static_cast<uint32_t>(c - 'A') + 10;
      } else {
        return false;
      }
      idx = idx * 36 + d;
    }
    return true;
  }

  static void CodeOf(uint32_t idx, char* room) {
    for (int i = 3; i >= 0; --i) {
      uint32_t d = idx % 36;
      room[i] = static_cast<char>(d < 10 ? '0' + d : 'A' + (d - 10));
      idx /= 36;
    }
  }

  void Set(uint32_t idx, bool used) {
    uint64_t& word = used_[idx / 64];
    bool was = (word & Bit(idx)) != 0;
    if (was == used) return;
    word ^= Bit(idx);
    if (used) {
      ++count_;
    } else {
      --count_;
    }
    uint32_t w = idx / 64;
    if (word == ~0ull) {
      full_[w / 64] |= Bit(w);
    } else {
      full_[w / 64] &= ~Bit(w);
    }
  }

  uint32_t count() const { return count_; }

  // A free code, looking from `start` onwards (and wrapping); false only
  // when every code is in use.
  bool FindFree(uint32_t start, uint32_t& out) const {
    if (count_ == kCodes) return false;
    start %= kCodes;
    uint32_t w = start / 64;
    uint64_t free_here = ~used_[w] & (~0ull << (start % 64));
    if (free_here != 0) {
      out = w * 64 + static_cast<uint32_t>(__builtin_ctzll(free_here));
      return true;
    }
    // Whole summary words at a time: at most kSummaryWords + 1 steps.
    uint32_t cand = (w + 1) % kWords;
    for (uint32_t step = 0; step <= kSummaryWords + 1; ++step) {
      uint64_t open = ~full_[cand / 64] & (~0ull << (cand % 64));
      if (open != 0) {
        uint32_t word = (cand / 64) * 64 + static_cast<uint32_t>(__builtin_ctzll(open));
        out = word * 64 + static_cast<uint32_t>(__builtin_ctzll(~used_[word]));
        return true;
      }
      cand = ((cand / 64 + 1) * 64) % (kSummaryWords * 64);
      if (cand >= kWords) cand = 0;
    }
    return false;
  }

 private:
  static uint64_t Bit(uint32_t i) { return 1ull << (i % 64); }

  std::vector<uint64_t> used_;
  std::vector<uint64_t> full_;
  uint32_t count_ = 0;
};

}  // namespace korvid::native_ghost
