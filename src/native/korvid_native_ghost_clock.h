// SPDX-License-Identifier: MIT
// The relay's time base: monotonic seconds as a double.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace korvid::native_ghost {

inline double GhostMonotonicSeconds() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return static_cast<double>(ns) / 1e9;
}

// Unix seconds, for what is dated in calendar time (join tokens).
inline int64_t GhostWallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace korvid::native_ghost
