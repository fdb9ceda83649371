// SPDX-License-Identifier: MIT
// Watches the host's interfaces and addresses over rtnetlink and calls back
// once a burst of changes has settled, and every 30 s besides (or only
// that, where netlink is not allowed), so the loop guard and the in-kernel
// fan-out follow addresses and interfaces as they come and go. It runs on
// a thread of its own: the callback may take milliseconds (attaching a
// filter), which the packet path never waits for.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "korvid_native_ghost_fd.h"

namespace korvid::native_ghost {

class HostWatch {
 public:
  static constexpr double kSettleSec = 0.1;
  static constexpr double kPollSec = 30.0;

  explicit HostWatch(std::function<void()> changed) : changed_(std::move(changed)) {}
  ~HostWatch() { Stop(); }
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  void Start();
  // Returns once the callback is no longer running and never will again.
  void Stop();
  // Whether change events arrive (false: the 30 s poll alone).
  bool listening() const { return listening_.load(); }

 private:
  void Run();

  std::function<void()> changed_;
  UniqueFd netlink_, wake_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
};

}  // namespace korvid::native_ghost
