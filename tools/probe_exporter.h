// SPDX-License-Identifier: MIT
// tarnwick-probe serve: a black-box probe of one relay, as a Prometheus
// exporter. Two probe players sit in a room of their own on the relay
// (sealed, through its admission, as players connect); each round one sends
// a pose and the other must get it, stamped with the sender's id, within
// the time-out. A round that fails leaves both and joins again the next
// time, so a relay that lost them (a crash without a checkpoint) is seen
// as players see it. What is served on /metrics is the counts, which an
// availability objective is computed from, and the last round's result.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "tarnwick_client.hpp"

namespace korvid::ghost_tools {

// Why a round failed; every value is a series from the start.
enum class ProbeFailure { kNoAnswer, kRefused, kNotDelivered };
constexpr ProbeFailure kProbeFailures[] = {ProbeFailure::kNoAnswer, ProbeFailure::kRefused,
                                           ProbeFailure::kNotDelivered};
const char* ProbeFailureLabel(ProbeFailure f);

struct ProbeCounts {
  uint64_t rounds = 0;
  uint64_t failures[3] = {};  // by ProbeFailure
  bool last_ok = false;
  double last_delivery_s = 0;        // the last good round's pose, sender to receiver
  double last_success_unix_s = 0;    // 0: none yet
};

// The exposition text for `relay` (as typed), in Prometheus's text format.
std::string ProbeExposition(const ProbeCounts& c, const std::string& relay);

class ProbeExporter {
 public:
  // `a` and `b` are opened already (relay address, sealing, tokens, key).
  ProbeExporter(ghost_client::Client& a, ghost_client::Client& b, std::string relay,
                int timeout_ms);
  // One round; the counts are updated. Returns whether it succeeded.
  bool Round();
  // What /metrics serves now.
  std::string Exposition();

 private:
  bool Join();
  void Fail(ProbeFailure f);

  ghost_client::Client& a_;
  ghost_client::Client& b_;
  std::string relay_;
  int timeout_ms_;
  bool joined_ = false;
  uint32_t id_a_ = 0;
  uint64_t seq_ = 0;
  std::mutex mu_;  // the counts: the HTTP thread reads them
  ProbeCounts counts_;
};

// Serves `exporter`'s /metrics on HOST:PORT from a thread of its own until
// Stop; false with `why`.
class ProbeHttp {
 public:
  explicit ProbeHttp(ProbeExporter& exporter) : exporter_(exporter) {}
  ~ProbeHttp();
  bool Start(const std::string& host, uint16_t port, std::string& why);
  void Stop();
  ProbeExporter& exporter() { return exporter_; }

 private:
  ProbeExporter& exporter_;
  void* daemon_ = nullptr;
};

}  // namespace korvid::ghost_tools
