// SPDX-License-Identifier: MIT
// Soak test: the relay under steady honest load (tarnwick-loadgen) while one
// flooding host throws junk at it. Checks that honest poses all arrive, that
// the relay keeps answering, that its memory stays put, that the flood gets
// back fewer bytes than it sends, and that SIGTERM mid-flood stops it.
//
//   soak --relay build/tarnwick --loadgen build/tarnwick-loadgen [--duration 600]
#include <fcntl.h>
#include <poll.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "korvid_native_ghost_proto.h"
#include "process.h"
#include "tarnwick_client.hpp"

using namespace korvid::native_ghost;
using korvid::native_ghost::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the relay as a child process, starts a thread that floods it, then runs the load generator
// as a second child, and turns what these report into pass or fail lines. The flood thread and
// main share one Flood object, whose counters main reads while the thread still adds to them. The
// memory, List and amplification checks come before SIGTERM, and the flood ends only after the
// wait for the relay's exit, so the whole sequence happens under junk.
constexpr const char* kFloodHost = "127.0.9.1";
constexpr int kFloodPorts = 64;

// Reads the status file a key at a time and skips the rest of a line that is not VmRSS. Gives -1
// when the file cannot be opened or has no such line.
long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      f >> kib;
      return kib;
    }
    f.ignore(4096, '\n');
  }
  return -1;
}

// One junk datagram of a kind picked at random.
std::vector<uint8_t> Junk(std::mt19937& rng) {
  // Drawn as int because the standard does not allow uint8_t as the type of a
  // uniform_int_distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  // Fills header and payload with noise, then writes the header over the front. The announced size
  // is a separate argument so that it can disagree with the payload. The 7 is the header's length
  // and must change with PacketHeader, as must the 7 in the Join case.
  auto packet = [&](uint8_t type, size_t payload, uint16_t announced) {
    std::vector<uint8_t> d(7 + payload);
    for (auto& b : d) b = static_cast<uint8_t>(byte(rng));
    PacketHeader h{kGhostMagic, type, announced};
    std::memcpy(d.data(), &h, sizeof h);
    return d;
  };
  std::uniform_int_distribution<size_t> len(0, 4000);
  // Lists take two of the eight values, a quarter of the datagrams; the default is value 7 alone.
  switch (rng() % 8) {
    case 0: {  // noise of any length
      std::vector<uint8_t> d(len(rng));
      for (auto& b : d) b = static_cast<uint8_t>(byte(rng));
      return d;
    }
    case 1: {  // wrong magic
      auto d = packet(kTypePose, 20, 20);
      // Flipping all eight bits changes the byte whatever it held.
      d[0] ^= 0xFF;
      return d;
    }
    case 2:  // payload size that does not match
      // Announces 31 to 4030 bytes while carrying 30, so the claim is too large on any draw.
      return packet(kTypePose, 30, static_cast<uint16_t>(31 + rng() % 4000));
    case 3: {  // every type value, sizes consistent
      size_t n = rng() % 64;
      return packet(static_cast<uint8_t>(rng() % 256), n, static_cast<uint16_t>(n));
    }
    case 4: {  // truncated records
      size_t n = rng() % 27;
      return packet(rng() % 2 ? kTypeJoin : kTypePing, n, static_cast<uint16_t>(n));
    }
    case 5:
    case 6:  // floods of Lists
      return packet(kTypeList, 0, 0);
    default: {  // floods of well-formed Joins
      auto d = packet(kTypeJoin, sizeof(JoinPayload), sizeof(JoinPayload));
      JoinPayload j{};
      j.version = kGhostVersion;
      std::memcpy(d.data() + 7, &j, sizeof j);
      return d;
    }
  }
}

// Passed by reference to the flood thread, so it must outlive that thread.
struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent_bytes{0}, sent_datagrams{0}, received_bytes{0};
};

// Paces itself by the clock: it sends until the count n catches up with elapsed time times the
// rate, drains replies, then sleeps 1 ms. After 0.5 s at 2000 per second, n should be 1000; a late
// wake-up is made up in a burst.
void RunFlood(uint16_t relay_port, int per_sec, Flood& f) {
  std::vector<int> socks;
  for (int i = 0; i < kFloodPorts; ++i) {
    // The port stays 0, so bind gives each socket its own port: one host address, 64 source ports.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kFloodHost, &a.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socks.push_back(s);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay_port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // The fixed seed gives the same sequence of junk on each run.
  std::mt19937 rng(12345);
  auto start = Clock::now();
  uint64_t n = 0;
  uint8_t buf[65536];
  while (!f.stop) {
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    while (n < elapsed * per_sec) {
      auto d = Junk(rng);
      int s = socks[n % socks.size()];
      // Only datagrams the kernel took whole are counted. A refused one is not retried, since n
      // advances either way.
      if (sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(d.size())) {
        f.sent_bytes += d.size();
        ++f.sent_datagrams;
      }
      ++n;
    }
    // The sockets do not block, so recv fails once a queue is empty and the loop moves on.
    for (int s : socks) {
      ssize_t got;
      while ((got = recv(s, buf, sizeof buf, 0)) > 0) f.received_bytes += static_cast<uint64_t>(got);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int s : socks) close(s);
}

// Finds the first "key": with exactly one space after the colon. The 4 skips two quotes, colon and
// space: for ratio the number starts 9 characters on. A missing key gives -1, which fails the
// ratio check.
double JsonNumber(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\": ");
  return at == std::string::npos ? -1 : std::stod(json.substr(at + key.size() + 4));
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay_bin, loadgen_bin;
  double duration = 20;
  int flood_rate = 2000;
  long rss_bound_kib = 8 * 1024;
  CLI::App app{"soak - the relay under load and junk"};
  app.add_option("--relay", relay_bin, "tarnwick binary")->required();
  app.add_option("--loadgen", loadgen_bin, "tarnwick-loadgen binary")->required();
  app.add_option("--duration", duration, "seconds of load")->check(CLI::Range(5.0, 86400.0));
  app.add_option("--flood-rate", flood_rate, "junk datagrams per second")->check(CLI::Range(1, 1000000));
  CLI11_PARSE(app, argc, argv);

  int passed = 0, failed = 0;
  // Counts a failure without stopping, so the later checks still run.
  auto check = [&](bool ok, const std::string& what) {
    std::printf("%s  %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    (ok ? passed : failed)++;
  };

  uint16_t port = korvid::native_ghost::testing::FreeUdpPort();
  ChildProcess relay({relay_bin, "--port", std::to_string(port), "--max-clients", "1024"});
  // Returning here is possible because the flood thread does not exist yet; destroying a joinable
  // std::thread would end the program.
  if (!relay.WaitForOutput("needed\n", 5)) {
    std::printf("relay did not start: %s\n", relay.err().c_str());
    return 1;
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);

  Flood flood;
  std::thread flooder(RunFlood, port, flood_rate, std::ref(flood));
  ChildProcess load({loadgen_bin, addr, "-n", "16", "-r", "4", "--rate", "30", "-d",
                     std::to_string(duration), "--warmup", "1", "--spread", "--json"});
  // The baseline is taken with flood and load already running, so start-up growth is left out. The
  // shortest allowed duration, 5 s, still ends after it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long rss_start = RssKiB(relay.pid());
  int load_rc = -1;
  // A 20 s load gets 80 s from here. If it overruns, load_rc stays negative and the first check
  // fails.
  auto load_deadline = Clock::now() + std::chrono::seconds(static_cast<int>(duration) + 60);
  while (load_rc < 0 && Clock::now() < load_deadline) {
    relay.ReadFor(0.1);
    load_rc = load.WaitExit(0.1);
  }
  long rss_end = RssKiB(relay.pid());

  double ratio = JsonNumber(load.out(), "ratio");
  check(load_rc == 0 && ratio >= 0.999,
        "honest poses delivered under the flood: ratio " + std::to_string(ratio) +
            " (" + std::to_string(static_cast<long>(JsonNumber(load.out(), "received"))) +
            " of " + std::to_string(static_cast<long>(JsonNumber(load.out(), "expected"))) + ")" +
            (load_rc == 0 ? "" : "; loadgen: " + load.err()));
  // Bounds growth, not size: a start of 10000 KiB allows 18192 at the end.
  check(rss_start > 0 && rss_end - rss_start <= rss_bound_kib,
        "relay memory: " + std::to_string(rss_start) + " KiB after 3 s, " +
            std::to_string(rss_end) + " KiB at the end (bound +" +
            std::to_string(rss_bound_kib) + " KiB)");

  korvid::ghost_client::Client asker;
  std::string error;
  // Uses a different loopback address from the flood's, so the relay's treatment of the flooding
  // host should not decide this answer.
  bool answered = asker.Open(addr, error, "127.0.8.1") && asker.List(1000).has_value();
  check(answered, "relay answers a List from a new host during the flood");

  // With nothing sent the ratio is set to 0, which would pass, so the check below also requires a
  // sent datagram.
  double amp = flood.sent_bytes ? static_cast<double>(flood.received_bytes) /
                                      static_cast<double>(flood.sent_bytes)
                                : 0;
  char line[200];
  std::snprintf(line, sizeof line,
                "flood amplification %.4f (%llu datagrams, %llu bytes in, %llu bytes back)",
                amp, static_cast<unsigned long long>(flood.sent_datagrams.load()),
                static_cast<unsigned long long>(flood.sent_bytes.load()),
                static_cast<unsigned long long>(flood.received_bytes.load()));
  check(flood.sent_datagrams > 0 && amp < 1.0, line);

  auto t0 = Clock::now();
  relay.Signal(SIGTERM);
  // Waits longer than the 1 s allowed, so a slow stop is still reported with its measured time.
  int rc = relay.WaitExit(5);
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  flood.stop = true;
  flooder.join();
  const std::string& out = relay.out();
  // The line is 18 characters and must be the last output. The size test comes first because
  // size() - 18 would wrap on shorter output and make compare throw.
  bool stop_line = out.size() >= 18 && out.compare(out.size() - 18, 18, "tarnwick: stopped\n") == 0;
  check(rc == 0 && took < 1.0 && stop_line,
        "SIGTERM mid-flood: exit " + std::to_string(rc) + " after " + std::to_string(took) +
            " s" + (stop_line ? ", stop line printed" : ", no stop line"));

  std::printf("soak: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
