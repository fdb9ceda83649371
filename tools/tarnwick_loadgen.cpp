// tarnwick-loadgen: many simulated clients streaming poses through a relay,
// to measure what it carries: delivery ratio, forwarding rate, one-way
// latency and, given its pid, the relay's CPU per forwarded datagram.
//
// Every pose carries, after the 4 id bytes the relay stamps, a u64 sequence
// number and a u64 CLOCK_MONOTONIC send time in ns (so one-way latency is
// exact on one host).
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "korvid_native_ghost_proto.h"
#include "latency_stats.h"
#include "tarnwick_client.hpp"

namespace ng = korvid::native_ghost;
using korvid::ghost_client::Client;
using korvid::ghost_client::Message;

namespace {

constexpr int kStampBytes = 4 + 8 + 8;  // id, sequence, send time
constexpr double kDrainSec = 0.5;
// With --rate 0, deliveries allowed in flight: enough to keep the relay
// busy, few enough never to overflow a socket buffer.
constexpr int64_t kUnpacedWindow = 256;

struct Options {
  std::string relay = "127.0.0.1:40001";
  int clients = 64;
  int rooms = 16;
  int size = 64;
  double rate = 60;
  double duration = 10;
  double warmup = 2;
  double join_timeout = 10;
  double ping_interval = 2;
  bool spread = false;
  int relay_pid = 0;
  bool json = false;
  std::string room_prefix = "LG";
};

struct SimClient {
  Client conn;
  std::string room;
  int room_index = 0;
  uint32_t session = 0;
  uint64_t seq = 0;
};

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Distinct loopback hosts: 127.x.y.z from 127.1.0.1 upwards.
std::string SpreadAddress(int i) {
  int z = i % 254 + 1;
  int y = (i / 254) % 256;
  int x = 1 + i / (254 * 256);
  return "127." + std::to_string(x) + "." + std::to_string(y) + "." +
         std::to_string(z);
}

// CPU time of every thread of a process, in ns; -1 when it cannot be read.
int64_t ProcessCpuNs(int pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int64_t total = 0;
  bool any = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    int64_t on_cpu = 0;
    if (f >> on_cpu) {
      total += on_cpu;
      any = true;
    }
  }
  closedir(d);
  return any ? total : -1;
}

struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> window_start{INT64_MAX};
  std::atomic<int64_t> window_end{INT64_MAX};
  std::atomic<int64_t> received{0};  // deliveries of poses sent in the window
  std::atomic<int64_t> received_all{0};
  std::atomic<int64_t> hellos{0};
  std::vector<int64_t> latencies_ns;  // receiver thread only until joined
};

void Receive(const std::vector<SimClient>& clients, Shared& sh) {
  int ep = epoll_create1(0);
  for (size_t i = 0; i < clients.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].conn.fd(), &ev);
  }
  constexpr int kBatch = 64;
  static thread_local uint8_t bufs[kBatch][ng::kGhostMaxPayload + 7];
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  epoll_event events[256];
  while (!sh.stop.load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, events, 256, 50);
    for (int e = 0; e < n; ++e) {
      int fd = clients[events[e].data.u64].conn.fd();
      for (;;) {
        for (int k = 0; k < kBatch; ++k) {
          iov[k] = {bufs[k], sizeof bufs[k]};
          msgs[k] = {};
          msgs[k].msg_hdr.msg_iov = &iov[k];
          msgs[k].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        int64_t now = NowNs();
        int64_t ws = sh.window_start.load(std::memory_order_relaxed);
        int64_t we = sh.window_end.load(std::memory_order_relaxed);
        for (int k = 0; k < got; ++k) {
          const uint8_t* b = bufs[k];
          unsigned len = msgs[k].msg_len;
          ng::PacketHeader h;
          if (len < sizeof h) continue;
          std::memcpy(&h, b, sizeof h);
          if (h.type == ng::kTypeHello) {
            sh.hellos.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          if (h.type != ng::kTypePose || len < 7u + kStampBytes) continue;
          int64_t sent_at;
          std::memcpy(&sent_at, b + 7 + 12, 8);
          sh.received_all.fetch_add(1, std::memory_order_relaxed);
          if (sent_at >= ws && sent_at < we) {
            sh.received.fetch_add(1, std::memory_order_relaxed);
            sh.latencies_ns.push_back(now - sent_at);
          }
        }
        if (got < kBatch) break;
      }
    }
  }
  close(ep);
}

// Ctrl-C ends the run early; the clients still leave on the way out.
volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

bool JoinAll(std::vector<SimClient>& clients, const Options& o,
             std::string& error) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int>(o.join_timeout * 1000));
  size_t joined = 0;
  std::vector<std::chrono::steady_clock::time_point> asked(clients.size());
  while (joined < clients.size() && std::chrono::steady_clock::now() < deadline &&
         g_interrupted == 0) {
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < clients.size(); ++i) {
      SimClient& c = clients[i];
      if (c.session != 0) continue;
      if (now - asked[i] > std::chrono::milliseconds(500)) {
        c.conn.SendJoin(c.room, "lg" + std::to_string(i));
        asked[i] = now;
      }
      Message m = c.conn.Receive(0);
      if (m.kind != Message::kHello) continue;
      if (m.hello.refused()) {
        error = "the relay refused our protocol version (version mismatch)";
        return false;
      }
      c.session = m.hello.session_id;
      ++joined;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (joined < clients.size()) {
    error = "only " + std::to_string(joined) + " of " +
            std::to_string(clients.size()) + " clients got a Hello from " +
            o.relay + " within " + std::to_string(o.join_timeout) +
            " s; check that tarnwick runs there, that its UDP port is open "
            "and that its --max-clients is at least " +
            std::to_string(clients.size()) +
            " (it admits at most 8 new clients a second from one address: "
            "--spread gives each client its own)";
    return false;
  }
  return true;
}

// Returns the send time it stamped, which decides (here and at the
// receiver alike) whether the pose belongs to the measured window.
int64_t SendPose(SimClient& c, std::vector<uint8_t>& payload) {
  uint64_t seq = c.seq++;
  int64_t t = NowNs();
  std::memcpy(payload.data() + 4, &seq, 8);
  std::memcpy(payload.data() + 12, &t, 8);
  c.conn.SendPose(payload.data(), payload.size());
  return t;
}

// The kernel's UDP drop counters for this host (/proc/net/snmp): where
// datagrams that never arrived may have gone.
struct UdpCounters {
  long long rcvbuf_errors = 0, sndbuf_errors = 0;
};

UdpCounters ReadUdpCounters() {
  UdpCounters c;
  FILE* f = std::fopen("/proc/net/snmp", "r");
  if (f == nullptr) return c;
  char names[1024], values[1024];
  while (std::fgets(names, sizeof names, f) != nullptr) {
    if (std::strncmp(names, "Udp: ", 5) != 0) continue;
    if (std::fgets(values, sizeof values, f) == nullptr) break;
    std::istringstream n(names + 5), v(values + 5);
    std::string name;
    long long value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") c.rcvbuf_errors = value;
      if (name == "SndbufErrors") c.sndbuf_errors = value;
    }
    break;
  }
  std::fclose(f);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"tarnwick-loadgen - measure what a tarnwick relay carries"};
  app.set_version_flag("--version", std::string("tarnwick-loadgen ") + TARNWICK_VERSION);
  app.add_option("relay", o.relay, "relay address HOST[:PORT]")->capture_default_str();
  app.add_option("-n,--clients", o.clients, "simulated clients, each with its own socket")
      ->check(CLI::Range(1, 60000))->capture_default_str();
  app.add_option("-r,--rooms", o.rooms, "rooms the clients are spread over")
      ->check(CLI::Range(1, 60000))->capture_default_str();
  app.add_option("-s,--size", o.size, "pose payload bytes (at least 20)")
      ->check(CLI::Range(kStampBytes, int{ng::kGhostMaxPayload}))->capture_default_str();
  app.add_option("--rate", o.rate, "poses per second per client; 0: as fast as the relay takes them")
      ->check(CLI::Range(0.0, 100000.0))->capture_default_str();
  app.add_option("-d,--duration", o.duration, "seconds measured")
      ->check(CLI::Range(0.1, 86400.0))->capture_default_str();
  app.add_option("--warmup", o.warmup, "seconds of load before measuring")
      ->check(CLI::Range(0.0, 3600.0))->capture_default_str();
  app.add_option("--join-timeout", o.join_timeout, "seconds allowed for every client to get its Hello")
      ->check(CLI::Range(0.1, 3600.0))->capture_default_str();
  app.add_option("--ping-interval", o.ping_interval, "seconds between one client's keep-alive Pings")
      ->check(CLI::Range(0.1, 7.9))->capture_default_str();
  app.add_flag("--spread", o.spread, "bind client i to its own loopback address 127.x.y.z, as distinct hosts");
  app.add_option("--relay-pid", o.relay_pid, "relay process, to report its CPU per forwarded datagram")
      ->check(CLI::Range(1, 1 << 30));
  app.add_option("--room-prefix", o.room_prefix, "room codes are PREFIX0, PREFIX1, ...")
      ->capture_default_str();
  app.add_flag("--json", o.json, "print one JSON object instead of the table");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  std::string longest = o.room_prefix + std::to_string(o.rooms - 1);
  if (longest.size() > 8 ||
      !ng::RoomValid(longest.c_str(), static_cast<uint8_t>(longest.size())) ||
      !ng::RoomValid(o.room_prefix.c_str(), static_cast<uint8_t>(o.room_prefix.size()))) {
    std::fprintf(stderr,
                 "tarnwick-loadgen: room codes '%s' are not A-Z/0-9 of at most 8\n",
                 longest.c_str());
    return 2;
  }

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);

  rlimit lim{};  // one socket per client
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  // `--relay-pid $(pidof tarnwick)` with two relays running puts a second
  // pid where the relay address goes.
  if (!o.relay.empty() &&
      o.relay.find_first_not_of("0123456789") == std::string::npos && o.relay_pid > 0) {
    std::fprintf(stderr,
                 "tarnwick-loadgen: --relay-pid takes one process id, and '%s' looks like "
                 "a second one (are two relays running? pick one)\n",
                 o.relay.c_str());
    return 2;
  }
  korvid::ghost_client::RelayAddress relay;
  std::string error;
  if (!korvid::ghost_client::ResolveRelay(o.relay, relay, error)) {
    std::fprintf(stderr, "tarnwick-loadgen: %s\n", error.c_str());
    return 2;
  }
  std::vector<SimClient> clients(static_cast<size_t>(o.clients));
  std::vector<int> room_size(static_cast<size_t>(o.rooms), 0);
  for (int i = 0; i < o.clients; ++i) {
    SimClient& c = clients[static_cast<size_t>(i)];
    c.room_index = i % o.rooms;
    c.room = o.room_prefix + std::to_string(c.room_index);
    ++room_size[static_cast<size_t>(c.room_index)];
    if (!c.conn.Open(relay, error, o.spread ? SpreadAddress(i) : "")) {
      std::fprintf(stderr, "tarnwick-loadgen: client %d: %s\n", i, error.c_str());
      return 1;
    }
  }
  if (!JoinAll(clients, o, error)) {
    // The clients that did join must not hold the relay's slots for 8 s:
    // a rerun would find it full.
    for (SimClient& c : clients) c.conn.Leave();
    std::fprintf(stderr, "tarnwick-loadgen: %s\n", error.c_str());
    return 1;
  }
  const UdpCounters udp_before = ReadUdpCounters();

  Shared sh;
  sh.latencies_ns.reserve(static_cast<size_t>(
      std::min(5e7, o.clients * std::max(o.rate, 60.0) * o.duration *
                        (static_cast<double>(o.clients) / o.rooms))));
  std::thread receiver(Receive, std::cref(clients), std::ref(sh));

  std::vector<uint8_t> payload(static_cast<size_t>(o.size), 0);
  const int64_t start = NowNs();
  const int64_t window_start = start + static_cast<int64_t>(o.warmup * 1e9);
  const int64_t window_end = window_start + static_cast<int64_t>(o.duration * 1e9);
  sh.window_start = window_start;
  sh.window_end = window_end;
  const bool tty = isatty(STDOUT_FILENO) && !o.json;
  int64_t cpu_before = -1, sent_in_window = 0, expected = 0, expected_all = 0;
  uint64_t poses_sent = 0, pings_sent = 0;
  int64_t next_progress = window_start + 1000000000;
  int64_t stalled_since = 0;  // unpaced mode: when deliveries stopped coming
  const double total_rate = o.rate * o.clients;

  for (int64_t now = NowNs(); now < window_end && g_interrupted == 0; now = NowNs()) {
    double elapsed = static_cast<double>(now - start) / 1e9;
    if (cpu_before < 0 && now >= window_start && o.relay_pid > 0) {
      cpu_before = ProcessCpuNs(o.relay_pid);
    }
    // Keep-alive Pings, staggered over the interval.
    auto pings_due = static_cast<uint64_t>(elapsed * o.clients / o.ping_interval);
    while (pings_sent < pings_due) {
      SimClient& c = clients[pings_sent++ % clients.size()];
      c.conn.SendPing(c.room, "");
    }
    bool sent_any = false;
    for (int burst = 0; burst < 64; ++burst) {
      if (o.rate > 0) {
        if (static_cast<double>(poses_sent) >= elapsed * total_rate) break;
      } else if (expected_all - sh.received_all.load(std::memory_order_relaxed) >
                 kUnpacedWindow) {
        // Write off what was lost so a dropped datagram cannot stall us.
        if (stalled_since == 0) stalled_since = now;
        if (now - stalled_since > 100000000) {
          expected_all = sh.received_all.load(std::memory_order_relaxed);
        }
        break;
      }
      stalled_since = 0;
      SimClient& c = clients[poses_sent++ % clients.size()];
      int64_t sent_at = SendPose(c, payload);
      int others = room_size[static_cast<size_t>(c.room_index)] - 1;
      expected_all += others;
      if (sent_at >= window_start && sent_at < window_end) {
        ++sent_in_window;
        expected += others;
      }
      sent_any = true;
    }
    if (tty && now >= next_progress) {
      std::printf("%5.1f s  sent %lld  received %lld  ratio %.4f\n",
                  static_cast<double>(now - window_start) / 1e9,
                  static_cast<long long>(sent_in_window),
                  static_cast<long long>(sh.received.load()),
                  expected ? static_cast<double>(sh.received.load()) / static_cast<double>(expected) : 1.0);
      std::fflush(stdout);
      next_progress += 1000000000;
    }
    if (!sent_any) std::this_thread::sleep_for(std::chrono::microseconds(o.rate > 0 ? 200 : 20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kDrainSec * 1000)));
  int64_t cpu_after = o.relay_pid > 0 ? ProcessCpuNs(o.relay_pid) : -1;
  sh.stop = true;
  receiver.join();
  for (SimClient& c : clients) c.conn.Leave();

  int64_t received = sh.received.load();
  auto lat = korvid::ghost_tools::Summarize(sh.latencies_ns);
  double ratio = expected ? static_cast<double>(received) / static_cast<double>(expected) : 1.0;
  double fwd_per_sec = static_cast<double>(received) / o.duration;
  double cpu_us = -1;
  if (cpu_before >= 0 && cpu_after >= 0 && received > 0) {
    cpu_us = static_cast<double>(cpu_after - cpu_before) / 1e3 / static_cast<double>(received);
  }
  std::string cpu_text = cpu_us < 0 ? "null" : std::to_string(cpu_us);
  // Say plainly when the run was not what was asked for, and where lost
  // datagrams went.
  double target = o.rate * o.clients * o.duration;
  if (o.rate > 0 && static_cast<double>(sent_in_window) < 0.95 * target) {
    std::fprintf(stderr,
                 "tarnwick-loadgen: sent %lld poses of the %.0f the rate asked for: this "
                 "generator could not keep up (fewer clients, or run it on another core)\n",
                 static_cast<long long>(sent_in_window), target);
  }
  if (ratio < 0.999) {
    UdpCounters udp = ReadUdpCounters();
    std::fprintf(stderr,
                 "tarnwick-loadgen: delivery %.4f: %lld of %lld deliveries missing. On this "
                 "host during the run the kernel dropped %lld datagrams for want of receive "
                 "buffer (the relay's or this generator's sockets) and %lld for want of send "
                 "buffer; the relay's own drops are on its /metrics "
                 "(tarnwick_kernel_receive_drops_total, tarnwick_datagrams_dropped_total)\n",
                 ratio, static_cast<long long>(expected - received),
                 static_cast<long long>(expected),
                 static_cast<long long>(udp.rcvbuf_errors - udp_before.rcvbuf_errors),
                 static_cast<long long>(udp.sndbuf_errors - udp_before.sndbuf_errors));
  }
  if (o.json) {
    std::printf(
        "{\"clients\": %d, \"rooms\": %d, \"size\": %d, \"rate\": %g, "
        "\"duration\": %g, \"sent\": %lld, \"expected\": %lld, "
        "\"received\": %lld, \"ratio\": %.6f, \"forwarded_per_sec\": %.1f, "
        "\"latency_us\": {\"p50\": %.1f, \"p99\": %.1f, \"max\": %.1f}, "
        "\"relay_cpu_us_per_forward\": %s}\n",
        o.clients, o.rooms, o.size, o.rate, o.duration,
        static_cast<long long>(sent_in_window), static_cast<long long>(expected),
        static_cast<long long>(received), ratio, fwd_per_sec, lat.p50 / 1e3,
        lat.p99 / 1e3, lat.max / 1e3, cpu_text.c_str());
  } else {
    char rate[32] = "full speed";
    if (o.rate > 0) std::snprintf(rate, sizeof rate, "%g Hz", o.rate);
    std::printf("clients %d in %d rooms, %d-byte poses at %s, %g s after %g s warm-up\n",
                o.clients, o.rooms, o.size, rate, o.duration, o.warmup);
    std::printf("poses sent            %lld\n", static_cast<long long>(sent_in_window));
    std::printf("deliveries expected   %lld\n", static_cast<long long>(expected));
    std::printf("received              %lld\n", static_cast<long long>(received));
    std::printf("delivery ratio        %.6f\n", ratio);
    std::printf("forwarded per second  %.1f\n", fwd_per_sec);
    std::printf("latency us            p50 %.1f  p99 %.1f  max %.1f\n",
                lat.p50 / 1e3, lat.p99 / 1e3, lat.max / 1e3);
    if (cpu_us >= 0) std::printf("relay CPU us/forward  %.3f\n", cpu_us);
  }
  return 0;
}
