// SPDX-License-Identifier: MIT
// A UDP hop on loopback between one client and a relay, for what happens
// on the path: it keeps a copy of every datagram each way, can send any
// bytes on either side (a replay, a forgery from the path), and can move
// to a new source port toward the relay as a NAT does when its mapping is
// dropped. Its own thread, polling both sockets; stopped by its owner.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvid_native_ghost_fd.h"

namespace korvid::native_ghost::testing {

class UdpProxy {
 public:
  explicit UdpProxy(uint16_t relay_port) {
    relay_.sin_family = AF_INET;
    relay_.sin_port = htons(relay_port);
    relay_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    front_ = Bound();
    up_ = Bound();
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpProxy() {
    stop_ = true;
    thread_.join();
  }
  // Where the client sends ("127.0.0.1:PORT").
  std::string address() const { return "127.0.0.1:" + std::to_string(Port(front_.get())); }

  // Copies of what went each way, in order.
  std::vector<std::vector<uint8_t>> up() {
    std::lock_guard<std::mutex> lock(mu_);
    return to_relay_;
  }
  std::vector<std::vector<uint8_t>> down() {
    std::lock_guard<std::mutex> lock(mu_);
    return to_client_;
  }
  // Sends bytes to the relay from the client's mapping, or to the client
  // as if from the relay.
  void ToRelay(const std::vector<uint8_t>& d) {
    std::lock_guard<std::mutex> lock(mu_);
    ::sendto(up_.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&relay_),
             sizeof relay_);
  }
  void ToClient(const std::vector<uint8_t>& d) {
    std::lock_guard<std::mutex> lock(mu_);
    if (client_len_ != 0) {
      ::sendto(front_.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
               client_len_);
    }
  }
  // A new source port toward the relay from now on; what comes to the old
  // one is counted, and not passed on.
  void Rebind() {
    std::lock_guard<std::mutex> lock(mu_);
    old_ = std::move(up_);
    up_ = Bound();
  }
  uint16_t up_port() {
    std::lock_guard<std::mutex> lock(mu_);
    return Port(up_.get());
  }
  int to_old_mapping() const { return to_old_.load(); }
  // While set, nothing passes either way (a link that is down).
  void Cut(bool on) { cut_ = on; }

 private:
  static UniqueFd Bound() {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&in), sizeof in);
    return s;
  }
  static uint16_t Port(int fd) {
    sockaddr_in in{};
    socklen_t len = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    return ntohs(in.sin_port);
  }

  void Run() {
    uint8_t buf[65536];
    while (!stop_) {
      int up, old;
      {
        std::lock_guard<std::mutex> lock(mu_);
        up = up_.get();
        old = old_.valid() ? old_.get() : -1;
      }
      pollfd fds[3] = {{front_.get(), POLLIN, 0}, {up, POLLIN, 0}, {old, POLLIN, 0}};
      if (::poll(fds, old >= 0 ? 3 : 2, 20) <= 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (fds[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(front_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
          std::memcpy(&client_, &from, len);
          client_len_ = len;
          to_relay_.emplace_back(buf, buf + n);
          if (!cut_) {
            ::sendto(up_.get(), buf, static_cast<size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_);
          }
        }
      }
      if (up == up_.get() && (fds[1].revents & POLLIN)) {
        ssize_t n = ::recv(up_.get(), buf, sizeof buf, 0);
        if (n >= 0) {
          to_client_.emplace_back(buf, buf + n);
          if (!cut_ && client_len_ != 0) {
            ::sendto(front_.get(), buf, static_cast<size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(&client_), client_len_);
          }
        }
      }
      if (old >= 0 && old_.valid() && old == old_.get() && (fds[2].revents & POLLIN)) {
        if (::recv(old_.get(), buf, sizeof buf, 0) >= 0) ++to_old_;
      }
    }
  }

  sockaddr_in relay_{};
  UniqueFd front_, up_, old_;
  sockaddr_storage client_{};
  socklen_t client_len_ = 0;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> to_relay_, to_client_;
  std::atomic<int> to_old_{0};
  std::atomic<bool> stop_{false}, cut_{false};
  std::thread thread_;
};

}  // namespace korvid::native_ghost::testing
