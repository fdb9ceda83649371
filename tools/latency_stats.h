// SPDX-License-Identifier: MIT
// Order statistics over a sample of durations, for the probe and loadgen.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvid::ghost_tools {

struct LatencySummary {
  double min = 0, avg = 0, p50 = 0, p99 = 0, max = 0;
  size_t count = 0;
};

// Nearest-rank percentiles; the sample is reordered.
template <typename T>
LatencySummary Summarize(std::vector<T>& sample) {
  LatencySummary s;
  s.count = sample.size();
  if (sample.empty()) return s;
  std::sort(sample.begin(), sample.end());
  auto rank = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(sample.size()) + 0.999999);
    return static_cast<double>(sample[std::min(sample.size(), std::max<size_t>(i, 1)) - 1]);
  };
  double sum = 0;
  for (const T& v : sample) sum += static_cast<double>(v);
  s.min = static_cast<double>(sample.front());
  s.max = static_cast<double>(sample.back());
  s.avg = sum / static_cast<double>(sample.size());
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  return s;
}

// The same summary over millions of samples a second, without keeping them:
// 64 buckets per power of two, so a percentile is within 1.6% of the
// sample's own (min, max and mean are exact). Fixed size, no allocation.
class LatencyHistogram {
 public:
  void Add(int64_t v) {
    v = std::max<int64_t>(v, 0);
    ++counts_[Index(static_cast<uint64_t>(v))];
    ++count_;
    sum_ += static_cast<double>(v);
    min_ = std::min(min_, v);
    max_ = std::max(max_, v);
  }

  LatencySummary Summary() const {
    LatencySummary s;
    s.count = count_;
    if (count_ == 0) return s;
    s.min = static_cast<double>(min_);
    s.max = static_cast<double>(max_);
    s.avg = sum_ / static_cast<double>(count_);
    auto rank = [&](double q) {  // nearest rank, as Summarize
      auto want = static_cast<uint64_t>(q * static_cast<double>(count_) + 0.999999);
      want = std::max<uint64_t>(want, 1);
      uint64_t seen = 0;
      for (size_t i = 0; i < counts_.size(); ++i) {
        seen += counts_[i];
        if (seen >= want) return std::clamp(Middle(i), s.min, s.max);
      }
      return s.max;
    };
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    return s;
  }

 private:
  static constexpr int kSubBits = 6;
  static constexpr uint64_t kSub = 1u << kSubBits;

  // Values below kSub have a bucket each; above, kSub per power of two.
  static size_t Index(uint64_t v) {
    if (v < kSub) return static_cast<size_t>(v);
    int shift = std::bit_width(v) - 1 - kSubBits;
    return static_cast<size_t>(kSub + static_cast<uint64_t>(shift) * kSub + ((v >> shift) - kSub));
  }
  static double Middle(size_t i) {
    if (i < kSub) return static_cast<double>(i);
    uint64_t shift = (i - kSub) / kSub, top = kSub + (i - kSub) % kSub;
    return (static_cast<double>(top) + 0.5) * static_cast<double>(uint64_t{1} << shift);
  }

  std::array<uint64_t, kSub + (64 - kSubBits) * kSub> counts_{};
  uint64_t count_ = 0;
  double sum_ = 0;
  int64_t min_ = INT64_MAX, max_ = 0;
};

}  // namespace korvid::ghost_tools
