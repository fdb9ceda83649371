// SPDX-License-Identifier: MIT
#include "loadgen_fleet.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvid::ghost_tools {
namespace ng = korvid::native_ghost;

// Maps a client number to an IPv4 address in network order, counted up from `from` in host order.
// The last octet of the offset runs 1 to 254, so 0 and 255 are skipped: client 300 gives z = 47, y
// = 1, x = 0, an offset of 0.0.1.47.
in_addr_t SpreadHost(int i, uint32_t from) {
  uint32_t z = static_cast<uint32_t>(i % 254 + 1);
  uint32_t y = static_cast<uint32_t>((i / 254) % 256);
  uint32_t x = static_cast<uint32_t>(i / (254 * 256));
  return htonl(from + (x << 16 | y << 8 | z));
}

int SpreadClient(in_addr_t addr, int clients, uint32_t from) {
  uint32_t d = ntohl(addr) - from;
  int x = static_cast<int>(d >> 16), y = static_cast<int>(d >> 8 & 0xff),
      z = static_cast<int>(d & 0xff);
  // An address just below `from` wraps to a huge unsigned offset, so the first test rejects it
  // too.
  if (d >= 1u << 24 || z < 1 || z > 254) return -1;
  int i = x * 254 * 256 + y * 254 + (z - 1);
  return i < clients ? i : -1;
}

namespace {

// Deep enough for every delivery in flight to wait in one socket while the
// generator is busy sending; root may exceed net.core.rmem_max.
constexpr int kSharedReceiveBuffer = 32 << 20;
constexpr int kOwnReceiveBuffer = 1 << 20;

// SO_RCVBUFFORCE can pass net.core.rmem_max but needs privilege; the plain option is the fallback
// and is capped there. The size is read back because the kernel may grant a different one than
// asked for.
int64_t SetReceiveBuffer(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  int granted = 0;
  socklen_t len = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len);
  return granted;
}

}  // namespace

// With spread, one socket carries all clients, told apart by address; otherwise client i owns
// sockets_[i]. Returns false with the reason in `error`.
bool Fleet::Open(const ghost_client::RelayAddress& relay, int clients, bool spread,
                 std::string& error, uint32_t spread_from) {
  clients_ = clients;
  spread_ = spread;
  spread_from_ = spread_from;
  std::memcpy(&relay_, &relay.ss, sizeof relay_);
  relay_len_ = relay.len;
  const int family = relay.ss.ss_family;
  if (spread && family != AF_INET) {
    error = "--spread needs an IPv4 relay address (its clients are IPv4 hosts)";
    return false;
  }
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) {
    error = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  const int count = spread ? 1 : clients;
  sockets_.reserve(static_cast<size_t>(count));
  ready_.assign(static_cast<size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    ng::UniqueFd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    // Zeroed, this is the wildcard address with port 0, so the kernel picks a free port.
    sockaddr_storage any{};
    any.ss_family = static_cast<sa_family_t>(family);
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&any), len) != 0) {
      error = std::string("bind: ") + std::strerror(errno);
      return false;
    }
    if (spread) {  // learn which client a delivery was for
      int one = 1;
      setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    }
    receive_buffer_bytes_ +=
        SetReceiveBuffer(fd.get(), spread ? kSharedReceiveBuffer : kOwnReceiveBuffer);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index into sockets_, which ReadyCount hands back for Read.
    ev.data.u32 = static_cast<uint32_t>(i);
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
      error = std::string("epoll_ctl: ") + std::strerror(errno);
      return false;
    }
    sockets_.push_back(std::move(fd));
  }
  // The buffers stay wired to their slots for good; later only the outgoing lengths change.
  for (int k = 0; k < kBatch; ++k) {
    in_iov_[k] = {bufs_[k], sizeof bufs_[k]};
    out_iov_[k] = {out_[k], 0};
  }
  return true;
}

// Lets another descriptor end the wait in ReadyCount. Needs the epoll instance that Open creates.
void Fleet::AddWake(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = kWake;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  has_wake_ = true;
}

// From here on Read reports -1 as the client of each spread datagram; sending still sets source
// addresses.
void Fleet::StopAttributing() {
  if (!spread_) return;
  int zero = 0;
  setsockopt(sockets_[0].get(), IPPROTO_IP, IP_PKTINFO, &zero, sizeof zero);
  attribute_ = false;
}

// Copies the datagram, so the caller may reuse its buffer at once. Nothing is sent until the batch
// fills or Flush runs; `size` must fit one slot.
void Fleet::Queue(int client, const void* data, size_t size) {
  if (queued_ == kBatch) Flush();
  std::memcpy(out_[queued_], data, size);
  out_iov_[queued_].iov_len = size;
  queued_client_[queued_] = client;
  mmsghdr& m = out_msgs_[queued_];
  m = {};
  m.msg_hdr.msg_name = &relay_;
  m.msg_hdr.msg_namelen = relay_len_;
  m.msg_hdr.msg_iov = &out_iov_[queued_];
  m.msg_hdr.msg_iovlen = 1;
  if (spread_) {
    uint8_t* control = out_control_[queued_];
    std::memset(control, 0, sizeof out_control_[0]);
    m.msg_hdr.msg_control = control;
    m.msg_hdr.msg_controllen = sizeof out_control_[0];
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // On sending, ipi_spec_dst selects the source address, so one socket can speak for every
    // client.
    info.ipi_spec_dst.s_addr = SpreadHost(client, spread_from_);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  ++queued_;
}

void Fleet::Flush() {
  // Runs of datagrams from one socket go out in one call.
  int at = 0;
  // Without spread, queued clients 4, 4, 7 take two calls. A short count from sendmmsg resumes at
  // the first unsent datagram.
  while (at < queued_) {
    int socket = spread_ ? 0 : queued_client_[at];
    int end = at + 1;
    while (end < queued_ && (spread_ || queued_client_[end] == socket)) ++end;
    int sent = sendmmsg(sockets_[static_cast<size_t>(socket)].get(), &out_msgs_[at],
                        static_cast<unsigned>(end - at), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      ++send_failures_;  // this one datagram; go on with the next
      sent = 1;
    }
    at += sent;
  }
  queued_ = 0;
}

int Fleet::ReadyCount(int64_t timeout_ns) {
  // A lone socket polled without waiting is simply called ready, saving a system call; Read
  // returns 0 if it was empty. With a wake descriptor, epoll must be asked.
  if (sockets_.size() == 1 && timeout_ns == 0 && !has_wake_) {
    ready_[0] = 0;
    return ready_count_ = 1;
  }
  epoll_event events[kBatch];
  timespec ts{static_cast<time_t>(timeout_ns / 1000000000), static_cast<long>(timeout_ns % 1000000000)};
  int n = epoll_pwait2(epoll_.get(), events, kBatch, &ts, nullptr);
  ready_count_ = 0;
  for (int e = 0; e < n; ++e) {
    if (events[e].data.u32 == kWake) continue;  // the other source reads its own
    ready_[static_cast<size_t>(ready_count_++)] = static_cast<int>(events[e].data.u32);
  }
  return ready_count_;
}

// Takes up to kBatch waiting datagrams without blocking; 0 means none or an error. The next call
// overwrites the results.
int Fleet::Read(int s) {
  for (int k = 0; k < kBatch; ++k) {
    // Rebuilt each time because the kernel writes lengths and flags back into the headers.
    in_msgs_[k] = {};
    in_msgs_[k].msg_hdr.msg_iov = &in_iov_[k];
    in_msgs_[k].msg_hdr.msg_iovlen = 1;
    if (spread_ && attribute_) {
      in_msgs_[k].msg_hdr.msg_control = in_control_[k];
      in_msgs_[k].msg_hdr.msg_controllen = sizeof in_control_[k];
    }
  }
  int got = recvmmsg(sockets_[static_cast<size_t>(s)].get(), in_msgs_, kBatch, MSG_DONTWAIT, nullptr);
  if (got <= 0) return 0;
  // One timestamp serves the whole batch.
  read_at_ns_ = ClockNs(CLOCK_MONOTONIC);
  for (int k = 0; k < got; ++k) {
    sizes_[k] = in_msgs_[k].msg_len;
    from_[k] = s;
    if (!spread_) continue;
    from_[k] = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&in_msgs_[k].msg_hdr); c != nullptr;
         c = CMSG_NXTHDR(&in_msgs_[k].msg_hdr, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // On receipt, ipi_addr is the destination in the packet's header, hence the client the
      // datagram was meant for.
      from_[k] = SpreadClient(info.ipi_addr.s_addr, clients_, spread_from_);
    }
  }
  return got;
}

}  // namespace korvid::ghost_tools
