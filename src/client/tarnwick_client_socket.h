// SPDX-License-Identifier: MIT
// The few socket calls the client library makes, over POSIX sockets or
// Winsock 2, so the rest of the library is the same on Linux, macOS and
// Windows. Not installed.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvid::ghost_client {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// An IPv4 or IPv6 address and port.
struct Endpoint {
  sockaddr_storage ss{};
  socklen_t len = 0;
  uint16_t port() const;
  std::string text() const;  // "1.2.3.4:5000" or "[::1]:5000"
  bool operator==(const Endpoint& o) const;  // family, address and port
};

// A numeric address ("0.0.0.0", "::1"); false for anything else.
bool ParseNumeric(const std::string& ip, uint16_t port, Endpoint& out);

// Starts Winsock once per process (nothing to do elsewhere); before any
// name lookup or socket.
bool SocketsReady();

// The text of the last socket error of this thread.
std::string SocketError();

// One non-blocking UDP socket, closed once by its owner.
class Socket {
 public:
  Socket() = default;
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : s_(o.s_), refused_(o.refused_) { o.s_ = kNoSocket; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A socket of `family`, bound to `local`; false with `error`.
  bool Open(const Endpoint& local, std::string& error);
  // Only `peer` may send to it from now on: the kernel drops the rest.
  bool Connect(const Endpoint& peer, std::string& error);
  bool valid() const { return s_ != kNoSocket; }
  void Close();
  uint16_t LocalPort() const;
  bool LocalAddress(Endpoint& out) const;
  SocketHandle handle() const { return s_; }
  // Whether the network refused a datagram (a closed port, an unreachable
  // host) since the last call.
  bool TakeRefused() {
    bool r = refused_;
    refused_ = false;
    return r;
  }

  bool Send(const void* data, size_t size);
  // One datagram: its size, or -1 when none is waiting. Errors a connected
  // socket reports for earlier sends (the peer's port was closed) are
  // skipped, since they say nothing about what is waiting.
  // `age`, when given: seconds since the datagram arrived, from the kernel's
  // receive timestamp (0 where there is none), so a reply is timed from
  // its arrival, not from when the game got round to reading it.
  long Receive(void* buf, size_t cap, Endpoint& from, double* age = nullptr);
  // 1 when a datagram is waiting, 0 after timeout_ms (-1: no limit), or -1.
  int Wait(int timeout_ms);

 private:
  SocketHandle s_ = kNoSocket;
  bool refused_ = false;
};

}  // namespace korvid::ghost_client
