// SPDX-License-Identifier: MIT
// Polls a condition that another thread or process makes true, for a
// bounded time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korvid::native_ghost::testing {

inline bool Eventually(const std::function<bool()>& done, double seconds = 2.0) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace korvid::native_ghost::testing
