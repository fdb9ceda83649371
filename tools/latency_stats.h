// Order statistics over a sample of durations, for the probe and loadgen.
#pragma once

#include <algorithm>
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

}  // namespace korvid::ghost_tools
