// Batched system calls: up to a batch of datagrams per recvmmsg, and every
// datagram queued while handling a batch pushed out with sendmmsg. Buffers
// are allocated once, so the per-datagram path never touches the heap.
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
  // then takes whatever else is already queued. Datagrams longer than a
  // PacketBuf are cut to it. Returns the count, or -1 on time-out or error.
  int Receive(GhostSock s) {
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
    int n = ::recvmmsg(s, msgs_, kMax, MSG_WAITFORONE, nullptr);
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

class GhostBatchSink final : public GhostSink {
 public:
  static constexpr int kMaxMsgs = 1024;  // the kernel's limit per sendmmsg
  static constexpr size_t kArenaBytes = 1 << 20;

  GhostBatchSink()
      : arena_(kArenaBytes), to_(kMaxMsgs), iov_(kMaxMsgs), msgs_(kMaxMsgs) {}

  void SetSocket(GhostSock s) { sock_ = s; }

  void Send(const GhostAddr& to, const void* data, int size) override {
    auto n = static_cast<size_t>(size);
    if (count_ == kMaxMsgs || used_ + n > arena_.size()) Flush();
    std::memcpy(&arena_[used_], data, n);
    to_[count_] = to;
    iov_[count_] = {&arena_[used_], n};
    std::memset(&msgs_[count_], 0, sizeof(mmsghdr));
    msgs_[count_].msg_hdr.msg_name = &to_[count_].ss;
    msgs_[count_].msg_hdr.msg_namelen = to.len;
    msgs_[count_].msg_hdr.msg_iov = &iov_[count_];
    msgs_[count_].msg_hdr.msg_iovlen = 1;
    used_ += n;
    ++count_;
  }

  // A datagram the kernel refuses is dropped, like a failed sendto, and the
  // rest still go.
  void Flush() override {
    int i = 0;
    while (i < count_) {
      int r = ::sendmmsg(sock_, &msgs_[static_cast<size_t>(i)],
                         static_cast<unsigned>(count_ - i), 0);
      i += r > 0 ? r : 1;
    }
    count_ = 0;
    used_ = 0;
  }

 private:
  GhostSock sock_ = -1;
  std::vector<uint8_t> arena_;
  std::vector<GhostAddr> to_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  int count_ = 0;
  size_t used_ = 0;
};

}  // namespace korvid::native_ghost
