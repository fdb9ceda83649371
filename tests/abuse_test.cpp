// SPDX-License-Identifier: MIT
// Abuse that must cost the relay bounded work and never stop it: stuck and
// broken log outputs, floods of warnings. Prints what it measures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "eventually.h"
#include "http.h"
#include "log_capture.h"
#include "packets.h"
#include "process.h"
#include "relay_fixture.h"
#include "tarnwick_client.hpp"
#include "tarnwick_metrics_server.h"

namespace korvid::native_ghost::testing {
namespace {

using ghost_client::Client;
using ghost_client::Message;
using Stream = ChildProcess::Stream;

// A Join from a fresh socket at `ip`: with version 3 one "W" line at the
// relay, with 4 a "joined" line when verbose.
void SendJoin(const char* ip, uint16_t port, uint8_t version) {
  GhostSock s = ::socket(AF_INET, SOCK_DGRAM, 0);
  GhostAddr a = Addr(ip, 0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a.ss), a.len);
  PacketBuf join = JoinPacket("", "", kTypeJoin, version);
  GhostSockSendTo(s, Addr("127.0.0.1", port), &join, PacketSize(join));
  ::close(s);
}

Client Member(uint16_t port, const char* ip, const std::string& room) {
  Client c;
  std::string err;
  EXPECT_TRUE(c.Open("127.0.0.1:" + std::to_string(port), err, ip)) << err;
  EXPECT_TRUE(c.Join(room, "p", 2000));
  return c;
}

// Two members exchange a pose; a newcomer gets its Hello.
void ExpectRelayServes(uint16_t port, const std::string& room) {
  Client a = Member(port, "127.0.30.1", room), b = Member(port, "127.0.30.2", room);
  uint8_t pose[8] = {};
  ASSERT_TRUE(a.SendPose(pose, sizeof pose));
  Message m = b.Receive(2000);
  EXPECT_EQ(m.kind, Message::kPose);
  a.Leave();
  b.Leave();
}

// Warnings are budgeted, so a log output is flooded with the "joined" lines
// of --verbose: one per admission, 1,500 of them.
TEST(Abuse, StuckOutputStopsOnlyTheLog) {
  uint16_t port = FreeUdpPort(), http = FreeTcpPort();
  ChildProcess relay({TARNWICK_BIN, "--port", std::to_string(port), "--verbose",
                      "--max-clients", "2000", "--max-per-network", "0", "--metrics",
                      "127.0.0.1:" + std::to_string(http)},
                     Stream::kStuck, Stream::kRead);
  ASSERT_GT(fcntl(relay.stuck_out_fd(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_TRUE(Eventually([&] { return Get(http, "/readyz").status == 200; }, 3.0));

  // 300 hosts, 5 clients each: far more than the pipe and the queue hold.
  for (int h = 0; h < 300; ++h) {
    std::string ip = "127.0.40." + std::to_string(h % 250 + 1);
    if (h >= 250) ip = "127.0.41." + std::to_string(h - 249);
    for (int i = 0; i < 5; ++i) SendJoin(ip.c_str(), port, kGhostVersion);
  }
  int queued = 0;
  EXPECT_TRUE(Eventually([&] {
    ioctl(relay.stuck_out_fd(), FIONREAD, &queued);
    return queued >= 3500;
  }));  // the writer is blocked on a full pipe

  auto t0 = std::chrono::steady_clock::now();
  ExpectRelayServes(port, "STUCK");
  EXPECT_EQ(Get(http, "/healthz").status, 200);
  HttpReply metrics = Get(http, "/metrics");
  long dropped = Series(metrics.body, "tarnwick_log_lines_dropped_total");
  EXPECT_GT(dropped, 0);
  std::printf("stuck stdout: %d bytes in the pipe, %ld log lines dropped, a pose and "
              "a Hello served in %.0f ms\n",
              queued, dropped,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                  .count());

  // Once the output moves again, the writer says what it lost.
  fcntl(relay.stuck_out_fd(), F_SETFL, O_NONBLOCK);
  std::string out;
  auto drain = [&] {
    char buf[65536];
    for (ssize_t n; (n = read(relay.stuck_out_fd(), buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
  };
  EXPECT_TRUE(Eventually([&] {
    drain();
    return relay.err().find(" log line(s) dropped: the log output was not keeping up\n") !=
           std::string::npos || (relay.ReadFor(0.01), false);
  })) << relay.err().substr(0, 200);
  EXPECT_EQ(out.rfind("tarnwick: listening on UDP ", 0), 0u) << out.substr(0, 200);

  fcntl(relay.stuck_out_fd(), F_SETFL, 0);  // stuck again for the stop
  for (int i = 0; i < 200; ++i) SendJoin("127.0.42.1", port, kGhostVersion);
  relay.Signal(SIGTERM);
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(relay.WaitExit(3), 0);
  // Prompt, though the log is stuck (it once hung for good): the stop waits
  // at most half a second for the log; sanitizer builds are slower.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(),
            3.0);
}

TEST(Abuse, BrokenOutputsNeverStopTheRelay) {
  uint16_t port = FreeUdpPort();
  ChildProcess relay({TARNWICK_BIN, "--port", std::to_string(port), "--verbose"},
                     Stream::kBroken, Stream::kBroken);
  Client probe;
  std::string err;
  ASSERT_TRUE(probe.Open("127.0.0.1:" + std::to_string(port), err, "127.0.31.1"));
  ASSERT_TRUE(Eventually([&] { return probe.Join("UP", "x", 100).has_value(); }, 3.0));
  SendJoin("127.0.31.2", port, 3);  // a "W" line into a closed pipe
  ExpectRelayServes(port, "BROKEN");    // "I" lines into a closed pipe
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.WaitExit(3), 0);      // not 141 (SIGPIPE)
}

// One known client sending wrong versions without limit: the first line as
// ever, a few a second, then one summary.
TEST_F(RelayFixture, RepeatedWarningsAreSummarised) {
  const GhostAddr a = Addr("127.0.1.1", 1);
  Join(a, "AB12", "", 100.0);
  CaptureLogStderr();
  const int flood = 20000;  // 2000 a second for 10 s
  for (int i = 0; i < flood; ++i) {
    Feed(a, JoinPacket("AB12", "", kTypePing, 3), 100.0005 + i * 0.0005);
  }
  relay.OnIdle(111.0);  // summaries are looked for once a second
  std::string err = TakeStderr();
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(err.substr(at, nl - at));
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[tarnwick] W: refused 127.0.1.1:1 (client v3, relay v4)");
  EXPECT_LE(lines.size(), 5u + 2u * 10u + 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines.back(), m,
      std::regex("\\[tarnwick\\] W: refused 127\\.0\\.1\\.1:1 \\(client v3, relay v4\\) "
                 "\u2026 and ([0-9,]+) more like it from 127\\.0\\.1\\.1 in the last 1[01] s")))
      << lines.back();
  std::string n = std::regex_replace(m[1].str(), std::regex(","), "");
  // Every refusal is either printed or counted (after 8 s the client has
  // expired, and the admission budget drops most of what follows unseen).
  EXPECT_EQ(lines.size() - 1 + std::stoul(n) + 1, relay.metrics().refusals.Get());
  EXPECT_EQ(relay.metrics().log_suppressed.Get(), std::stoul(n) + 1);
  std::printf("wrong-version flood: %d datagrams, %llu refusals, %zu log lines\n", flood,
              static_cast<unsigned long long>(relay.metrics().refusals.Get()), lines.size());
}

// A thousand forged sources, each within its own few lines a second: all
// sources together stay under 10 lines a second, and one line says how many
// were held back.
TEST_F(RelayFixture, WarningsFromManySourcesShareOneBudget) {
  CaptureLogStderr();
  for (int round = 0; round < 25; ++round) {  // 2,500 a second for 10 s
    for (int i = 0; i < 1000; ++i) {
      Feed(Host(i * 256), JoinPacket("AB12", "", kTypeJoin, 3), 100.0 + round * 0.4 + i * 0.0004);
    }
  }
  relay.OnIdle(111.0);
  std::string err = TakeStderr();
  size_t lines = static_cast<size_t>(std::count(err.begin(), err.end(), '\n'));
  EXPECT_LE(lines, 50u + 10u * 11u + 2u);
  EXPECT_GE(lines, 50u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m, std::regex("\\[tarnwick\\] W: ([0-9,]+) more warning line\\(s\\) held back in "
                         "the last 1[01] s: all sources together are limited to 10 a second\n")))
      << err.substr(0, 2000);
  std::printf("wrong versions from 1,000 sources: %llu refusals, %zu log lines\n",
              static_cast<unsigned long long>(relay.metrics().refusals.Get()), lines);
}

// A TCP connection to the metrics port from `ip` (-1 if refused).
int ConnectFrom(const char* ip, uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  GhostAddr local = Addr(ip, 0), to = Addr("127.0.0.1", port);
  timeval tv{0, 500000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(s, reinterpret_cast<sockaddr*>(&local.ss), local.len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&to.ss), to.len) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

TEST(Abuse, SlowMetricsClientsCannotStarveScrapes) {
  RelayMetrics metrics;
  tarnwick_service::MetricsServer server(metrics, [] { return 0.0; });
  std::string why;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, why)) << why;
  // Forty slow clients on one address and one on each of forty others,
  // each sending a byte of a request that never ends every half second.
  std::vector<int> slow;
  for (int i = 0; i < 80; ++i) {
    std::string ip = i < 40 ? "127.0.51.1" : "127.0.52." + std::to_string(i - 39);
    int fd = ConnectFrom(ip.c_str(), server.port());
    if (fd >= 0) slow.push_back(fd);
  }
  int answered = 0, scrapes = 0;
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int fd : slow) ::send(fd, "G", 1, MSG_NOSIGNAL);
    if (round % 2 == 1) {
      ++scrapes;
      answered += Get(server.port(), "/metrics").status == 200;
    }
  }
  EXPECT_EQ(answered, scrapes);

  // An idle connection is closed after the idle time-out.
  int idle = ConnectFrom("127.0.53.1", server.port());
  ASSERT_GE(idle, 0);
  auto t0 = std::chrono::steady_clock::now();
  char c;
  bool closed = Eventually([&] { return ::recv(idle, &c, 1, 0) == 0; }, 6.0);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(closed);

  // A scraper that keeps its connection open is answered on it again.
  int keep = ConnectFrom("127.0.53.2", server.port());
  ASSERT_GE(keep, 0);
  int answers = 0;
  for (int i = 0; i < 2; ++i) {
    std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", got;
    ::send(keep, req.data(), req.size(), MSG_NOSIGNAL);
    Eventually([&] {
      char buf[8192];
      ssize_t n = ::recv(keep, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.find("tarnwick_log_lines_dropped_total ") != std::string::npos;
    }, 3.0);
    answers += got.rfind("HTTP/1.1 200", 0) == 0;
  }
  EXPECT_EQ(answers, 2);
  std::printf("metrics: %zu slow connections opened, %d of %d scrapes answered, idle "
              "connection closed after %.1f s\n",
              slow.size(), answered, scrapes, waited);
  for (int fd : slow) ::close(fd);
  ::close(idle);
  ::close(keep);
}

// A liveness probe from an address whose connection share is held by slow
// clients still gets its answer within a second, and a request that never
// ends is cut off at its deadline.
TEST(Abuse, HealthChecksGetInPastSlowConnectionsFromTheirOwnAddress) {
  RelayMetrics metrics;
  metrics.loop_ns.Set(static_cast<uint64_t>(GhostMonotonicSeconds() * 1e9));
  tarnwick_service::MetricsServer server(metrics);
  server.SetRequestDeadline(1.0);
  std::string why;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, why)) << why;
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(ConnectFrom("127.0.61.1", server.port()));
  int healthy = 0;
  for (int round = 0; round < 10; ++round) {
    for (int fd : slow) ::send(fd, "G", 1, MSG_NOSIGNAL);
    metrics.loop_ns.Set(static_cast<uint64_t>(GhostMonotonicSeconds() * 1e9));
    auto t0 = std::chrono::steady_clock::now();
    HttpReply r = Get(server.port(), round % 2 ? "/healthz" : "/readyz", "127.0.61.1");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    healthy += r.status != 0 && took < 1.0;
    slow.push_back(ConnectFrom("127.0.61.1", server.port()));  // the crowd keeps coming
  }
  EXPECT_EQ(healthy, 10);

  for (int fd : slow) ::close(fd);
  // A request trickling in for longer than its deadline is cut off, though
  // nobody else connects.
  int trickle = ConnectFrom("127.0.62.1", server.port());
  ASSERT_GE(trickle, 0);
  auto t0 = std::chrono::steady_clock::now();
  char c;
  bool cut = false;
  for (int i = 0; i < 8 && !cut; ++i) {
    ::send(trickle, "G", 1, MSG_NOSIGNAL);
    cut = Eventually([&] { return ::recv(trickle, &c, 1, MSG_DONTWAIT) == 0; }, 0.5);
  }
  double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(cut);
  EXPECT_LT(after, 2.0);
  ::close(trickle);
}

// A crowd that holds every place (8 slow connections from each of 32
// addresses, each within its network's share, a byte every half second)
// cannot keep a health check out: the oldest connection gives way to it.
TEST(Abuse, HealthChecksGetPastACrowdThatHoldsEveryPlace) {
  RelayMetrics metrics;
  tarnwick_service::MetricsServer server(metrics);
  std::string why;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, why)) << why;
  std::vector<int> crowd;
  for (int a = 0; a < 32; ++a) {
    for (int i = 0; i < 8; ++i) {
      int fd = ConnectFrom(("127.0.70." + std::to_string(a + 1)).c_str(), server.port());
      if (fd >= 0) crowd.push_back(fd);
    }
  }
  ASSERT_EQ(crowd.size(), 256u);
  ASSERT_TRUE(Eventually([&] { return server.connections() == 256; }));
  int answered = 0;
  double slowest = 0;
  for (int round = 0; round < 5; ++round) {
    for (int fd : crowd) ::send(fd, "G", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    metrics.loop_ns.Set(static_cast<uint64_t>(GhostMonotonicSeconds() * 1e9));
    auto t0 = std::chrono::steady_clock::now();
    HttpReply r = Get(server.port(), "/healthz", ("127.0.71." + std::to_string(round + 1)).c_str());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    slowest = std::max(slowest, took);
    answered += r.status == 200 && took < 1.0;
  }
  std::printf("metrics: /healthz answered %d of 5 past 256 slow connections from 32 addresses "
              "(slowest %.3f s)\n",
              answered, slowest);
  EXPECT_EQ(answered, 5);
  for (int fd : crowd) ::close(fd);
}

// One network's share at its edge: 8 connections from it all stay; a 9th
// takes the place of the oldest of them, and of nobody else's.
TEST(Abuse, OneNetworkHoldsEightMetricsConnectionsAndNotNine) {
  RelayMetrics metrics;
  tarnwick_service::MetricsServer server(metrics);
  std::string why;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, why)) << why;
  int other = ConnectFrom("127.0.72.9", server.port());
  std::vector<int> mine;
  for (int i = 0; i < 8; ++i) {
    mine.push_back(ConnectFrom("127.0.72.1", server.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // oldest first
  }
  ASSERT_TRUE(Eventually([&] { return server.connections() == 9; }));
  auto closed = [](int fd) {  // well within the 3 s an idle connection is kept
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int fd : mine) EXPECT_FALSE(closed(fd)) << "the 8th is within the share";
  mine.push_back(ConnectFrom("127.0.72.1", server.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(closed(mine[0])) << "the oldest gives way to the 9th";
  for (size_t i = 1; i < mine.size(); ++i) EXPECT_FALSE(closed(mine[i])) << "connection " << i;
  EXPECT_FALSE(closed(other)) << "another network's";
  EXPECT_EQ(server.connections(), 9u);
  for (int fd : mine) ::close(fd);
  ::close(other);
}

TEST(MetricsNetworks, IPv4AddressesAndIPv6Slash64s) {
  struct Case {
    GhostAddr addr;
    std::string net;
  };
  const Case cases[] = {
      {Addr("127.0.61.1", 5), "127.0.61.1"},
      {Addr6("::ffff:127.0.61.1", 5), "127.0.61.1"},
      {Addr6("2001:db8:1:2:3:4:5:6", 5), "2001:db8:1:2::/64"},
      {Addr6("2001:db8:1:2:ffff::1", 7), "2001:db8:1:2::/64"},
      {Addr6("2001:db8:1:3::1", 7), "2001:db8:1:3::/64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarnwick_service::ClientNetwork(reinterpret_cast<const sockaddr*>(&c.addr.ss)),
              c.net);
  }
}

// CI sizes; TARNWICK_ABUSE_SCALE=10 runs the long versions.
int Scale() {
  const char* s = std::getenv("TARNWICK_ABUSE_SCALE");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 1;
}

class BigTable : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    BudgetLimits open;  // these set-ups bring in more than a flood could
    open.admit_per_addr = {1e9, 1e9};
    open.hello_per_addr = {1e9, 1e9};
    relay.SetBudgetLimits(open);
    relay.SetMaxClients(1u << 22);
  }
  void JoinAs(int host, const std::string& room, double now) {
    Feed(Host(host), JoinPacket(room, ""), now);
  }
  static double Ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
  }
};

// Letters and digits alternate in every code the generator draws (its low
// bit flips each step): with all 135,200 such codes held, each draw
// collides, and the relay must still find a free code at once.
TEST_F(BigTable, RandomRoomsWhenEveryDrawnCodeIsTaken) {
  int host = 0;
  for (bool letter_first : {true, false}) {
    for (int a = 0; a < 26; ++a)
      for (int b = 0; b < 10; ++b)
        for (int c = 0; c < 26; ++c)
          for (int d = 0; d < 10; ++d) {
            std::string l = {static_cast<char>('A' + a), static_cast<char>('A' + c)};
            std::string n = {static_cast<char>('0' + b), static_cast<char>('0' + d)};
            JoinAs(host++, letter_first ? std::string{l[0], n[0], l[1], n[1]}
                                        : std::string{n[0], l[0], n[1], l[1]},
                   100.0);
          }
  }
  ASSERT_EQ(relay.ClientCount(), 135200u);
  Take();
  std::set<std::string> given;
  auto t0 = std::chrono::steady_clock::now();
  const int joins = 1000;
  for (int i = 0; i < joins; ++i) JoinAs(host++, "", 100.5);
  double ms = Ms(t0);
  for (const SentDatagram& d : Take()) given.insert(RoomOf(PayloadAs<HelloPayload>(d.bytes)));
  EXPECT_EQ(given.size(), static_cast<size_t>(joins));  // each a room of its own
  size_t taken = 0;  // codes of the alternating kind are all held already
  for (const std::string& code : given) {
    EXPECT_EQ(code.size(), 4u);
    bool alternating = true;
    for (int i = 0; i < 3; ++i) alternating &= (code[i] >= 'A') != (code[i + 1] >= 'A');
    taken += alternating;
  }
  EXPECT_EQ(taken, 0u);
  std::printf("random rooms with 135,200 drawn codes taken: %.1f us per Join\n",
              ms * 1000.0 / joins);
}

// The time is printed for reading, not checked: a unit test is no
// benchmark.
TEST_F(BigTable, ALargeRoomExpiresAtOnceAndLeavesNoRoomBehind) {
  const int n = 20000 * Scale();
  for (int i = 0; i < n; ++i) JoinAs(i, "BIG", 100.0);
  JoinAs(n, "OTHER", 104.0);
  auto t0 = std::chrono::steady_clock::now();
  relay.OnIdle(108.5);
  double ms = Ms(t0);
  EXPECT_EQ(relay.ClientCount(), 1u);
  EXPECT_EQ(relay.metrics().rooms.Get(), 1u);
  std::printf("a room of %d expiring at once: %.1f ms\n", n, ms);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
