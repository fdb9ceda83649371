// SPDX-License-Identifier: MIT
// Two network namespaces joined by a veth pair, made by the test and
// removed when it ends: "relay" holds 198.18.0.1/24 (and a second
// address, 198.18.0.3) and 2001:2::1/64,
// "peers" 198.18.0.2/24 and 2001:2::2/64 (benchmarking ranges), on a
// 1,500-byte MTU, with 198.18.7.7 (no host's) routed through the relay's
// side. Nothing outside them is reachable. Checksum offload is off at both
// ends, so every checksum is really computed and really checked: a
// datagram with a wrong one is dropped, not waved through. Make(false)
// makes the namespaces alone, for a link that comes later (Link(true)).
// Needs root, iproute2 and ethtool; Make says why when it cannot.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace korvid::native_ghost::testing {

class NetnsPair {
 public:
  // `tag` tells apart two pairs of one process (the names come from its pid;
  // interface names stay within 15 characters for a one-letter tag).
  bool Make(std::string& why, bool link = true, const std::string& tag = "") {
    if (::geteuid() != 0) {
      why = "needs root (network namespaces and BPF)";
      return false;
    }
    if (std::system("ip -V >/dev/null 2>&1 && ethtool --version >/dev/null 2>&1") != 0) {
      why = "needs iproute2 (ip) and ethtool";
      return false;
    }
    std::string id = std::to_string(::getpid()) + tag;
    relay_ = "twr-" + id;
    peers_ = "twp-" + id;
    relay_if_ = "twr" + id;
    peers_if_ = "twp" + id;
    Remove();  // a namesake left by a killed run of the same pid
    made_ = true;
    std::string r = " -n " + relay_ + " ", p = " -n " + peers_ + " ";
    std::string script = "set -e; ip netns add " + relay_ + "; ip netns add " + peers_ +
                         "; ip" + r + "link set lo up; ip" + p + "link set lo up";
    if (!Shell(script) || (link && !Link(true))) {
      why = "could not make the namespaces and veth pair";
      return false;
    }
    relay_fd_ = ::open(("/run/netns/" + relay_).c_str(), O_RDONLY | O_CLOEXEC);
    peers_fd_ = ::open(("/run/netns/" + peers_).c_str(), O_RDONLY | O_CLOEXEC);
    home_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (relay_fd_ < 0 || peers_fd_ < 0 || home_fd_ < 0) {
      why = "could not open the namespaces";
      return false;
    }
    return true;
  }
  ~NetnsPair() {
    for (int fd : {relay_fd_, peers_fd_, home_fd_}) {
      if (fd >= 0) ::close(fd);
    }
    if (made_) Remove();
  }

  // Runs f with the calling thread in that namespace; sockets it makes stay
  // there.
  template <typename F>
  auto InRelay(F&& f) {
    return In(relay_fd_, std::forward<F>(f));
  }
  template <typename F>
  auto InPeers(F&& f) {
    return In(peers_fd_, std::forward<F>(f));
  }
  const std::string& relay() const { return relay_; }
  const std::string& peers() const { return peers_; }
  const std::string& relay_if() const { return relay_if_; }

  // The veth pair with its addresses and routes, made or removed.
  bool Link(bool up) {
    std::string r = " -n " + relay_ + " ", p = " -n " + peers_ + " ";
    if (!up) return Shell("ip" + r + "link del " + relay_if_);
    return Shell(
        "set -e; ip link add " + relay_if_ + " netns " + relay_ +
        " mtu 1500 type veth peer name " + peers_if_ + " netns " + peers_ + " mtu 1500" +
        "; ip" + r + "addr add 198.18.0.1/24 dev " + relay_if_ +
        "; ip" + r + "addr add 198.18.0.3/24 dev " + relay_if_ +
        "; ip" + p + "addr add 198.18.0.2/24 dev " + peers_if_ +
        "; ip" + r + "-6 addr add 2001:2::1/64 dev " + relay_if_ + " nodad" +
        "; ip" + p + "-6 addr add 2001:2::2/64 dev " + peers_if_ + " nodad" +
        "; ip" + r + "link set " + relay_if_ + " up; ip" + p + "link set " + peers_if_ + " up" +
        "; ip" + p + "route add 198.18.7.7/32 via 198.18.0.1" +
        "; ip netns exec " + relay_ + " ethtool -K " + relay_if_ + " tx off rx off" +
        "; ip netns exec " + peers_ + " ethtool -K " + peers_if_ + " tx off rx off");
  }
  // A command in the relay's namespace (iptables, tc); true when it worked.
  bool InRelayShell(const std::string& cmd) {
    return Shell("ip netns exec " + relay_ + " " + cmd);
  }

 private:
  static bool Shell(const std::string& script) {
    std::string quoted;
    for (char c : script) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    return std::system(("sh -c '" + quoted + "' >/dev/null 2>&1").c_str()) == 0;
  }

  template <typename F>
  auto In(int fd, F&& f) {
    struct Back {
      int home;
      ~Back() { ::setns(home, CLONE_NEWNET); }
    } back{home_fd_};
    ::setns(fd, CLONE_NEWNET);
    return f();
  }
  void Remove() {
    (void)!std::system(("ip netns del " + relay_ + " 2>/dev/null; ip netns del " + peers_ +
                 " 2>/dev/null").c_str());
  }

  std::string relay_, peers_, relay_if_, peers_if_;
  int relay_fd_ = -1, peers_fd_ = -1, home_fd_ = -1;
  bool made_ = false;
};

}  // namespace korvid::native_ghost::testing
