// Everything a batch of received datagrams produced, sent at the end of the
// batch: copies to one destination are grouped, and each run of equal-length
// copies leaves as one message with UDP_SEGMENT (generic segmentation
// offload), so the kernel's per-message work is paid once per run instead of
// once per datagram; the rest go as plain datagrams, all in one sendmmsg.
// Order between datagrams to one destination never changes. Storage is
// sized once: no allocation per forwarded pose.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_sink.h"

namespace korvid::native_ghost {

class GhostBatchSink final : public GhostSink {
 public:
  // Datagrams one flush can hold: a whole receive batch fanned out to a
  // room of 64, so each destination's copies can share one message.
  static constexpr int kMaxQueued = 4096;
  static constexpr int kMaxPerCall = 1024;  // the kernel's limit per sendmmsg
  static constexpr size_t kArenaBytes = 1 << 20;
  static constexpr int kMaxSegments = 64;        // per segmented message
  static constexpr size_t kMaxSegmentedBytes = 65000;

  // The one system call the sink makes; a seam for tests.
  using SendFn = int (*)(int fd, mmsghdr* msgs, unsigned n, int flags);

  GhostBatchSink();

  void SetSocket(GhostSock s) { sock_ = s; }
  // Off for comparison or for networks that mishandle it; also off for good
  // once the kernel refuses it.
  void SetSegmentation(bool on) { segment_ = on; }
  bool segmentation() const { return segment_; }
  void SetSendFunction(SendFn fn) { send_ = fn; }

  void Send(const GhostAddr& to, const void* data, int size) override;
  // A datagram the kernel refuses is dropped, like a failed sendto, and the
  // rest still go.
  void Flush() override;

 private:
  int BuildMessages();
  void SendPlain(int first_iov, int iov_count);
  void SendAll(mmsghdr* msgs, int n);

  GhostSock sock_ = -1;
  bool segment_ = true;
  SendFn send_;
  std::vector<uint8_t> arena_;
  std::vector<GhostAddr> to_;
  std::vector<iovec> iov_;       // one per queued datagram
  std::vector<int> order_;       // queued datagrams, grouped by destination
  std::vector<iovec> grouped_;   // iov_ in that order
  std::vector<const GhostAddr*> grouped_to_;
  std::vector<mmsghdr> msgs_;    // what one flush sends
  std::vector<uint64_t> control_;  // one UDP_SEGMENT cmsg per message
  int count_ = 0;
  size_t used_ = 0;
};

}  // namespace korvid::native_ghost
