// SPDX-License-Identifier: MIT
// tarnwick-probe serve's rounds against the real relay, and what it exports.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "probe_exporter.h"
#include "process.h"

namespace korvid::ghost_tools {
namespace {

using korvid::native_ghost::testing::ChildProcess;
using korvid::native_ghost::testing::FreeUdpPort;

// Every series is there from the first scrape, each failure reason among
// them, and a relay's text cannot break out of its label.
TEST(ProbeExposition, EverySeriesWithItsLabels) {
  ProbeCounts c;
  c.rounds = 7;
  c.failures[static_cast<int>(ProbeFailure::kNotDelivered)] = 2;
  c.last_ok = true;
  c.last_delivery_s = 0.0015;
  std::string text = ProbeExposition(c, "relay\"x\\");
  const std::string l = "relay=\"relay\\\"x\\\\\"";
  for (const std::string& want :
       {"tarnwick_probe_rounds_total{" + l + "} 7\n",
        "tarnwick_probe_failures_total{" + l + ",reason=\"no_answer\"} 0\n",
        "tarnwick_probe_failures_total{" + l + ",reason=\"refused\"} 0\n",
        "tarnwick_probe_failures_total{" + l + ",reason=\"not_delivered\"} 2\n",
        "tarnwick_probe_success{" + l + "} 1\n",
        "tarnwick_probe_delivery_seconds{" + l + "} 0.001500\n",
        "tarnwick_probe_last_success_timestamp_seconds{" + l + "} 0.000\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin\n" << text;
  }
  EXPECT_EQ(text.find("unknown"), std::string::npos);
}

std::vector<std::string> Relay(uint16_t port) {
  return {TARNWICK_BIN, "--port", std::to_string(port), "--verify-senders", "--status-interval",
          "0"};
}

// Rounds through a verifying relay's admission, sealed: they succeed; with
// the relay gone they fail (the pose first, then the joins); with a relay
// back on the port they succeed again, the probe players joining afresh.
TEST(ProbeExporter, RoundsFailAndRecoverAsPlayersWould) {
  uint16_t port = FreeUdpPort();
  auto relay = std::make_unique<ChildProcess>(Relay(port));
  ASSERT_TRUE(relay->WaitForOutput("listening on UDP", 5));
  ghost_client::Client a, b;
  std::string error, where = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(a.Open(where, error) && b.Open(where, error)) << error;
  ProbeExporter e(a, b, where, 500);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(e.Round()) << i;
  EXPECT_NE(e.Exposition().find("tarnwick_probe_success{relay=\"" + where + "\"} 1"),
            std::string::npos);
  relay->Signal(SIGQUIT);
  relay->WaitExit(5);
  EXPECT_FALSE(e.Round());
  EXPECT_FALSE(e.Round());
  std::string text = e.Exposition();
  EXPECT_NE(text.find("tarnwick_probe_rounds_total{relay=\"" + where + "\"} 5"), std::string::npos)
      << text;
  EXPECT_NE(text.find("reason=\"not_delivered\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("reason=\"no_answer\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("tarnwick_probe_success{relay=\"" + where + "\"} 0"), std::string::npos);
  relay = std::make_unique<ChildProcess>(Relay(port));
  ASSERT_TRUE(relay->WaitForOutput("listening on UDP", 5));
  EXPECT_TRUE(e.Round());
  relay->Signal(SIGQUIT);
  EXPECT_EQ(relay->WaitExit(5), 0);
}

}  // namespace
}  // namespace korvid::ghost_tools
