// SPDX-License-Identifier: MIT
// The relay's only way out: every reply and forwarded pose goes through a
// GhostSink. Production sends on the socket; tests, fuzzers and benchmarks
// record or count instead.
#pragma once

#include <cstdint>

#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_send_report.h"

namespace korvid::native_ghost {

class GhostSink {
 public:
  virtual ~GhostSink() = default;
  // A sink may hold datagrams back until Flush, but sends them in order per
  // destination. What the kernel took, and what it refused, goes to the
  // report; the relay never looks at a single send's fate.
  virtual void Send(SendKind kind, const GhostAddr& to, const void* data, int size) = 0;
  // Called after each batch of received datagrams has been handled.
  virtual void Flush() {}
  void SetReport(SendReport* report) { report_ = report; }

 protected:
  void Accepted(SendKind kind, size_t bytes) {
    if (report_ != nullptr) report_->Accepted(kind, bytes);
  }
  void Failed(const GhostAddr& to, int err) {
    if (report_ != nullptr) report_->Failed(to, err);
  }

 private:
  SendReport* report_ = nullptr;
};

}  // namespace korvid::native_ghost
