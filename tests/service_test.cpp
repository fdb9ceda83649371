// Running as a service: metrics and health over HTTP, drain on stop, and
// the new options of the relay program.
#include <gtest/gtest.h>

#include <sys/un.h>

#include <csignal>
#include <thread>

#include "eventually.h"
#include "http.h"
#include "korvid_native_tarnwick.h"
#include "packets.h"
#include "process.h"
#include "tarnwick_client.hpp"
#include "tarnwick_metrics_server.h"

namespace korvid::native_ghost::testing {
namespace {

using ghost_client::Client;
using ghost_client::Message;
using tarnwick_service::MetricsServer;


TEST(Metrics, CountWhatRealTrafficDid) {
  Tarnwick relay(0);
  ASSERT_TRUE(relay.Start());
  MetricsServer server(relay.metrics());
  server.SetVersion("9.9.9");
  std::string err;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, err)) << err;
  std::string addr = "127.0.0.1:" + std::to_string(relay.BoundPort());

  Client a, b, old, stranger;
  ASSERT_TRUE(a.Open(addr, err, "127.0.4.1") && b.Open(addr, err, "127.0.4.2") &&
              old.Open(addr, err, "127.0.4.3") && stranger.Open(addr, err, "127.0.4.4"));
  ASSERT_TRUE(a.Join("AB12", "a", 2000));
  ASSERT_TRUE(b.Join("AB12", "b", 2000));
  const uint8_t pose[10] = {};
  a.SendPose(pose, sizeof pose);
  ASSERT_EQ(b.Receive(2000).kind, Message::kPose);
  ASSERT_TRUE(b.List(2000));
  old.SendJoin("", "", 3);
  ASSERT_EQ(old.Receive(2000).kind, Message::kHello);
  const uint8_t junk[] = {'P', 'Z', 'K', 'N', 8, 5, 0};  // announces 5, has 0
  a.SendRaw(junk, 3);
  a.SendRaw("XXXXXXX", 7);
  a.SendRaw(junk, sizeof junk);
  a.Leave();
  stranger.SendPose(pose, sizeof pose);  // from no member: dropped, counted
  // The Leave and the junk are handled after the last reply we waited for.
  Eventually([&] { return relay.metrics().received.Get() >= 10; }, 1.0);

  HttpReply r = Get(server.port(), "/metrics");
  ASSERT_EQ(r.status, 200);
  const std::pair<const char*, long> want[] = {
      {"tarnwick_clients", 1},  // b (the refused one is swept at once)
      {"tarnwick_rooms", 1},
      {"tarnwick_datagrams_received_total", 10},
      {"tarnwick_datagrams_accepted_total", 7},
      {"tarnwick_datagrams_received_by_type_total{type=\"join\"}", 3},
      {"tarnwick_datagrams_received_by_type_total{type=\"pose\"}", 2},
      {"tarnwick_datagrams_received_by_type_total{type=\"list\"}", 1},
      {"tarnwick_datagrams_received_by_type_total{type=\"leave\"}", 1},
      {"tarnwick_datagrams_received_by_type_total{type=\"other\"}", 0},
      {"tarnwick_datagrams_dropped_total{reason=\"not_member\"}", 1},
      {"tarnwick_kernel_receive_drops_total", 0},
      {"tarnwick_max_clients", 64},
      {"tarnwick_draining", 0},
      {"tarnwick_build_info{version=\"9.9.9\"}", 1},
      {"tarnwick_datagrams_dropped_total{reason=\"size\"}", 1},
      {"tarnwick_datagrams_dropped_total{reason=\"magic\"}", 1},
      {"tarnwick_datagrams_dropped_total{reason=\"payload_size\"}", 1},
      {"tarnwick_datagrams_sent_total{kind=\"hello\"}", 3},
      {"tarnwick_datagrams_sent_total{kind=\"rooms\"}", 1},
      {"tarnwick_datagrams_sent_total{kind=\"pose\"}", 1},
      // Two Hellos and a refusal, each with its trailer (proof, nonce).
      {"tarnwick_bytes_sent_total{kind=\"hello\"}", 3 * 706},
      {"tarnwick_bytes_sent_total{kind=\"rooms\"}", 1273 + 8},
      {"tarnwick_bytes_sent_total{kind=\"pose\"}", 17},
      {"tarnwick_admissions_total", 3},
      {"tarnwick_refusals_total", 1},
      {"tarnwick_leaves_total", 1},
      {"tarnwick_expiries_total", 1},
      {"tarnwick_cap_drops_total", 0},
      {"tarnwick_budget_held_total{budget=\"hello\"}", 0},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(Series(r.body, series), value) << series;
  EXPECT_NE(r.body.find("# TYPE tarnwick_datagrams_sent_total counter\n"), std::string::npos);
  auto number = [&](const std::string& series) {
    size_t at = r.body.find("\n" + series + " ");
    return at == std::string::npos ? -1.0 : std::stod(r.body.substr(at + series.size() + 2));
  };
  EXPECT_GT(number("process_resident_memory_bytes"), 1e6);
  EXPECT_GE(number("process_open_fds"), 4.0);  // standard streams, the sockets
  EXPECT_GE(number("process_cpu_seconds_total"), 0.0);
  double started = number("process_start_time_seconds");
  EXPECT_LE(started, static_cast<double>(time(nullptr)) + 1);
  EXPECT_GT(started, static_cast<double>(time(nullptr)) - 3600);

  EXPECT_EQ(Get(server.port(), "/healthz").status, 200);
  EXPECT_EQ(Get(server.port(), "/readyz").status, 200);
  relay.SetDraining(true);  // still alive, no longer admitting
  EXPECT_EQ(Get(server.port(), "/healthz").status, 200);
  EXPECT_EQ(Get(server.port(), "/readyz").status, 503);
  EXPECT_EQ(Series(Get(server.port(), "/metrics").body, "tarnwick_draining"), 1);
  relay.Stop();
  relay.SetDraining(false);
  EXPECT_EQ(Get(server.port(), "/readyz").status, 503);  // not listening
  EXPECT_EQ(Get(server.port(), "/nothing").status, 404);
}

TEST(Metrics, HealthFollowsTheLoopHeartbeat) {
  RelayMetrics m;
  double now = 100.0;
  MetricsServer server(m, [&] { return now; });
  std::string err;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, err)) << err;
  EXPECT_EQ(Get(server.port(), "/healthz").status, 503);  // never ran
  m.loop_ns.Set(99'500'000'000);
  EXPECT_EQ(Get(server.port(), "/healthz").status, 200);
  now = 101.6;  // stuck for 2.1 s
  EXPECT_EQ(Get(server.port(), "/healthz").status, 503);
  m.loop_ns.Set(101'500'000'000);
  EXPECT_EQ(Get(server.port(), "/healthz").status, 200);
}

std::vector<std::string> Cmd(std::vector<std::string> args) {
  args.insert(args.begin(), TARNWICK_BIN);
  return args;
}

TEST(ServiceOptions, VersionAndStartFailures) {
  ChildProcess v(Cmd({"--version"}));
  EXPECT_EQ(v.WaitExit(5), 0);
  EXPECT_EQ(v.out(), std::string("tarnwick ") + TARNWICK_VERSION + "\n");

  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(holder, 1);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ChildProcess busy(Cmd({"--port", "0", "--metrics", taken}));
  EXPECT_EQ(busy.WaitExit(5), 1);
  EXPECT_EQ(busy.err(), "tarnwick: failed to serve metrics on " + taken +
                            " (Address already in use)\n");
  close(holder);
}

TEST(ServiceOptions, TellsSystemdWhenReadyAndServesMetrics) {
  // Stands in for systemd's notification socket.
  std::string path = "/tmp/tarnwick-notify-" + std::to_string(getpid());
  int notify = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  timeval tv{3, 0};
  setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  uint16_t http = FreeTcpPort();
  ChildProcess relay(Cmd({"--port", "0", "--metrics", "127.0.0.1:" + std::to_string(http)}));
  unsetenv("NOTIFY_SOCKET");

  char msg[256] = {};
  ssize_t n = recv(notify, msg, sizeof msg - 1, 0);
  EXPECT_GT(n, 0);
  EXPECT_NE(std::string(msg).find("READY=1"), std::string::npos) << msg;
  ASSERT_TRUE(relay.WaitForOutput("tarnwick: metrics on http://127.0.0.1:" +
                                      std::to_string(http) + "/metrics\n", 3))
      << relay.out() << relay.err();
  EXPECT_EQ(Get(http, "/healthz").status, 200);
  EXPECT_EQ(Series(Get(http, "/metrics").body, "tarnwick_clients"), 0);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.WaitExit(3), 0);
  close(notify);
  unlink(path.c_str());
}

class Drain : public ::testing::Test {
 protected:
  void SetUp() override { port = FreeUdpPort(); }
  Client Member(const char* ip) {
    Client c;
    std::string err;
    EXPECT_TRUE(c.Open("127.0.0.1:" + std::to_string(port), err, ip)) << err;
    EXPECT_TRUE(c.Join("DRAIN", ip, 2000));
    return c;
  }
  uint16_t port = 0;
};

TEST_F(Drain, KeepsServingKnownClientsAndStopsWhenTheLastLeaves) {
  ChildProcess relay(Cmd({"--port", std::to_string(port), "--drain-seconds", "20"}));
  ASSERT_TRUE(relay.WaitForOutput("needed\n", 3));
  Client a = Member("127.0.5.1"), b = Member("127.0.5.2");
  relay.Signal(SIGTERM);
  ASSERT_TRUE(relay.WaitForOutput("tarnwick: draining 2 client(s) for up to 20 s\n", 3))
      << relay.out();

  const uint8_t pose[8] = {};
  a.SendPose(pose, sizeof pose);
  EXPECT_EQ(b.Receive(2000).kind, Message::kPose);
  Client late;
  std::string err;
  ASSERT_TRUE(late.Open("127.0.0.1:" + std::to_string(port), err, "127.0.5.3"));
  auto refused = late.Join("DRAIN", "late", 2000);  // told, not left to time out
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->refused());
  EXPECT_EQ(refused->refusal, korvid::native_ghost::kRefusedDraining);

  a.Leave();
  b.Leave();
  // Well before the 20 s drain ends (sanitizer builds take their time).
  EXPECT_EQ(relay.WaitExit(3), 0);
  EXPECT_EQ(relay.out().substr(relay.out().size() - 18), "tarnwick: stopped\n");
}

TEST_F(Drain, ASecondSignalStopsAtOnce) {
  ChildProcess relay(Cmd({"--port", std::to_string(port), "--drain-seconds", "60"}));
  ASSERT_TRUE(relay.WaitForOutput("needed\n", 3));
  Client a = Member("127.0.5.1");
  relay.Signal(SIGINT);
  ASSERT_TRUE(relay.WaitForOutput("draining", 3));
  relay.Signal(SIGINT);
  EXPECT_EQ(relay.WaitExit(2), 0);
  EXPECT_NE(relay.out().find("tarnwick: stopped\n"), std::string::npos);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
