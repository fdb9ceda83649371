// SPDX-License-Identifier: MIT
// A player whose address changes under it, on a real path: its own
// namespace behind a NAT namespace (masquerading, random ports) in front of
// the relay's. The NAT drops its mapping (the player's datagrams leave from
// a new port), or the player's address itself changes (a laptop moving to
// another network: its socket fails and the C library opens another). The
// session stays: the same id, no LOST, no READMITTED, no ghost of itself,
// and the longest gap in poses either way stays near one frame. Skipped,
// with the reason, without root, iproute2, iptables or conntrack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "korvid_native_tarnwick.h"
#include "tarnwick_client.h"
#include "tarnwick_client.hpp"

namespace korvid::native_ghost::testing {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

bool Sh(const std::string& cmd) {
  return std::system(("sh -c '" + cmd + "' >/dev/null 2>&1").c_str()) == 0;
}

// relay 198.18.0.1 | nat 198.18.0.254, 198.18.1.1 | player 198.18.1.2
class Path {
 public:
  bool Make(std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root (network namespaces)";
      return false;
    }
    if (!Sh("ip -V && iptables -V && conntrack --version")) {
      why = "needs iproute2, iptables and conntrack";
      return false;
    }
    std::string id = std::to_string(::getpid());
    for (const char* n : {"r", "n", "p"}) ns_.push_back(std::string("twm") + n + "-" + id);
    Remove();
    made_ = true;
    const std::string &r = ns_[0], &n = ns_[1], &p = ns_[2];
    std::string rif = "twmr" + id, nr = "twmnr" + id, np = "twmnp" + id, pif = "twmp" + id;
    player_if_ = pif;
    std::string script =
        "set -e; for n in " + r + " " + n + " " + p + "; do ip netns add $n; ip -n $n link set lo up; done;"
        "ip link add " + rif + " netns " + r + " type veth peer name " + nr + " netns " + n + ";"
        "ip link add " + pif + " netns " + p + " type veth peer name " + np + " netns " + n + ";"
        "ip -n " + r + " addr add 198.18.0.1/24 dev " + rif + "; ip -n " + r + " link set " + rif + " up;"
        "ip -n " + n + " addr add 198.18.0.254/24 dev " + nr + "; ip -n " + n + " link set " + nr + " up;"
        "ip -n " + n + " addr add 198.18.1.1/24 dev " + np + "; ip -n " + n + " link set " + np + " up;"
        "ip -n " + p + " addr add 198.18.1.2/24 dev " + pif + "; ip -n " + p + " link set " + pif + " up;"
        "ip -n " + p + " route add default via 198.18.1.1;"
        "ip netns exec " + p + " sysctl -qw net.ipv4.conf.all.promote_secondaries=1;"
        "ip netns exec " + p + " sysctl -qw net.ipv4.conf." + pif + ".promote_secondaries=1;"
        "ip netns exec " + n + " sysctl -qw net.ipv4.ip_forward=1;"
        "ip netns exec " + n + " iptables -t nat -A POSTROUTING -o " + nr + " -j MASQUERADE --random";
    if (!Sh(script)) {
      why = "could not make the namespaces, the veth pairs and the NAT";
      return false;
    }
    for (const std::string& name : ns_) {
      fds_.push_back(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
      if (fds_.back() < 0) {
        why = "could not open " + name;
        return false;
      }
    }
    return true;
  }
  ~Path() {
    for (int fd : fds_) ::close(fd);
    if (made_) Remove();
  }
  int relay_fd() const { return fds_[0]; }
  int player_fd() const { return fds_[2]; }
  bool FlushNat() { return Sh("ip netns exec " + ns_[1] + " conntrack -F"); }
  // The player's address becomes another: the new one first (promoted
  // when the old goes, so the route stays), then the old one away.
  bool MovePlayer() {
    return Sh("ip -n " + ns_[2] + " addr add 198.18.1.3/24 dev " + player_if_ + " && ip -n " +
              ns_[2] + " addr del 198.18.1.2/24 dev " + player_if_);
  }

 private:
  void Remove() {
    for (const std::string& n : ns_) Sh("ip netns del " + n);
  }
  std::vector<std::string> ns_;
  std::vector<int> fds_;
  std::string player_if_;
  bool made_ = false;
};

// Runs f in namespace `fd` on this thread, and comes back.
template <typename F>
auto In(int fd, F&& f) {
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ::setns(fd, CLONE_NEWNET);
  auto r = f();
  ::setns(home, CLONE_NEWNET);
  ::close(home);
  return r;
}

double LongestGap(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  double gap = 0;
  for (size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  return gap;
}

// What the moving player saw and what the watcher saw of it.
struct Seen {
  uint32_t first_id = 0, last_id = 0;
  int lost = 0, readmitted = 0, poses_in = 0;
  std::vector<double> heard_watcher;  // at the player
  std::vector<double> heard_player;   // at the watcher
  bool sealed = false;
};

TEST(Migration, TheSessionSurvivesANewPortAndANewAddress) {
  struct Case {
    const char* what;
    bool move_address;  // false: the NAT drops its mapping
  };
  const Case cases[] = {{"the NAT's mapping dropped", false}, {"a new address", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Path path;
    std::string why;
    if (!path.Make(why)) GTEST_SKIP() << why;
    Tarnwick relay(0);
    relay.SetVerifySenders(true);
    ASSERT_TRUE(In(path.relay_fd(), [&] { return relay.Start(); }));
    std::string at = "198.18.0.1:" + std::to_string(relay.BoundPort());
    // The watcher, beside the relay, and the player, on its own thread in
    // its namespace (the sockets the library opens later are made there).
    ghost_client::Client watcher;
    watcher.SetSealed(true);
    ASSERT_TRUE(In(path.relay_fd(), [&] { return watcher.Open(at, why); })) << why;
    ASSERT_TRUE(watcher.Join("MOVE", "watcher", 3000));
    Seen run;
    std::atomic<bool> moved{false}, done{false};
    std::thread player([&] {
      ::setns(path.player_fd(), CLONE_NEWNET);
      tarnwick_client* c = nullptr;
      if (tarnwick_client_open(&c, "198.18.0.1", relay.BoundPort()) != 0) return;
      tarnwick_client_join(c, "MOVE", "player");
      const uint8_t pose[32] = {};
      tarnwick_event ev = TARNWICK_EVENT_INIT;
      auto until = Clock::now() + std::chrono::milliseconds(3000);
      while (Clock::now() < until) {
        if (tarnwick_client_state(c) == TARNWICK_STATE_JOINED) {
          tarnwick_client_send_pose(c, pose, sizeof pose);
        }
        while (tarnwick_client_poll(c, &ev) == 1) {
          if (ev.type == TARNWICK_EVENT_JOINED && run.first_id == 0) run.first_id = ev.session_id;
          run.lost += ev.type == TARNWICK_EVENT_LOST;
          run.readmitted += ev.type == TARNWICK_EVENT_READMITTED;
          if (ev.type == TARNWICK_EVENT_POSE && moved) run.heard_watcher.push_back(Seconds(Clock::now()));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(16667));
      }
      run.last_id = tarnwick_client_session(c);
      run.sealed = tarnwick_client_sealed(c) == 1;
      tarnwick_client_close(c);
      done = true;
    });
    // The watcher poses at 60 Hz too, and notes when the player's arrive.
    auto start = Clock::now();
    bool changed = false;
    while (!done) {
      if (!changed && Clock::now() - start > std::chrono::milliseconds(1200)) {
        changed = true;
        moved = true;
        EXPECT_TRUE(c.move_address ? path.MovePlayer() : path.FlushNat());
      }
      const uint8_t pose[32] = {};
      watcher.SendPose(pose, sizeof pose);
      for (auto m = watcher.Receive(0); m.kind != ghost_client::Message::kTimeout;
           m = watcher.Receive(0)) {
        if (m.kind == ghost_client::Message::kPose && moved) {
          run.heard_player.push_back(Seconds(Clock::now()));
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
    player.join();
    EXPECT_TRUE(run.sealed);
    EXPECT_NE(run.first_id, 0u);
    EXPECT_EQ(run.last_id, run.first_id) << "the same id";
    EXPECT_EQ(run.lost, 0);
    EXPECT_EQ(run.readmitted, 0);
    EXPECT_EQ(relay.ClientCount(), 2u) << "no ghost of itself";
    EXPECT_GE(relay.metrics().sealed_moves.Get(), 1u);
    double to_player = LongestGap(run.heard_watcher), from_player = LongestGap(run.heard_player);
    std::printf("%s: longest gap at the player %.1f ms, at the watcher %.1f ms (60 Hz: 16.7 ms "
                "a frame)\n",
                c.what, to_player * 1e3, from_player * 1e3);
    EXPECT_GT(run.heard_watcher.size(), 60u);
    EXPECT_GT(run.heard_player.size(), 60u);
    // One frame, the path check's round trip, and room for a loaded host.
    EXPECT_LT(to_player, 0.1);
    EXPECT_LT(from_player, 0.1);
    In(path.relay_fd(), [&] {
      relay.Stop();
      return 0;
    });
  }
}

}  // namespace
}  // namespace korvid::native_ghost::testing
