// SPDX-License-Identifier: MIT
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

#include "korvid_native_ghost_grouping.h"
#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_path_segments.h"
#include "korvid_native_ghost_sink.h"

namespace korvid::native_ghost {

class GhostBatchSink final : public GhostSink {
 public:
  // Datagrams one flush can hold: a whole receive batch fanned out to a
  // room of 64, so each destination's copies can share one message.
  static constexpr int kMaxQueued = 4096;
  static constexpr int kMaxPerCall = 1024;  // the kernel's limit per sendmmsg
  static constexpr size_t kArenaBytes = 1 << 20;

  // The one system call the sink makes; a seam for tests.
  using SendFn = int (*)(int fd, mmsghdr* msgs, unsigned n, int flags);

  GhostBatchSink();

  void SetSocket(GhostSock s) { sock_ = s; }
  // Off for comparison or for networks that mishandle it; also off for good
  // once the kernel shows it cannot segment at all.
  void SetSegmentation(bool on) { segment_ = on; }
  bool segmentation() const { return segment_; }
  void SetSendFunction(SendFn fn) { send_ = fn; }
  const PathSegments& paths() const { return paths_; }

  void Send(SendKind kind, const GhostAddr& to, const void* data, int size) override;
  // A segmented message the kernel refuses is sent again as plain
  // datagrams; a plain datagram it refuses is lost, like a failed sendto,
  // and reported. The rest still go.
  void Flush() override;

 private:
  int BuildMessages();
  void SendMessages(int count);
  void Resend(const mmsghdr& refused, int err);
  // grouped_[first ...] as plain datagrams, each reported.
  void SendPlain(int first, int count);
  void Report(const mmsghdr& sent);

  GhostSock sock_ = -1;
  bool segment_ = true;
  SendFn send_;
  SegmentRules rules_;
  PathSegments paths_;
  std::vector<uint8_t> arena_;
  std::vector<GhostAddr> to_;
  std::vector<iovec> iov_;        // one per queued datagram
  std::vector<SendKind> kind_;
  std::vector<int> order_;        // queued datagrams, grouped by destination
  std::vector<CopyRun> runs_;
  std::vector<iovec> grouped_;    // iov_ in that order
  std::vector<int> grouped_at_;   // message's first grouped_ index, per message
  std::vector<mmsghdr> msgs_;     // what one flush sends
  std::vector<mmsghdr> plain_;    // a refused message's datagrams, resent
  std::vector<uint64_t> control_; // one UDP_SEGMENT cmsg per message
  int count_ = 0;
  size_t used_ = 0;
};

}  // namespace korvid::native_ghost
