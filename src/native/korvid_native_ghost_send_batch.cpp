#include "korvid_native_ghost_send_batch.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "korvid_native_ghost_log.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace korvid::native_ghost {
namespace {

constexpr size_t kControlWords = (CMSG_SPACE(sizeof(uint16_t)) + 7) / 8;

int KernelSend(int fd, mmsghdr* msgs, unsigned n, int flags) {
  return ::sendmmsg(fd, msgs, n, flags);
}

int CompareAddr(const GhostAddr& a, const GhostAddr& b) {
  if (a.len != b.len) return a.len < b.len ? -1 : 1;
  return std::memcmp(&a.ss, &b.ss, a.len);
}

}  // namespace

GhostBatchSink::GhostBatchSink()
    : send_(&KernelSend),
      arena_(kArenaBytes),
      to_(kMaxQueued),
      iov_(kMaxQueued),
      order_(kMaxQueued),
      grouped_(kMaxQueued),
      grouped_to_(kMaxQueued),
      msgs_(kMaxQueued),
      control_(kMaxQueued * kControlWords) {}

void GhostBatchSink::Send(const GhostAddr& to, const void* data, int size) {
  auto n = static_cast<size_t>(size);
  if (count_ == kMaxQueued || used_ + n > arena_.size()) Flush();
  std::memcpy(&arena_[used_], data, n);
  to_[count_] = to;
  iov_[count_] = {&arena_[used_], n};
  used_ += n;
  ++count_;
}

// Groups the queued datagrams by destination (a sort that keeps each
// destination's order) and makes one message per run of equal lengths.
// Returns the number of messages in msgs_.
int GhostBatchSink::BuildMessages() {
  for (int i = 0; i < count_; ++i) order_[static_cast<size_t>(i)] = i;
  std::sort(order_.begin(), order_.begin() + count_, [this](int a, int b) {
    int c = CompareAddr(to_[static_cast<size_t>(a)], to_[static_cast<size_t>(b)]);
    return c != 0 ? c < 0 : a < b;
  });
  for (int i = 0; i < count_; ++i) {
    auto k = static_cast<size_t>(order_[static_cast<size_t>(i)]);
    grouped_[static_cast<size_t>(i)] = iov_[k];
    grouped_to_[static_cast<size_t>(i)] = &to_[k];
  }
  int m = 0;
  for (int i = 0; i < count_;) {
    auto first = static_cast<size_t>(i);
    size_t seg = grouped_[first].iov_len;
    int j = i + 1;
    size_t total = seg;
    while (j < count_ && j - i < kMaxSegments && total + seg <= kMaxSegmentedBytes &&
           grouped_[static_cast<size_t>(j)].iov_len == seg &&
           CompareAddr(*grouped_to_[static_cast<size_t>(j)], *grouped_to_[first]) == 0) {
      total += seg;
      ++j;
    }
    mmsghdr& h = msgs_[static_cast<size_t>(m)];
    std::memset(&h, 0, sizeof h);
    h.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&grouped_to_[first]->ss);
    h.msg_hdr.msg_namelen = grouped_to_[first]->len;
    h.msg_hdr.msg_iov = &grouped_[first];
    h.msg_hdr.msg_iovlen = static_cast<size_t>(j - i);
    if (j - i > 1) {
      auto* control = &control_[static_cast<size_t>(m) * kControlWords];
      h.msg_hdr.msg_control = control;
      h.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      auto seg16 = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
    }
    ++m;
    i = j;
  }
  return m;
}

// grouped_[first_iov ...] as plain datagrams, in that order.
void GhostBatchSink::SendPlain(int first_iov, int iov_count) {
  for (int i = 0; i < iov_count; ++i) {
    auto k = static_cast<size_t>(first_iov + i);
    mmsghdr& h = msgs_[static_cast<size_t>(i)];
    std::memset(&h, 0, sizeof h);
    h.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&grouped_to_[k]->ss);
    h.msg_hdr.msg_namelen = grouped_to_[k]->len;
    h.msg_hdr.msg_iov = &grouped_[k];
    h.msg_hdr.msg_iovlen = 1;
  }
  SendAll(msgs_.data(), iov_count);
}

void GhostBatchSink::SendAll(mmsghdr* msgs, int n) {
  int i = 0;
  while (i < n) {
    int r = send_(sock_, msgs + i, static_cast<unsigned>(std::min(n - i, kMaxPerCall)), 0);
    i += r > 0 ? r : 1;
  }
}

void GhostBatchSink::Flush() {
  if (count_ == 0) return;
  if (!segment_) {
    for (int i = 0; i < count_; ++i) {
      grouped_[static_cast<size_t>(i)] = iov_[static_cast<size_t>(i)];
      grouped_to_[static_cast<size_t>(i)] = &to_[static_cast<size_t>(i)];
    }
    SendPlain(0, count_);
  } else {
    int m = BuildMessages();
    int i = 0, sent_iovs = 0;
    while (i < m) {
      int r = send_(sock_, &msgs_[static_cast<size_t>(i)],
                    static_cast<unsigned>(std::min(m - i, kMaxPerCall)), 0);
      if (r > 0) {
        for (int k = 0; k < r; ++k) {
          sent_iovs += static_cast<int>(msgs_[static_cast<size_t>(i + k)].msg_hdr.msg_iovlen);
        }
        i += r;
        continue;
      }
      const mmsghdr& failed = msgs_[static_cast<size_t>(i)];
      bool segmented = failed.msg_hdr.msg_iovlen > 1;
      if (segmented && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP ||
                        errno == ENOPROTOOPT)) {
        // An older kernel, or a route that cannot segment: plain sends from
        // here on, losing nothing of this batch.
        segment_ = false;
        StandaloneLog("W", "UDP segmentation refused by the kernel (errno {}); sending "
                      "datagrams one by one from now on", errno);
        SendPlain(sent_iovs, count_ - sent_iovs);
        break;
      }
      sent_iovs += static_cast<int>(failed.msg_hdr.msg_iovlen);  // dropped
      ++i;
    }
  }
  count_ = 0;
  used_ = 0;
}

}  // namespace korvid::native_ghost
