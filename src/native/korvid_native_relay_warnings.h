// SPDX-License-Identifier: MIT
// "W" lines about a source address, through the repeated-warning summary,
// so a sender cannot fill a disk at its own pace.
#pragma once

#include "korvid_native_ghost_log_writer.h"
#include "korvid_native_ghost_metrics.h"
#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_warn_limiter.h"

namespace korvid::native_ghost {

class Warnings {
 public:
  explicit Warnings(RelayMetrics& metrics) : metrics_(metrics) {}
  void Warn(const LogEvent& e, const GhostAddr& from, double now) {
    if (limiter_.Allow(e, from, now)) {
      LogWriter::Get().Submit(e);
    } else {
      metrics_.log_suppressed.Add();
    }
  }
  // The summaries that are due.
  void Tick(double now) {
    limiter_.Tick(now, [](const LogEvent& e) { LogWriter::Get().Submit(e); });
  }

 private:
  RelayMetrics& metrics_;
  WarnLimiter limiter_;
};

}  // namespace korvid::native_ghost
