// The relay's only way out: every reply and forwarded pose goes through a
// GhostSink. Production sends on the socket; tests, fuzzers and benchmarks
// record or count instead.
#pragma once

#include "korvid_native_ghost_net.h"

namespace korvid::native_ghost {

class GhostSink {
 public:
  virtual ~GhostSink() = default;
  // Failures are the sink's business; the relay never looks at them.
  virtual void Send(const GhostAddr& to, const void* data, int size) = 0;
};

class GhostSocketSink final : public GhostSink {
 public:
  void SetSocket(GhostSock s) { sock_ = s; }
  void Send(const GhostAddr& to, const void* data, int size) override {
    (void)GhostSockSendTo(sock_, to, data, size);
  }

 private:
  GhostSock sock_ = -1;
};

}  // namespace korvid::native_ghost
