// SPDX-License-Identifier: MIT
// Drives a relay through its datagram seam, with no socket and no waiting:
// every packet carries the time the test chooses.
#pragma once

#include <gtest/gtest.h>

#include "korvid_native_relay_admission.h"
#include "korvid_native_tarnwick.h"
#include "korvid_native_tarnwick_host.h"
#include "packets.h"
#include "recording_sink.h"

namespace korvid::native_ghost {

// Reaches the one field a test cannot drive through traffic in any sane time.
class TarnwickTestPeer {
 public:
  static void SetNextSession(Tarnwick& t, uint32_t v) {
    std::lock_guard<std::mutex> lock(t.h_->mu);
    t.h_->core.admission().set_next_session(v);
  }
  // The sink on the relay's own socket (after Start), for a test sink that
  // looks at what leaves and passes it on.
  static GhostSink* SocketSink(Tarnwick& t) { return t.h_->socket_sink.get(); }
  // The poses the kernel has copied, pulled now rather than at the next
  // once-a-second sweep.
  static uint64_t KernelPoses(Tarnwick& t) {
    std::lock_guard<std::mutex> lock(t.h_->mu);
    if (t.h_->fanout) t.h_->AddKernelCounts();
    return t.h_->metrics.kernel_poses.Get();
  }
};

namespace testing {

// `sent` is exactly one refusal Hello: 694 bytes, all zero but the header,
// the version and `reason`.
inline void ExpectRefusal(const std::vector<SentDatagram>& sent, uint8_t reason) {
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint8_t> want(694, 0);
  PacketHeader h{kGhostMagic, kTypeHello, 687};
  std::memcpy(want.data(), &h, sizeof h);
  want[sizeof h + 4] = kGhostVersion;
  want[sizeof h + kRefusalReasonOffset] = reason;
  EXPECT_EQ(sent[0].bytes, want);
}

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override { relay.SetSink(&sink); }

  void Feed(const GhostAddr& from, const PacketBuf& p, double now) {
    relay.OnDatagram(from, p, PacketSize(p), now);
  }

  // Sends a Join (or Ping) and returns the Hello it got, failing the test
  // when there was no reply.
  HelloPayload Join(const GhostAddr& from, const std::string& room,
                    const std::string& name, double now,
                    uint8_t type = kTypeJoin) {
    size_t before = sink.sent.size();
    Feed(from, JoinPacket(room, name, type), now);
    EXPECT_EQ(sink.sent.size(), before + 1) << "no Hello";
    if (sink.sent.size() != before + 1) return HelloPayload{};
    return PayloadAs<HelloPayload>(sink.sent.back().bytes);
  }

  std::vector<SentDatagram> Take() {
    std::vector<SentDatagram> out;
    out.swap(sink.sent);
    return out;
  }

  Tarnwick relay{0};
  RecordingSink sink;
};

}  // namespace testing
}  // namespace korvid::native_ghost
