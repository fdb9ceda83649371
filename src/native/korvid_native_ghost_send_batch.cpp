// SPDX-License-Identifier: MIT
#include "korvid_native_ghost_send_batch.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "korvid_native_ghost_log.h"

#ifndef UDP_SEGMENT
// Some C library headers lack this name even where the running kernel supports the option; the
// value is fixed by the Linux ABI.
#define UDP_SEGMENT 103
#endif

namespace korvid::native_ghost {
namespace {

// Counted in uint64_t because control_ is a vector of those, which keeps each cmsghdr aligned. On
// 64-bit Linux CMSG_SPACE(2) is 24 bytes, so 3 words per message.
constexpr size_t kControlWords = (CMSG_SPACE(sizeof(uint16_t)) + 7) / 8;

int KernelSend(int fd, mmsghdr* msgs, unsigned n, int flags) {
  return ::sendmmsg(fd, msgs, n, flags);
}

// Stores pointers only: the address and the iovecs must stay put until the send returns. Clearing
// the header first drops any control data left by an earlier flush.
void Aim(mmsghdr& h, const GhostAddr& to, iovec* iov, size_t iov_count) {
  std::memset(&h, 0, sizeof h);
  h.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to.ss);
  h.msg_hdr.msg_namelen = to.len;
  h.msg_hdr.msg_iov = iov;
  h.msg_hdr.msg_iovlen = iov_count;
}

}  // namespace

GhostBatchSink::GhostBatchSink()
    : send_(&KernelSend),
      arena_(kArenaBytes),
      to_(kMaxQueued),
      iov_(kMaxQueued),
      kind_(kMaxQueued),
      order_(kMaxQueued),
      runs_(kMaxQueued),
      grouped_(kMaxQueued),
      msgs_(kMaxQueued),
      plain_(static_cast<size_t>(rules_.max_segments)),
      control_(kMaxQueued * kControlWords) {}

void GhostBatchSink::Send(SendKind kind, const GhostAddr& to, const void* data, int size) {
  auto n = static_cast<size_t>(size);
  // Flush resets count_ and used_, so the lines below must read them afterwards. At 3207 bytes
  // each, 326 datagrams (1,045,482 bytes) fit in the arena and the 327th flushes first.
  if (count_ == kMaxQueued || used_ + n > arena_.size()) Flush();
  std::memcpy(&arena_[used_], data, n);
  to_[count_] = to;
  iov_[count_] = {&arena_[used_], n};
  kind_[count_] = kind;
  used_ += n;
  ++count_;
}

// One message per run (segmented when the run has more than one copy), or
// one per datagram in queue order with segmentation off. Returns the count.
int GhostBatchSink::BuildMessages() {
  int m = 0;
  if (segment_) {
    m = GroupCopies(to_.data(), iov_.data(), count_, rules_,
                    [this](const GhostAddr& a) { return paths_.Largest(a); }, order_.data(),
                    runs_.data());
  } else {
    for (int i = 0; i < count_; ++i) {
      order_[static_cast<size_t>(i)] = i;
      runs_[static_cast<size_t>(i)] = {i, 1};
    }
    m = count_;
  }
  // A message takes one contiguous iovec array, so the iovecs are laid out in grouped order: with
  // order_ 0, 2, 1, grouped_[1] is iov_[2].
  for (int i = 0; i < count_; ++i) {
    grouped_[static_cast<size_t>(i)] = iov_[static_cast<size_t>(order_[static_cast<size_t>(i)])];
  }
  for (int k = 0; k < m; ++k) {
    const CopyRun& run = runs_[static_cast<size_t>(k)];
    auto first = static_cast<size_t>(run.first);
    mmsghdr& h = msgs_[static_cast<size_t>(k)];
    Aim(h, to_[static_cast<size_t>(order_[first])], &grouped_[first],
        static_cast<size_t>(run.count));
    if (run.count > 1) {
      auto* control = &control_[static_cast<size_t>(k) * kControlWords];
      h.msg_hdr.msg_control = control;
      h.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // The kernel cuts the joined payload at this length: three copies of 100 bytes go down as
      // 300 and leave as three datagrams of 100.
      auto seg16 = static_cast<uint16_t>(grouped_[first].iov_len);
      std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
    }
  }
  return m;
}

// Finds the datagrams by the distance of msg_iov from the start of grouped_, which works for msgs_
// and plain_ alike since both point there. kind_ stays in queue order, hence the step through
// order_.
void GhostBatchSink::Report(const mmsghdr& sent) {
  auto first = static_cast<size_t>(sent.msg_hdr.msg_iov - grouped_.data());
  for (size_t k = 0; k < sent.msg_hdr.msg_iovlen; ++k) {
    Accepted(kind_[static_cast<size_t>(order_[first + k])], grouped_[first + k].iov_len);
  }
}

// sendmmsg stops at the first message it cannot send and gives an error only when that is the
// first of the call. If message 2 of 5 is refused, one call returns 2, the next fails with i at 2,
// and sending resumes at 3.
void GhostBatchSink::SendMessages(int count) {
  int i = 0;
  while (i < count) {
    int r = send_(sock_, &msgs_[static_cast<size_t>(i)],
                  static_cast<unsigned>(std::min(count - i, kMaxPerCall)), 0);
    if (r > 0) {
      for (int k = 0; k < r; ++k) Report(msgs_[static_cast<size_t>(i + k)]);
      i += r;
      continue;
    }
    int err = r < 0 ? errno : EAGAIN;
    const mmsghdr& refused = msgs_[static_cast<size_t>(i)];
    if (refused.msg_hdr.msg_iovlen > 1) {
      Resend(refused, err);
      if (!segment_) {  // the kernel cannot segment at all: the rest go plain
        // Relies on runs lying in grouped_ one after another: a refused run of 3 starting at 4
        // leaves everything from 7 on still to send.
        auto next = static_cast<int>(refused.msg_hdr.msg_iov - grouped_.data()) +
                    static_cast<int>(refused.msg_hdr.msg_iovlen);
        SendPlain(next, count_ - next);
        return;
      }
    } else {
      auto g = static_cast<size_t>(refused.msg_hdr.msg_iov - grouped_.data());
      Failed(to_[static_cast<size_t>(order_[g])], err);
    }
    ++i;
  }
}

// Whatever the reason, the copies of a refused segmented message still go,
// one by one; only what the kernel also refuses as plain datagrams is lost.
void GhostBatchSink::Resend(const mmsghdr& refused, int err) {
  auto first = static_cast<int>(refused.msg_hdr.msg_iov - grouped_.data());
  const GhostAddr& to = to_[static_cast<size_t>(order_[static_cast<size_t>(first)])];
  if (err == EMSGSIZE || err == EINVAL) {
    // Segments larger than the path's MTU: remember, for this path.
    paths_.Refused(to, refused.msg_hdr.msg_iov[0].iov_len);
  } else if (err == EIO || err == EOPNOTSUPP || err == ENOPROTOOPT) {
    // An older kernel, or a device that cannot checksum segments.
    segment_ = false;
    StandaloneLog("W", "UDP segmentation refused by the kernel (errno {}); sending "
                  "datagrams one by one from now on", err);
  }
  // Any other error changes no setting, so later flushes still segment for this destination.
  SendPlain(first, static_cast<int>(refused.msg_hdr.msg_iovlen));
}

// Builds in plain_ because msgs_ still holds the refused message and those not yet sent. Works in
// chunks, as the rest of a whole queue can exceed plain_.
void GhostBatchSink::SendPlain(int first, int count) {
  while (count > 0) {
    int chunk = std::min(count, static_cast<int>(plain_.size()));
    for (int k = 0; k < chunk; ++k) {
      auto g = static_cast<size_t>(first + k);
      Aim(plain_[static_cast<size_t>(k)], to_[static_cast<size_t>(order_[g])], &grouped_[g], 1);
    }
    int i = 0;
    while (i < chunk) {
      int r = send_(sock_, &plain_[static_cast<size_t>(i)], static_cast<unsigned>(chunk - i), 0);
      if (r > 0) {
        for (int k = 0; k < r; ++k) Report(plain_[static_cast<size_t>(i + k)]);
        i += r;
        continue;
      }
      auto g = static_cast<size_t>(first + i);
      Failed(to_[static_cast<size_t>(order_[g])], r < 0 ? errno : EAGAIN);
      ++i;
    }
    first += chunk;
    count -= chunk;
  }
}

void GhostBatchSink::Flush() {
  if (count_ == 0) return;
  SendMessages(BuildMessages());
  // Reset only after sending, since the messages point into arena_ and to_. Refused datagrams are
  // not kept for the next flush.
  count_ = 0;
  used_ = 0;
}

}  // namespace korvid::native_ghost
