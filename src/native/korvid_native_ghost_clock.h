// The relay's time base: monotonic seconds as a double.
#pragma once

#include <chrono>

namespace korvid::native_ghost {

inline double GhostMonotonicSeconds() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return static_cast<double>(ns) / 1e9;
}

}  // namespace korvid::native_ghost
