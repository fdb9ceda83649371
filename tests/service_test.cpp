// SPDX-License-Identifier: MIT
// Running as a service: metrics and health over HTTP, drain on stop, and
// the new options of the relay program.
#include <gtest/gtest.h>

#include <sys/un.h>

#include <csignal>
#include <set>
#include <sstream>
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


// One relay and four clients produce exactly ten datagrams: three joins, two poses, one list, one
// leave and three malformed ones. The scrape is then compared with that script, so a datagram
// added or removed here shifts several rows of the table below.
TEST(Metrics, CountWhatRealTrafficDid) {
  Tarnwick relay(0);
  // Port 0 lets the kernel choose, so BoundPort is only worth asking after Start has succeeded.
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
  // Waiting for each reply keeps the script in step: b has the pose before a leaves further down,
  // so the relay cannot have handled the Leave first and had nobody to forward from.
  ASSERT_EQ(b.Receive(2000).kind, Message::kPose);
  ASSERT_TRUE(b.List(2000));
  // This join is answered with a Hello as well, but one that refuses. That is why the table
  // expects three Hellos sent and only one refusal.
  old.SendJoin("", "", 3);
  ASSERT_EQ(old.Receive(2000).kind, Message::kHello);
  const uint8_t junk[] = {'P', 'Z', 'K', 'N', 8, 5, 0};  // announces 5, has 0
  // Three malformed datagrams, each built to fail a different check. Three bytes are too short for
  // the header, seven X's are long enough but lack the magic, and the whole junk array has the
  // magic but lies about its payload. Each must land in its own drop reason and in no other.
  a.SendRaw(junk, 3);
  a.SendRaw("XXXXXXX", 7);
  a.SendRaw(junk, sizeof junk);
  a.Leave();
  stranger.SendPose(pose, sizeof pose);  // from no member: dropped, counted
  // The Leave and the junk are handled after the last reply we waited for.
  Eventually([&] { return relay.metrics().received.Get() >= 10; }, 1.0);

  // A single scrape is kept in r, and the table and the process values are both checked against
  // that same body.
  HttpReply r = Get(server.port(), "/metrics");
  ASSERT_EQ(r.status, 200);
  // The numbers have to balance. Accepted is 10 received minus 3 malformed, which leaves 7: the
  // stranger's pose is among them, as it is well formed and dropped only later as not_member.
  // Clients is 3 admissions minus 1 leave minus 1 expiry, which leaves 1. The 10-byte pose leaves
  // as 17 bytes because of its 7-byte header.
  const std::pair<const char*, long> want[] = {
      {"tarnwick_clients", 1},  // b (the refused one is swept at once)
      {"tarnwick_rooms", 1},
      {"tarnwick_datagrams_received_total{transport=\"udp\"}", 10},
      {"tarnwick_datagrams_received_total{transport=\"websocket\"}", 0},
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
      {"tarnwick_build_info{version=\"9.9.9\",relay_key=\"\"}", 1},
      {"tarnwick_datagrams_dropped_total{reason=\"size\"}", 1},
      {"tarnwick_datagrams_dropped_total{reason=\"magic\"}", 1},
      {"tarnwick_datagrams_dropped_total{reason=\"payload_size\"}", 1},
      {"tarnwick_datagrams_sent_total{kind=\"hello\",transport=\"udp\"}", 3},
      {"tarnwick_datagrams_sent_total{kind=\"rooms\",transport=\"udp\"}", 1},
      {"tarnwick_datagrams_sent_total{kind=\"pose\",transport=\"udp\"}", 1},
      // Two Hellos and a refusal, each with its trailer (proof, nonce).
      {"tarnwick_bytes_sent_total{kind=\"hello\",transport=\"udp\"}", 3 * 706},
      {"tarnwick_bytes_sent_total{kind=\"rooms\",transport=\"udp\"}", 1273 + 8},
      {"tarnwick_bytes_sent_total{kind=\"pose\",transport=\"udp\"}", 17},
      {"tarnwick_admissions_total", 3},
      {"tarnwick_refusals_total", 1},
      {"tarnwick_leaves_total", 1},
      {"tarnwick_expiries_total", 1},
      {"tarnwick_cap_drops_total", 0},
      {"tarnwick_budget_held_total{budget=\"hello\"}", 0},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(Series(r.body, series), value) << series;
  EXPECT_NE(r.body.find("# TYPE tarnwick_datagrams_sent_total counter\n"), std::string::npos);
  // Reads a series as a double. The leading newline and trailing space make the name match a whole
  // sample line, not a comment line or a longer name sharing the prefix. The 2 added to the offset
  // skips those two characters. A missing series gives -1, which fails the lower bounds below.
  auto number = [&](const std::string& series) {
    size_t at = r.body.find("\n" + series + " ");
    return at == std::string::npos ? -1.0 : std::stod(r.body.substr(at + series.size() + 2));
  };
  EXPECT_GT(number("process_resident_memory_bytes"), 1e6);
  EXPECT_GE(number("process_open_fds"), 4.0);  // standard streams, the sockets
  EXPECT_GE(number("process_cpu_seconds_total"), 0.0);
  // The start time must be Unix seconds: no later than now, with one second allowed for rounding,
  // and within the last hour. A value in milliseconds or counted from boot would fall outside.
  double started = number("process_start_time_seconds");
  EXPECT_LE(started, static_cast<double>(time(nullptr)) + 1);
  EXPECT_GT(started, static_cast<double>(time(nullptr)) - 3600);

  EXPECT_EQ(Get(server.port(), "/healthz").status, 200);
  EXPECT_EQ(Get(server.port(), "/readyz").status, 200);
  // The 200 just above came without any SetStarted call, so a server counts as started unless told
  // otherwise.
  server.SetStarted(false);  // the program has not said its listening lines yet
  HttpReply starting = Get(server.port(), "/readyz");
  EXPECT_EQ(starting.status, 503);
  EXPECT_EQ(starting.body, "starting\n");
  server.SetStarted(true);
  // Draining parts the two probes: health stays 200 so that a supervisor does not kill a relay
  // that is still serving, while readiness turns 503 so that new clients are sent elsewhere.
  relay.SetDraining(true);  // still alive, no longer admitting
  EXPECT_EQ(Get(server.port(), "/healthz").status, 200);
  EXPECT_EQ(Get(server.port(), "/readyz").status, 503);
  EXPECT_EQ(Series(Get(server.port(), "/metrics").body, "tarnwick_draining"), 1);
  relay.Stop();
  // The draining flag is cleared so that the 503 below can come only from the relay being stopped.
  relay.SetDraining(false);
  EXPECT_EQ(Get(server.port(), "/readyz").status, 503);  // not listening
  EXPECT_EQ(Get(server.port(), "/nothing").status, 404);
}

// Every counter gets a value of its own, and every series must show the
// value of the counter it stands for: two series swapped, or a series
// reading the wrong counter, cannot pass. Every series the relay exports is
// in the table, and every counter not exported is named here.
TEST(Metrics, EverySeriesShowsItsOwnCounter) {
  using M = RelayMetrics;
  // Ties an exported series, labels included, to the counter it must read. A pointer to member
  // serves both to name the field and to work out its position in the struct.
  struct Row {
    const char* series;
    Counter M::*field;
  };
  // A new counter needs a row here or an entry in unexported, or the coverage check at the end
  // fails. A new series without a row fails in the line-by-line pass instead.
  const Row rows[] = {
      {"tarnwick_clients", &M::clients},
      {"tarnwick_rooms", &M::rooms},
      {"tarnwick_max_clients", &M::max_clients},
      {"tarnwick_draining", &M::draining},
      {"tarnwick_kernel_fanout", &M::kernel_fanout},
      {"tarnwick_kernel_fanout_requested", &M::kernel_fanout_requested},
      {"tarnwick_kernel_fanout_interfaces", &M::kernel_fanout_interfaces},
      {"tarnwick_kernel_fanout_passed_up_total{reason=\"sample\"}", &M::kernel_sampled},
      {"tarnwick_kernel_fanout_passed_up_total{reason=\"receiver_not_seen\"}",
       &M::kernel_uncleared},
      {"tarnwick_kernel_fanout_poses_total", &M::kernel_poses},
      {"tarnwick_datagrams_received_total{transport=\"udp\"}", &M::received},
      {"tarnwick_datagrams_received_total{transport=\"websocket\"}", &M::ws_received},
      {"tarnwick_datagrams_accepted_total", &M::accepted},
      {"tarnwick_datagrams_received_by_type_total{type=\"join\"}", &M::rx_join},
      {"tarnwick_datagrams_received_by_type_total{type=\"hello\"}", &M::rx_hello},
      {"tarnwick_datagrams_received_by_type_total{type=\"pose\"}", &M::rx_pose},
      {"tarnwick_datagrams_received_by_type_total{type=\"ping\"}", &M::rx_ping},
      {"tarnwick_datagrams_received_by_type_total{type=\"pong\"}", &M::rx_pong},
      {"tarnwick_datagrams_received_by_type_total{type=\"leave\"}", &M::rx_leave},
      {"tarnwick_datagrams_received_by_type_total{type=\"pose_chunk\"}", &M::rx_pose_chunk},
      {"tarnwick_datagrams_received_by_type_total{type=\"list\"}", &M::rx_list},
      {"tarnwick_datagrams_received_by_type_total{type=\"rooms\"}", &M::rx_rooms},
      {"tarnwick_datagrams_received_by_type_total{type=\"other\"}", &M::rx_other},
      {"tarnwick_kernel_receive_drops_total", &M::kernel_drops},
      {"tarnwick_datagrams_dropped_total{reason=\"size\"}", &M::dropped_size},
      {"tarnwick_datagrams_dropped_total{reason=\"magic\"}", &M::dropped_magic},
      {"tarnwick_datagrams_dropped_total{reason=\"payload_size\"}", &M::dropped_payload_size},
      {"tarnwick_datagrams_dropped_total{reason=\"source_port_zero\"}", &M::dropped_port_zero},
      {"tarnwick_datagrams_dropped_total{reason=\"own_endpoint\"}", &M::dropped_own_endpoint},
      {"tarnwick_datagrams_dropped_total{reason=\"bad_proof\"}", &M::dropped_bad_proof},
      {"tarnwick_datagrams_dropped_total{reason=\"unproven\"}", &M::dropped_unproven},
      {"tarnwick_datagrams_dropped_total{reason=\"flooded\"}", &M::dropped_flooded},
      {"tarnwick_datagrams_dropped_total{reason=\"not_member\"}", &M::dropped_not_member},
      {"tarnwick_datagrams_sent_total{kind=\"hello\",transport=\"udp\"}", &M::sent_hello},
      {"tarnwick_datagrams_sent_total{kind=\"rooms\",transport=\"udp\"}", &M::sent_rooms},
      {"tarnwick_datagrams_sent_total{kind=\"pose\",transport=\"udp\"}", &M::sent_pose},
      {"tarnwick_datagrams_sent_total{kind=\"challenge\",transport=\"udp\"}", &M::sent_challenge},
      {"tarnwick_datagrams_sent_total{kind=\"hello\",transport=\"websocket\"}", &M::ws_sent_hello},
      {"tarnwick_datagrams_sent_total{kind=\"rooms\",transport=\"websocket\"}", &M::ws_sent_rooms},
      {"tarnwick_datagrams_sent_total{kind=\"pose\",transport=\"websocket\"}", &M::ws_sent_pose},
      {"tarnwick_datagrams_sent_total{kind=\"challenge\",transport=\"websocket\"}", &M::ws_sent_challenge},
      {"tarnwick_bytes_sent_total{kind=\"hello\",transport=\"udp\"}", &M::bytes_hello},
      {"tarnwick_bytes_sent_total{kind=\"rooms\",transport=\"udp\"}", &M::bytes_rooms},
      {"tarnwick_bytes_sent_total{kind=\"pose\",transport=\"udp\"}", &M::bytes_pose},
      {"tarnwick_bytes_sent_total{kind=\"challenge\",transport=\"udp\"}", &M::bytes_challenge},
      {"tarnwick_bytes_sent_total{kind=\"hello\",transport=\"websocket\"}", &M::ws_bytes_hello},
      {"tarnwick_bytes_sent_total{kind=\"rooms\",transport=\"websocket\"}", &M::ws_bytes_rooms},
      {"tarnwick_bytes_sent_total{kind=\"pose\",transport=\"websocket\"}", &M::ws_bytes_pose},
      {"tarnwick_bytes_sent_total{kind=\"challenge\",transport=\"websocket\"}", &M::ws_bytes_challenge},
      {"tarnwick_websocket_connections", &M::ws_connections},
      {"tarnwick_websocket_accepted_total", &M::ws_accepted},
      {"tarnwick_websocket_rejected_total{reason=\"full\"}", &M::ws_rejected_full},
      {"tarnwick_websocket_rejected_total{reason=\"network\"}", &M::ws_rejected_network},
      {"tarnwick_websocket_rejected_total{reason=\"request\"}", &M::ws_rejected_request},
      {"tarnwick_websocket_rejected_total{reason=\"origin\"}", &M::ws_rejected_origin},
      {"tarnwick_websocket_rejected_total{reason=\"tls\"}", &M::ws_rejected_tls},
      {"tarnwick_websocket_rejected_total{reason=\"rate\"}", &M::ws_rejected_rate},
      {"tarnwick_websocket_closed_total{reason=\"oversized\"}", &M::ws_closed_oversized},
      {"tarnwick_websocket_closed_total{reason=\"text\"}", &M::ws_closed_text},
      {"tarnwick_websocket_closed_total{reason=\"protocol\"}", &M::ws_closed_protocol},
      {"tarnwick_websocket_closed_total{reason=\"control_flood\"}", &M::ws_closed_control_flood},
      {"tarnwick_websocket_closed_total{reason=\"idle\"}", &M::ws_closed_idle},
      {"tarnwick_websocket_closed_total{reason=\"unjoined\"}", &M::ws_closed_unjoined},
      {"tarnwick_websocket_dropped_total{reason=\"rate\"}", &M::ws_dropped_rate},
      {"tarnwick_websocket_dropped_total{reason=\"inbound_full\"}", &M::ws_dropped_inbound},
      {"tarnwick_websocket_dropped_total{reason=\"slow_reader\"}", &M::ws_dropped_slow_reader},
      {"tarnwick_send_errors_total{reason=\"buffer_full\"}", &M::send_err_buffer},
      {"tarnwick_send_errors_total{reason=\"unreachable\"}", &M::send_err_unreachable},
      {"tarnwick_send_errors_total{reason=\"too_big\"}", &M::send_err_too_big},
      {"tarnwick_send_errors_total{reason=\"denied\"}", &M::send_err_denied},
      {"tarnwick_send_errors_total{reason=\"other\"}", &M::send_err_other},
      {"tarnwick_admissions_total", &M::admissions},
      {"tarnwick_refusals_total", &M::refusals},
      {"tarnwick_cap_drops_total", &M::cap_drops},
      {"tarnwick_drain_drops_total", &M::drain_drops},
      {"tarnwick_leaves_total", &M::leaves},
      {"tarnwick_expiries_total", &M::expiries},
      {"tarnwick_share_refusals_total{scope=\"address\"}", &M::share_address},
      {"tarnwick_share_refusals_total{scope=\"network\"}", &M::share_network},
      {"tarnwick_resumptions_total{result=\"resumed\"}", &M::resumed},
      {"tarnwick_resumptions_total{result=\"refused\"}", &M::resume_refused},
      {"tarnwick_sealed_received_total", &M::rx_sealed},
      {"tarnwick_sealed_sessions_opened_total", &M::sealed_opened},
      {"tarnwick_sealed_dropped_total{reason=\"malformed\"}", &M::sealed_malformed},
      {"tarnwick_sealed_dropped_total{reason=\"unknown_session\"}", &M::sealed_unknown},
      {"tarnwick_sealed_dropped_total{reason=\"replayed\"}", &M::sealed_replayed},
      {"tarnwick_sealed_dropped_total{reason=\"bad_seal\"}", &M::sealed_bad_tag},
      {"tarnwick_sealed_dropped_total{reason=\"plain\"}", &M::sealed_plain},
      {"tarnwick_sealed_dropped_total{reason=\"too_big\"}", &M::sealed_too_big},
      {"tarnwick_sealed_moves_total", &M::sealed_moves},
      {"tarnwick_sealed_path_checks_total", &M::sealed_path_checks},
      {"tarnwick_sealed_resets_total", &M::sealed_resets},
      {"tarnwick_cookie_rejections_total{reason=\"expired\"}", &M::cookie_expired},
      {"tarnwick_cookie_rejections_total{reason=\"bad\"}", &M::cookie_bad},
      {"tarnwick_proof_mutes_total", &M::proof_mutes},
      {"tarnwick_outdated_requests_total", &M::refused_outdated},
      {"tarnwick_join_token_rejections_total{reason=\"missing\"}", &M::token_missing},
      {"tarnwick_join_token_rejections_total{reason=\"malformed\"}", &M::token_malformed},
      {"tarnwick_join_token_rejections_total{reason=\"unknown_key\"}", &M::token_unknown_key},
      {"tarnwick_join_token_rejections_total{reason=\"bad_mac\"}", &M::token_bad_mac},
      {"tarnwick_join_token_rejections_total{reason=\"expired\"}", &M::token_expired},
      {"tarnwick_join_token_rejections_total{reason=\"wrong_room\"}", &M::token_wrong_room},
      {"tarnwick_join_token_takeovers_total", &M::token_takeovers},
      {"tarnwick_log_lines_suppressed_total", &M::log_suppressed},
      {"tarnwick_budget_held_total{budget=\"list\"}", &M::held_list},
      {"tarnwick_budget_held_total{budget=\"admit\"}", &M::held_admit},
      {"tarnwick_budget_held_total{budget=\"hello\"}", &M::held_hello},
  };
  // Kept for other readers: health (the loop's heartbeat), and whether the
  // socket is bound (readiness).
  Counter M::*const unexported[] = {&M::loop_ns, &M::bound};

  // The test walks RelayMetrics as a run of Counter objects, so its size must be a whole number of
  // them. A member of another type that breaks this stops the build here.
  static_assert(sizeof(RelayMetrics) % sizeof(Counter) == 0);
  constexpr size_t kCounters = sizeof(RelayMetrics) / sizeof(Counter);
  RelayMetrics m;
  // Position of a field counted in Counters from the start of m, so the first member is 0. It
  // matches the k of the loop below, which links a field to the value it was given.
  auto index = [&](Counter M::*f) {
    return static_cast<size_t>(&(m.*f) - reinterpret_cast<Counter*>(&m));
  };
  // Values start at 1000, so none can be mistaken for an untouched zero. The counter at position 4
  // holds 1004, and the row naming that field must then show 1004.
  for (size_t k = 0; k < kCounters; ++k) reinterpret_cast<Counter*>(&m)[k].Set(1000 + k);
  std::set<size_t> covered;
  // Seeding the set with the unexported fields means a row that names one of them fails the insert
  // below, just as a repeated field does.
  for (Counter M::*f : unexported) covered.insert(index(f));

  // Formatting is called directly on the filled struct, so no relay or HTTP server can change a
  // value in between.
  std::string text = tarnwick_service::FormatMetrics(m, "9.9.9");
  std::set<std::string> named;
  for (const Row& r : rows) {
    named.insert(r.series);
    EXPECT_EQ(Series(text, r.series), static_cast<long>(1000 + index(r.field))) << r.series;
    // insert reports false in second when the position is already present, which catches two rows
    // reading one counter.
    EXPECT_TRUE(covered.insert(index(r.field)).second) << r.series << ": a counter twice";
  }
  // Positions are distinct, so equal sizes mean that every counter was named exactly once.
  EXPECT_EQ(covered.size(), kCounters) << "a counter neither exported nor named as kept";
  // And nothing exported that the table does not name.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Skips blank and comment lines, and the samples that do not come from a RelayMetrics counter.
    // rfind with position 0 can match only at the start of the line, so it works as a prefix test.
    if (line.empty() || line[0] == '#' || line.rfind("process_", 0) == 0 ||
        line.rfind("tarnwick_build_info", 0) == 0 ||
        line.rfind("tarnwick_log_lines_dropped_total", 0) == 0) {
      continue;
    }
    // Cuts at the last space, which separates the value: "tarnwick_rooms 1001" becomes
    // "tarnwick_rooms". Labels stay part of the name, as they do in the table.
    EXPECT_EQ(named.count(line.substr(0, line.rfind(' '))), 1u) << line;
  }
}

// Health depends on the age of the loop's last heartbeat, driven here by a fake clock so that no
// real waiting is needed. An age of 0.5 s passes and 2.1 s fails, so the limit lies between them.
TEST(Metrics, HealthFollowsTheLoopHeartbeat) {
  RelayMetrics m;
  double now = 100.0;
  // The clock is captured by reference, so assigning now moves the running server's time. It is
  // declared before the server and so outlives it.
  MetricsServer server(m, [&] { return now; });
  std::string err;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, err)) << err;
  EXPECT_EQ(Get(server.port(), "/healthz").status, 503);  // never ran
  // The heartbeat is in nanoseconds while the clock is in seconds: this is 99.5 s, half a second
  // before now.
  m.loop_ns.Set(99'500'000'000);
  EXPECT_EQ(Get(server.port(), "/healthz").status, 200);
  now = 101.6;  // stuck for 2.1 s
  EXPECT_EQ(Get(server.port(), "/healthz").status, 503);
  // A fresh beat at 101.5 s, 0.1 s old, restores health: the failure is not latched.
  m.loop_ns.Set(101'500'000'000);
  EXPECT_EQ(Get(server.port(), "/healthz").status, 200);
}

// Puts the relay binary's path, set by the build, in front of the options as the command to run.
// The vector is taken by value so it can be changed freely.
std::vector<std::string> Cmd(std::vector<std::string> args) {
  args.insert(args.begin(), TARNWICK_BIN);
  return args;
}

TEST(ServiceOptions, VersionAndStartFailures) {
  ChildProcess v(Cmd({"--version"}));
  EXPECT_EQ(v.WaitExit(5), 0);
  EXPECT_EQ(v.out(), std::string("tarnwick ") + TARNWICK_VERSION + "\n");

  // Holds a TCP port so that the relay cannot have it. With sin_port left at zero the kernel picks
  // a free one, and getsockname reads back which. The socket must stay open until the child has
  // exited, or the port would be free again.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(holder, 1);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The relay's own port is 0 and cannot clash, so the failure can only come from the metrics
  // address. It must end the program with status 1 and not leave a relay running without metrics.
  ChildProcess busy(Cmd({"--port", "0", "--metrics", taken}));
  EXPECT_EQ(busy.WaitExit(5), 1);
  EXPECT_EQ(busy.err(), "tarnwick: failed to serve metrics on " + taken +
                            " (Address already in use)\n");
  close(holder);
}

TEST(ServiceOptions, TellsSystemdWhenReadyAndServesMetrics) {
  // Stands in for systemd's notification socket.
  std::string path = "/tmp/tarnwick-notify-" + std::to_string(getpid());
  // A datagram socket keeps each notification whole, so one recv returns one message. It has to be
  // bound before the relay starts, or there would be no path to send to.
  int notify = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  // Without a receive timeout, a relay that never notifies would hang the test. After 3 s recv
  // returns -1, and the zeroed buffer makes the text check fail as well.
  timeval tv{3, 0};
  setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Set before the child is started so that it inherits the variable, and removed straight
  // afterwards so that relays started by later tests do not.
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  // The metrics port is chosen in advance because the expected output line and the requests below
  // need it. The relay's own port is never used here, so 0 will do.
  uint16_t http = FreeTcpPort();
  ChildProcess relay(Cmd({"--port", "0", "--metrics", "127.0.0.1:" + std::to_string(http)}));
  unsetenv("NOTIFY_SOCKET");

  char msg[256] = {};
  // Reading one byte less than the buffer holds keeps the terminating zero that the string
  // conversion relies on.
  ssize_t n = recv(notify, msg, sizeof msg - 1, 0);
  EXPECT_GT(n, 0);
  EXPECT_NE(std::string(msg).find("READY=1"), std::string::npos) << msg;
  ASSERT_TRUE(relay.WaitForOutput("tarnwick: metrics on http://127.0.0.1:" +
                                      std::to_string(http) + "/metrics\n", 3))
      << relay.out() << relay.err();
  EXPECT_EQ(Get(http, "/healthz").status, 200);
  EXPECT_EQ(Series(Get(http, "/metrics").body, "tarnwick_clients"), 0);
  // With no clients there is nobody to drain for, so the relay must exit cleanly within 3 s.
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.WaitExit(3), 0);
  close(notify);
  // Closing a Unix socket does not remove its file, and a leftover path would make a later bind to
  // the same name fail.
  unlink(path.c_str());
}

// Runs the relay program as a child on a UDP port picked anew for each test. The port is chosen
// here, not by the kernel on the relay's side, because the clients need its address.
class Drain : public ::testing::Test {
 protected:
  void SetUp() override { port = FreeUdpPort(); }
  Client Member(const char* ip) {
    Client c;
    std::string err;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function returning a Client. After a failure the client is still handed back, so the test
    // goes on with the failure recorded.
    EXPECT_TRUE(c.Open("127.0.0.1:" + std::to_string(port), err, ip)) << err;
    EXPECT_TRUE(c.Join("DRAIN", ip, 2000));
    return c;
  }
  uint16_t port = 0;
};

TEST_F(Drain, KeepsServingKnownClientsAndStopsWhenTheLastLeaves) {
  ChildProcess relay(Cmd({"--port", std::to_string(port), "--drain-seconds", "20"}));
  // The clients may only join once the relay has printed its startup text, as a datagram sent
  // before the socket is bound is lost.
  ASSERT_TRUE(relay.WaitForOutput("needed\n", 3));
  Client a = Member("127.0.5.1"), b = Member("127.0.5.2");
  relay.Signal(SIGTERM);
  // The signal is handled asynchronously. Waiting for this line makes sure the drain has begun
  // before the late join is sent, which could otherwise still be admitted.
  ASSERT_TRUE(relay.WaitForOutput("tarnwick: draining 2 client(s) for up to 20 s\n", 3))
      << relay.out();

  const uint8_t pose[8] = {};
  a.SendPose(pose, sizeof pose);
  EXPECT_EQ(b.Receive(2000).kind, Message::kPose);
  Client late;
  std::string err;
  ASSERT_TRUE(late.Open("127.0.0.1:" + std::to_string(port), err, "127.0.5.3"));
  // Join yields a result for a refusal too, so the first check says that an answer came at all and
  // the next two say what it was.
  auto refused = late.Join("DRAIN", "late", 2000);  // told, not left to time out
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->refused());
  EXPECT_EQ(refused->refusal, korvid::native_ghost::kRefusedDraining);

  // With both members gone the drain has nobody left to wait for. The late client never leaves, so
  // this also shows that a refused client does not hold the relay open.
  a.Leave();
  b.Leave();
  // Well before the 20 s drain ends (sanitizer builds take their time).
  EXPECT_EQ(relay.WaitExit(3), 0);
  // 18 is the length of "tarnwick: stopped\n", so it must be the very last output. The draining
  // line seen earlier guarantees that the output is longer than that.
  EXPECT_EQ(relay.out().substr(relay.out().size() - 18), "tarnwick: stopped\n");
}

// The member never leaves and the drain would last 60 s, so an exit within 2 s can only be due to
// the second signal. It still has to be orderly, with status 0 and the closing line.
TEST_F(Drain, ASecondSignalStopsAtOnce) {
  ChildProcess relay(Cmd({"--port", std::to_string(port), "--drain-seconds", "60"}));
  ASSERT_TRUE(relay.WaitForOutput("needed\n", 3));
  Client a = Member("127.0.5.1");
  relay.Signal(SIGINT);
  // Two signals of the same kind sent close together can merge into one while the first is
  // pending. Waiting for the drain to be announced proves that the first was handled.
  ASSERT_TRUE(relay.WaitForOutput("draining", 3));
  relay.Signal(SIGINT);
  EXPECT_EQ(relay.WaitExit(2), 0);
  EXPECT_NE(relay.out().find("tarnwick: stopped\n"), std::string::npos);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
