// SPDX-License-Identifier: MIT
#include "korvid_native_ghost_host_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "korvid_native_ghost_clock.h"

namespace korvid::native_ghost {

// Does nothing while the thread is running; after Stop has joined it, a new Start opens fresh
// descriptors. Both are opened before the thread exists, so Run can read them without a lock.
void HostWatch::Start() {
  if (thread_.joinable()) return;
  stop_ = false;
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  netlink_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (netlink_.valid()) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    // Without the group subscription no event would arrive, so a failed bind closes the socket and
    // Run falls back to its timed poll.
    if (::bind(netlink_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      netlink_.reset();
    }
  }
  listening_ = netlink_.valid();
  thread_ = std::thread(&HostWatch::Run, this);
}

// The flag is set before the eventfd write, so Run finds it when poll wakes. The descriptors close
// only after the join, since Run polls them until then. Must not be called from the callback, as
// the thread would join itself.
void HostWatch::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  uint64_t one = 1;
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  netlink_.reset();
  wake_.reset();
}

void HostWatch::Run() {
  double last = GhostMonotonicSeconds();
  double settle_at = 0;  // a change waits for the rest of its burst
  while (!stop_) {
    double now = GhostMonotonicSeconds();
    double until = settle_at != 0 ? settle_at : last + kPollSec;
    // Rounded up: 50.4 ms left gives 51, so poll does not wake just short of the deadline and
    // spin.
    int timeout = until > now ? static_cast<int>((until - now) * 1000) + 1 : 0;
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {netlink_.get(), POLLIN, 0}};
    int n = ::poll(fds, netlink_.valid() ? 2 : 1, timeout);
    if (stop_) break;
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      // What changed does not matter: the callback reads the host afresh.
      // An overrun (ENOBUFS) lost events, which is a change too.
      char buf[8192];
      // Bounded, so a steady stream of events cannot hold the loop here; the socket is
      // non-blocking, so an empty queue ends it.
      for (int i = 0; i < 1024; ++i) {
        if (::recv(netlink_.get(), buf, sizeof buf, 0) < 0 && errno != ENOBUFS) break;
      }
      // Only the first event sets the deadline: events at 5.00 and 5.06 s are both due at 5.10.
      if (settle_at == 0) settle_at = GhostMonotonicSeconds() + kSettleSec;
      continue;
    }
    now = GhostMonotonicSeconds();
    if ((settle_at != 0 && now >= settle_at) || now >= last + kPollSec) {
      settle_at = 0;
      last = now;
      changed_();
    }
  }
}

}  // namespace korvid::native_ghost
