// SPDX-License-Identifier: MIT
// Batched receive: up to a batch of datagrams per recvmmsg. Buffers are
// allocated once, so the per-datagram path never touches the heap. (What a
// batch sends leaves through GhostBatchSink, korvid_native_ghost_send_batch.h.)
#pragma once

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_sink.h"

namespace korvid::native_ghost {

class GhostRecvBatch {
 public:
  static constexpr int kMax = 64;

  GhostRecvBatch() : bufs_(new PacketBuf[kMax]) {}

  // Blocks (up to the socket's receive time-out) for the first datagram,
  // then takes whatever else is already queued; with `wait` false, only
  // what is queued. Datagrams longer than a PacketBuf are cut to it.
  // Returns the count, or -1 on time-out, nothing queued or error.
  int Receive(GhostSock s, bool wait = true) {
    for (int i = 0; i < kMax; ++i) {
      iov_[i] = {&bufs_[i], sizeof(PacketBuf)};
      std::memset(&msgs_[i], 0, sizeof msgs_[i]);
      msgs_[i].msg_hdr.msg_name = &from_[i].ss;
      msgs_[i].msg_hdr.msg_namelen = sizeof from_[i].ss;
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_control = control_[i];
      msgs_[i].msg_hdr.msg_controllen = sizeof control_[i];
    }
    int n = ::recvmmsg(s, msgs_, kMax, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) from_[i].len = msgs_[i].msg_hdr.msg_namelen;
    if (n > 0) ReadDropCount(msgs_[n - 1].msg_hdr);
    return n;
  }

  // The kernel's count of datagrams dropped on the socket, as of the last
  // one received (0 unless the socket asked for SO_RXQ_OVFL).
  uint32_t kernel_drops() const { return kernel_drops_; }

  const GhostAddr& from(int i) const { return from_[i]; }
  const PacketBuf& packet(int i) const { return bufs_[i]; }
  int size(int i) const { return static_cast<int>(msgs_[i].msg_len); }

 private:
  void ReadDropCount(msghdr& h) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        std::memcpy(&kernel_drops_, CMSG_DATA(c), sizeof kernel_drops_);
      }
    }
  }

  std::unique_ptr<PacketBuf[]> bufs_;
  alignas(cmsghdr) uint8_t control_[kMax][CMSG_SPACE(sizeof(uint32_t))];
  uint32_t kernel_drops_ = 0;
  GhostAddr from_[kMax];
  iovec iov_[kMax];
  mmsghdr msgs_[kMax];
};

}  // namespace korvid::native_ghost
