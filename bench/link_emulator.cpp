// SPDX-License-Identifier: MIT
// link_emulator: a lossy, slow link between two network namespaces, for a
// kernel without netem. It makes a TUN device in each namespace (named by
// --a and --b, as `ip netns` names them) and forwards every packet that
// one side routes into its device out of the other's, after a fixed delay
// (plus a uniform jitter, which may reorder, as a real link does) and
// dropped with a probability of its own in each direction. The addresses
// and routes on the devices are the caller's (bench/link.py sets them up).
// Runs until SIGINT or SIGTERM, then prints what it forwarded and dropped.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// A TUN device named `name` made inside the namespace /run/netns/`ns`; the
// descriptor stays this process's wherever it runs.
int TunIn(const std::string& ns, const char* name) {
  int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (self < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "link_emulator: cannot enter namespace %s: %s\n", ns.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::fprintf(stderr, "link_emulator: cannot make %s in %s: %s\n", name, ns.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  ::setns(self, CLONE_NEWNET);
  ::close(self);
  ::close(there);
  return fd;
}

struct Held {
  int64_t due;
  int out;
  std::vector<uint8_t> bytes;
  bool operator>(const Held& o) const { return due > o.due; }
};

struct Direction {
  const char* name;
  double loss;
  uint64_t packets = 0, dropped = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string a, b, name = "tlink0";
  double delay_ms = 0, jitter_ms = 0, loss_ab = 0, loss_ba = 0;
  unsigned seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--a") a = v;
    else if (k == "--b") b = v;
    else if (k == "--name") name = v;
    else if (k == "--delay-ms") delay_ms = std::atof(v.c_str());
    else if (k == "--jitter-ms") jitter_ms = std::atof(v.c_str());
    else if (k == "--loss") loss_ab = loss_ba = std::atof(v.c_str());
    else if (k == "--loss-ab") loss_ab = std::atof(v.c_str());
    else if (k == "--loss-ba") loss_ba = std::atof(v.c_str());
    else if (k == "--seed") seed = static_cast<unsigned>(std::atoi(v.c_str()));
    else {
      std::fprintf(stderr, "link_emulator: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (a.empty() || b.empty() || delay_ms < 0 || jitter_ms < 0 || jitter_ms > delay_ms ||
      loss_ab < 0 || loss_ab > 1 || loss_ba < 0 || loss_ba > 1) {
    std::fprintf(stderr,
                 "usage: link_emulator --a NS --b NS [--name DEV] [--delay-ms MS] "
                 "[--jitter-ms MS (at most the delay)] [--loss P | --loss-ab P --loss-ba P] "
                 "[--seed N]\n");
    return 2;
  }
  int fa = TunIn(a, name.c_str()), fb = TunIn(b, name.c_str());
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  std::printf("ready: %s in %s <-> %s in %s, %.1f ms each way (jitter %.1f), loss %.3f/%.3f\n",
              name.c_str(), a.c_str(), name.c_str(), b.c_str(), delay_ms, jitter_ms, loss_ab,
              loss_ba);
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Direction ab{"a->b", loss_ab}, ba{"b->a", loss_ba};
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held;
  uint8_t buf[65536];
  while (g_stop == 0) {
    int64_t now = NowNs();
    while (!held.empty() && held.top().due <= now) {
      const Held& h = held.top();
      (void)!::write(h.out, h.bytes.data(), h.bytes.size());
      held.pop();
    }
    timespec wait{0, 50 * 1000 * 1000};
    if (!held.empty()) {
      int64_t left = held.top().due - now;
      wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    }
    pollfd p[2] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}};
    if (::ppoll(p, 2, &wait, nullptr) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if ((p[side].revents & POLLIN) == 0) continue;
      Direction& d = side == 0 ? ab : ba;
      int out = side == 0 ? fb : fa;
      for (int burst = 0; burst < 64; ++burst) {
        ssize_t n = ::read(p[side].fd, buf, sizeof buf);
        if (n <= 0) break;
        ++d.packets;
        if (unit(rng) < d.loss) {
          ++d.dropped;
          continue;
        }
        double ms = delay_ms + (jitter_ms > 0 ? (unit(rng) * 2 - 1) * jitter_ms : 0);
        held.push({NowNs() + static_cast<int64_t>(ms * 1e6), out,
                   std::vector<uint8_t>(buf, buf + n)});
      }
    }
  }
  for (const Direction* d : {&ab, &ba}) {
    std::printf("%s: %llu packets, %llu dropped\n", d->name,
                static_cast<unsigned long long>(d->packets),
                static_cast<unsigned long long>(d->dropped));
  }
  return 0;
}
