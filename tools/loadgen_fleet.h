// SPDX-License-Identifier: MIT
// The load generator's simulated clients on the wire, batched so that the
// generator costs less than the relay it measures.
//
// Spread (every client a distinct loopback host 127.x.y.z): all clients
// share one socket and one port and name their source address per datagram
// (IP_PKTINFO), so a round of poses from 64 clients is one sendmmsg and
// their deliveries come back through one recvmmsg, in the order the clients
// would have sent them one by one. Otherwise each client has a socket (and
// port) of its own: sends go out one call per socket run and one epoll wait
// covers every socket. Nothing here allocates after Open.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "korvid_native_ghost_fd.h"
#include "korvid_native_ghost_proto.h"
#include "tarnwick_client.hpp"

namespace korvid::ghost_tools {

inline int64_t ClockNs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Client i's host when spread: `from` + 0.0.0.1 upwards, 254 per /24
// (from 127.1.0.0: loopback hosts; elsewhere, addresses routed to the
// generator, as in a network namespace with a local route for them).
inline constexpr uint32_t kLoopbackSpread = 0x7F010000u;  // 127.1.0.0, host order
in_addr_t SpreadHost(int i, uint32_t from = kLoopbackSpread);
// The client whose spread host addr is (network order); -1 if none.
int SpreadClient(in_addr_t addr, int clients, uint32_t from = kLoopbackSpread);

class Fleet {
 public:
  static constexpr int kBatch = 64;
  static constexpr int kMaxDatagram = native_ghost::kGhostMaxPayload + 7;

  bool Open(const ghost_client::RelayAddress& relay, int clients, bool spread,
            std::string& error, uint32_t spread_from = kLoopbackSpread);
  // Bytes of receive buffer the kernel granted across the clients' sockets.
  int64_t receive_buffer_bytes() const { return receive_buffer_bytes_; }
  // Datagrams the kernel refused to send (counted, not retried).
  long long send_failures() const { return send_failures_; }

  // fd (readable when another source has something) ends a wait too.
  void AddWake(int fd);

  // From here on deliveries are reported with client -1: it spares the
  // kernel a control message per datagram once nobody needs to know.
  void StopAttributing();

  // Adds a datagram from client i to the outgoing batch, sending the batch
  // first when it is full.
  void Queue(int client, const void* data, size_t size);
  void Flush();

  // Waits at most timeout_ns (0: not at all) for something to arrive, then
  // reads what has arrived (a bounded amount, so sending is not starved) and
  // calls on(client, data, size, arrival CLOCK_MONOTONIC ns) for each
  // datagram; client is -1 when unknown. Returns how many.
  template <typename F>
  int Poll(int64_t timeout_ns, F&& on) {
    int n = 0;
    if (ReadyCount(timeout_ns) == 0) return 0;
    for (int r = 0; r < ready_count_; ++r) {
      for (int round = 0; round < kRoundsPerPoll; ++round) {
        int got = Read(ready_[r]);
        for (int k = 0; k < got; ++k) on(from_[k], bufs_[k], sizes_[k], read_at_ns_);
        n += got;
        if (got < kBatch) break;
      }
    }
    return n;
  }

 private:
  static constexpr int kRoundsPerPoll = 4;
  static constexpr uint32_t kWake = 0xFFFFFFFFu;
  // Fills ready_ with sockets worth reading; 0 when nothing arrived in time.
  int ReadyCount(int64_t timeout_ns);
  // One recvmmsg on socket s into bufs_/sizes_/from_, timed once.
  int Read(int s);

  int clients_ = 0;
  bool spread_ = false;
  uint32_t spread_from_ = kLoopbackSpread;
  bool attribute_ = true;  // spread: ask for each delivery's address
  bool has_wake_ = false;
  std::vector<native_ghost::UniqueFd> sockets_;  // one, or one per client
  native_ghost::UniqueFd epoll_;
  sockaddr_storage relay_{};
  socklen_t relay_len_ = 0;
  int64_t receive_buffer_bytes_ = 0;
  long long send_failures_ = 0;

  // Outgoing batch.
  int queued_ = 0;
  int queued_client_[kBatch] = {};
  alignas(8) uint8_t out_[kBatch][kMaxDatagram];
  alignas(8) uint8_t out_control_[kBatch][CMSG_SPACE(sizeof(in_pktinfo))];
  mmsghdr out_msgs_[kBatch];
  iovec out_iov_[kBatch];

  // Incoming batch.
  std::vector<int> ready_;
  int ready_count_ = 0;
  alignas(8) uint8_t bufs_[kBatch][kMaxDatagram];
  alignas(8) uint8_t in_control_[kBatch][CMSG_SPACE(sizeof(in_pktinfo))];
  unsigned sizes_[kBatch] = {};
  int64_t read_at_ns_ = 0;
  int from_[kBatch] = {};
  mmsghdr in_msgs_[kBatch];
  iovec in_iov_[kBatch];
};

}  // namespace korvid::ghost_tools
