// SPDX-License-Identifier: MIT
// A socket standing in for a relay that answers what the test tells it to,
// or says anything at all to the last client that spoke to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvid::native_ghost::testing {

class FakeRelay {
 public:
  FakeRelay() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeRelay() { close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  // The address of the client that spoke last.
  const sockaddr_in& client() const { return from_; }
  // Waits for one datagram and answers it with `reply`.
  bool AnswerWith(const std::vector<uint8_t>& reply) {
    if (Next().empty()) return false;
    return sendto(fd_, reply.data(), reply.size(), 0,
                  reinterpret_cast<sockaddr*>(&from_), sizeof from_) ==
           static_cast<ssize_t>(reply.size());
  }
  // Sends `d` to the client that spoke last.
  bool Send(const std::vector<uint8_t>& d) {
    return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from_),
                  sizeof from_) == static_cast<ssize_t>(d.size());
  }
  // The next datagram a client sent (empty after 2 s of nothing).
  std::vector<uint8_t> Next() {
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[4096];
    socklen_t len = sizeof from_;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &len);
    return n < 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(buf, buf + n);
  }

  // How many datagrams have come and not been read (reads them all).
  size_t Waiting() {
    uint8_t buf[4096];
    size_t n = 0;
    socklen_t len = sizeof from_;
    while (recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from_),
                    &len) >= 0) {
      ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in from_{};
};

}  // namespace korvid::native_ghost::testing
