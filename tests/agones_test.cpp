// SPDX-License-Identifier: MIT
// The Agones link against a stand-in sidecar over real HTTP: driven tick by
// tick on a clock of the test's own, then as the relay's --agones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "eventually.h"
#include "fake_agones_sidecar.h"
#include "http.h"
#include "log_capture.h"
#include "process.h"
#include "tarnwick_agones.h"
#include "tarnwick_client.hpp"

namespace korvid::native_ghost::testing {
namespace {

using tarnwick_service::AgonesLink;
using tarnwick_service::AgonesOptions;
using tarnwick_service::RelayView;

struct Link {
  std::string why;  // why libcurl could not be loaded (the link then has no transport)
  explicit Link(FakeSidecar& s, double grace = 5, uint64_t capacity = 64)
      : link(tarnwick_service::MakeCurlTransport(s.port(), why), AgonesOptions{capacity, grace},
             [] { return 0.0; }) {}
  void View(size_t clients, std::vector<std::string> rooms, bool alive = true) {
    link.Publish(RelayView{clients, std::move(rooms), alive});
  }
  AgonesLink link;
};

// Health goes out every 2 s while the packet loop turns, and stops when it
// stalls, so Agones replaces a stuck relay; Ready once, when bound.
TEST(Agones, HealthFollowsThePacketLoop) {
  FakeSidecar sidecar;
  Link l(sidecar);
  l.View(0, {}, true);
  l.link.Tick(100.0);
  EXPECT_EQ(sidecar.CountOf("POST /ready"), 0u);  // not bound yet
  l.link.SetReady();
  for (double t = 100.5; t < 106.1; t += 0.5) l.link.Tick(t);
  EXPECT_EQ(sidecar.CountOf("POST /ready"), 1u);
  EXPECT_EQ(sidecar.state(), "Ready");
  EXPECT_EQ(sidecar.CountOf("POST /health"), 4u);  // 100, 102, 104, 106
  l.View(0, {}, false);  // the loop stalls
  for (double t = 106.5; t < 120; t += 0.5) l.link.Tick(t);
  EXPECT_EQ(sidecar.CountOf("POST /health"), 4u);
  l.View(0, {}, true);
  l.link.Tick(120.0);
  EXPECT_EQ(sidecar.CountOf("POST /health"), 5u);
}

// The counter follows the client count (at most once a second, only on a
// change); the list follows the rooms, an empty room leaving after the
// grace; a code an allocation placed stays as long as its room is used,
// and goes after the grace if nobody comes; an idle, allocated relay goes
// back to Ready.
TEST(Agones, CounterAndListFollowTheTable) {
  FakeSidecar sidecar;
  Link l(sidecar, 5, 64);
  l.link.SetReady();
  l.View(0, {});
  l.link.Tick(0.0);
  EXPECT_EQ(sidecar.counter_capacity(), 64);
  sidecar.Allocate({"LOBBY1"});  // a lobby placed a room here
  l.View(3, {"AB12", "CD34"});
  l.link.Tick(1.5);  // the list is read every 1.5 s
  EXPECT_EQ(sidecar.count(), 3);
  auto list = sidecar.list();
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"AB12", "CD34", "LOBBY1"}));
  size_t patches = sidecar.CountOf("PATCH /v1beta1/counters/players");
  l.link.Tick(2.0);  // unchanged: nothing sent
  EXPECT_EQ(sidecar.CountOf("PATCH /v1beta1/counters/players"), patches);

  l.View(1, {"AB12", "LOBBY1"});  // CD34 empties; LOBBY1's players arrive
  for (double t = 2.5; t <= 6; t += 0.5) l.link.Tick(t);
  list = sidecar.list();
  EXPECT_NE(std::find(list.begin(), list.end(), "CD34"), list.end());  // in its grace
  for (double t = 6.5; t <= 9; t += 0.5) l.link.Tick(t);
  list = sidecar.list();
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"AB12", "LOBBY1"}));
  EXPECT_EQ(sidecar.count(), 1);

  l.View(0, {});  // everyone leaves
  for (double t = 9.5; t <= 17; t += 0.5) l.link.Tick(t);
  EXPECT_TRUE(sidecar.list().empty());
  EXPECT_EQ(sidecar.state(), "Ready");  // back to the pool
  EXPECT_EQ(sidecar.CountOf("POST /ready"), 2u);
}

TEST(Agones, RoomsPastTheListsCapacityAreHostedNotListed) {
  FakeSidecar sidecar;
  sidecar.SetListCapacity(2);
  Link l(sidecar);
  l.View(3, {"A1", "B2", "C3"});
  l.link.Tick(0.0);
  EXPECT_EQ(sidecar.list(), (std::vector<std::string>{"A1", "B2"}));
  EXPECT_EQ(sidecar.CountOf("POST /v1beta1/lists/rooms:addValue"), 2u);
}

// An absent or failing sidecar: retried with backoff (never more than 5 s
// apart), told once, and once it answers the list and counter catch up.
TEST(Agones, AFailingSidecarIsRetriedAndCaughtUp) {
  FakeSidecar sidecar;
  sidecar.SetFailing(true);
  Link l(sidecar);
  l.link.SetReady();
  l.View(2, {"AB12"});
  CaptureLogStderr();
  for (double t = 0; t <= 30; t += 0.1) l.link.Tick(t);
  std::string err = TakeStderr();
  EXPECT_EQ(err, "[tarnwick] W: Agones SDK: ready failed (HTTP 500: sidecar not ready); "
                 "retrying, the relay serves on\n");
  size_t tries = sidecar.calls().size();
  EXPECT_GE(tries, 8u);   // 0.25, 0.5, 1, 2, 4, then every 5 s
  EXPECT_LE(tries, 12u);
  CaptureLogStdout();
  sidecar.SetFailing(false);
  for (double t = 30.1; t <= 40; t += 0.1) l.link.Tick(t);
  EXPECT_EQ(TakeStdout(), "tarnwick: Agones SDK answers again\n");
  EXPECT_EQ(sidecar.state(), "Ready");
  EXPECT_EQ(sidecar.count(), 2);
  EXPECT_EQ(sidecar.list(), (std::vector<std::string>{"AB12"}));
  std::string metrics = l.link.Metrics();
  EXPECT_NE(metrics.find("tarnwick_agones_requests_total{call=\"ready\",result=\"error\"} "),
            std::string::npos);
  EXPECT_NE(metrics.find("tarnwick_agones_requests_total{call=\"ready\",result=\"ok\"} 1\n"),
            std::string::npos);
}

// The relay with --agones: Ready once bound, its room on the list while a
// player is in it, metrics for the calls, and Shutdown after SIGTERM.
TEST(Agones, TheRelayAsAGameServer) {
  FakeSidecar sidecar;
  setenv("AGONES_SDK_HTTP_PORT", std::to_string(sidecar.port()).c_str(), 1);
  uint16_t port = FreeUdpPort(), http = FreeTcpPort();
  ChildProcess relay({TARNWICK_BIN, "--port", std::to_string(port), "--agones",
                      "--agones-room-grace", "1", "--metrics",
                      "127.0.0.1:" + std::to_string(http)});
  unsetenv("AGONES_SDK_HTTP_PORT");
  ASSERT_TRUE(Eventually([&] { return sidecar.state() == "Ready"; }, 5.0)) << relay.err();
  ASSERT_TRUE(Eventually([&] { return sidecar.CountOf("POST /health") >= 1; }, 5.0));
  sidecar.Allocate();
  ghost_client::Client c;
  std::string err;
  ASSERT_TRUE(c.Open("127.0.0.1:" + std::to_string(port), err, "127.0.71.1")) << err;
  ASSERT_TRUE(c.Join("GAME7", "p", 2000));
  EXPECT_TRUE(Eventually([&] {
    return sidecar.list() == std::vector<std::string>{"GAME7"} && sidecar.count() == 1;
  }, 5.0));
  c.Leave();
  EXPECT_TRUE(Eventually([&] { return sidecar.list().empty(); }, 6.0));
  EXPECT_TRUE(Eventually([&] { return sidecar.state() == "Ready"; }, 5.0));
  HttpReply m = Get(http, "/metrics");
  EXPECT_NE(m.body.find("tarnwick_agones_requests_total{call=\"health\",result=\"ok\"} "),
            std::string::npos);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.WaitExit(10), 0) << relay.err();
  EXPECT_EQ(sidecar.state(), "Shutdown");
}

}  // namespace
}  // namespace korvid::native_ghost::testing
