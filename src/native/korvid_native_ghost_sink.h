// The relay's only way out: every reply and forwarded pose goes through a
// GhostSink. Production sends on the socket; tests, fuzzers and benchmarks
// record or count instead.
#pragma once

#include "korvid_native_ghost_net.h"

namespace korvid::native_ghost {

class GhostSink {
 public:
  virtual ~GhostSink() = default;
  // Failures are the sink's business; the relay never looks at them. A
  // sink may hold datagrams back until Flush, but sends them in order.
  virtual void Send(const GhostAddr& to, const void* data, int size) = 0;
  // Called after each batch of received datagrams has been handled.
  virtual void Flush() {}
};

}  // namespace korvid::native_ghost
