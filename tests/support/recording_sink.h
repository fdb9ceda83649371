// SPDX-License-Identifier: MIT
// A GhostSink that keeps every datagram the relay sends, for checking bytes;
// the kernel of this sink takes everything.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "korvid_native_ghost_sink.h"

namespace korvid::native_ghost {

struct SentDatagram {
  GhostAddr to;
  std::vector<uint8_t> bytes;
  SendKind kind = SendKind::kHello;
};

class RecordingSink : public GhostSink {
 public:
  void Send(SendKind kind, const GhostAddr& to, const void* data, int size) override {
    auto* b = static_cast<const uint8_t*>(data);
    sent.push_back({to, std::vector<uint8_t>(b, b + size), kind});
    Accepted(kind, static_cast<size_t>(size));
  }
  std::vector<SentDatagram> sent;
};

}  // namespace korvid::native_ghost
