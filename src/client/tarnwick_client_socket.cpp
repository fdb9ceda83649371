// SPDX-License-Identifier: MIT
#include "tarnwick_client_socket.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdio>
#include <cstring>

namespace korvid::ghost_client {

namespace {

#ifdef _WIN32
// Never stopped, since a game may hold clients until it exits.
bool StartWinsock() {
  // A function-local static runs once even with several threads calling; a failed start is
  // remembered too, and later calls return false without trying again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
// On a UDP socket these errors report the fate of an earlier datagram, not a fault in the socket
// itself.
bool PeerGone() {
  int e = WSAGetLastError();
  return e == WSAECONNRESET || e == WSAENETRESET;
}
int CloseHandle_(SocketHandle s) { return closesocket(s); }
bool MakeNonBlocking(SocketHandle s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}
#else
bool StartWinsock() { return true; }
// An interrupted call counts as nothing waiting, so Receive returns -1 and the caller simply comes
// back later.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
bool PeerGone() { return errno == ECONNREFUSED; }
int CloseHandle_(SocketHandle s) { return ::close(s); }
bool MakeNonBlocking(SocketHandle s) {
  // The current flags are read first so that adding O_NONBLOCK does not clear the others.
  int flags = fcntl(s, F_GETFL);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
#endif

}  // namespace

// In host byte order; 0 when no address has been set.
uint16_t Endpoint::port() const {
  if (ss.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  }
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  return 0;
}

std::string Endpoint::text() const {
  // The placeholder stays when the family is neither IPv4 nor IPv6, so an unset endpoint prints as
  // "?:0".
  char ip[INET6_ADDRSTRLEN] = "?";
  bool v6 = ss.ss_family == AF_INET6;
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, ip, sizeof ip);
  } else if (v6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, ip, sizeof ip);
  }
  char out[INET6_ADDRSTRLEN + 16];
  std::snprintf(out, sizeof out, v6 ? "[%s]:%u" : "%s:%u", ip, static_cast<unsigned>(port()));
  return out;
}

// Compares fields rather than the whole storage, so padding and the IPv6 flow label and scope id
// play no part.
bool Endpoint::operator==(const Endpoint& o) const {
  if (ss.ss_family != o.ss.ss_family || port() != o.port()) return false;
  if (ss.ss_family == AF_INET) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(&o.ss)->sin_addr,
                       sizeof(in_addr)) == 0;
  }
  if (ss.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&o.ss)->sin6_addr,
                       sizeof(in6_addr)) == 0;
  }
  // Any other family is unequal, so an unset endpoint does not even equal itself.
  return false;
}

namespace {
// Sets len to the size of the actual address type, which bind and connect are later given, not the
// size of the larger storage.
template <typename SockAddr>
bool Put(Endpoint& out, const SockAddr& sa) {
  std::memcpy(&out.ss, &sa, sizeof sa);
  out.len = sizeof sa;
  return true;
}
}  // namespace

// The relay's own parser sits behind POSIX headers; this one builds on
// Windows too.
bool ParseNumeric(const std::string& ip, uint16_t port, Endpoint& out) {
  // Cleared first, so after a failure `out` is an unset endpoint and not the caller's old value.
  out = Endpoint{};
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) return Put(out, v4);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  if (inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) return Put(out, v6);
  return false;
}

bool SocketsReady() { return StartWinsock(); }

std::string SocketError() {
#ifdef _WIN32
  return "Winsock error " + std::to_string(WSAGetLastError());
#else
  return std::strerror(errno);
#endif
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // Closes the socket held so far before taking the other's handle; the source is then emptied
    // so that only one destructor closes it.
    Close();
    s_ = o.s_;
    o.s_ = kNoSocket;
  }
  return *this;
}

bool Socket::Open(const Endpoint& local, std::string& error) {
  // Opening again replaces the old socket. Each failure below leaves the object without one.
  Close();
  if (!StartWinsock()) {
    error = "cannot start Winsock: " + SocketError();
    return false;
  }
  s_ = ::socket(local.ss.ss_family, SOCK_DGRAM, 0);
  if (s_ == kNoSocket) {
    error = "cannot create a UDP socket: " + SocketError();
    return false;
  }
  if (!MakeNonBlocking(s_)) {
    // The text is built before Close, which could overwrite the thread's last error.
    error = "cannot make the socket non-blocking: " + SocketError();
    Close();
    return false;
  }
  // With port 0 in `local` the system picks a free port, which LocalPort can then read back.
  if (::bind(s_, reinterpret_cast<const sockaddr*>(&local.ss), local.len) != 0) {
    error = "cannot bind " + local.text() + ": " + SocketError();
    Close();
    return false;
  }
#ifdef SO_TIMESTAMPNS
  int on = 1;  // without it, ages are 0: timed from the read, as before
  (void)::setsockopt(s_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
#endif
  return true;
}

// Sends nothing on the wire. Send passes no address, so it depends on the peer set here; a failure
// leaves the socket open.
bool Socket::Connect(const Endpoint& peer, std::string& error) {
  if (::connect(s_, reinterpret_cast<const sockaddr*>(&peer.ss), peer.len) != 0) {
    error = "cannot aim the socket at " + peer.text() + ": " + SocketError();
    return false;
  }
  return true;
}

// Harmless to repeat: the handle is reset, so a second call finds nothing to close.
void Socket::Close() {
  if (s_ != kNoSocket) CloseHandle_(s_);
  s_ = kNoSocket;
}

bool Socket::LocalAddress(Endpoint& e) const {
  // Goes in as the room available and comes back as the length of the address.
  e.len = sizeof e.ss;
  return s_ != kNoSocket && getsockname(s_, reinterpret_cast<sockaddr*>(&e.ss), &e.len) == 0;
}

uint16_t Socket::LocalPort() const {
  Endpoint e;
  e.len = sizeof e.ss;
  if (s_ == kNoSocket || getsockname(s_, reinterpret_cast<sockaddr*>(&e.ss), &e.len) != 0) {
    return 0;
  }
  return e.port();
}

bool Socket::Send(const void* data, size_t size) {
  // A refusal (ICMP port unreachable) for an earlier datagram is reported
  // by the next send, which then did not go: that is news of a lost
  // datagram, not a broken socket, so this one is sent again, once.
  for (int tries = 0; tries < 2; ++tries) {
    auto n = ::send(s_, static_cast<const char*>(data), static_cast<int>(size), 0);
    if (n == static_cast<decltype(n)>(size)) return true;
    // A full send buffer ends up here as well: the datagram is dropped and the caller gets false.
    if (n >= 0 || !PeerGone()) return false;
    refused_ = true;
  }
  return false;
}

long Socket::Receive(void* buf, size_t cap, Endpoint& from, double* age) {
  if (age != nullptr) *age = 0;
  // Bounded: each refusal stands for one earlier send.
  for (int tries = 0; tries < 16; ++tries) {
    // Set again on each pass, because the receive call overwrites it.
    from.len = sizeof from.ss;
#ifdef SO_TIMESTAMPNS
    iovec iov{buf, cap};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from.ss;
    msg.msg_namelen = sizeof from.ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    auto n = ::recvmsg(s_, &msg, 0);
    from.len = msg.msg_namelen;
    if (n >= 0 && age != nullptr) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        // Read from the realtime clock because the kernel's stamp uses it; the two could not be
        // subtracted otherwise.
        timespec at, now;
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        ::clock_gettime(CLOCK_REALTIME, &now);
        // A negative nanosecond part corrects the seconds by itself: arrival at 10.9 s and now
        // 12.1 s gives 2 - 0.8 = 1.2.
        double d = static_cast<double>(now.tv_sec - at.tv_sec) +
                   static_cast<double>(now.tv_nsec - at.tv_nsec) / 1e9;
        *age = d > 0 && d < 60 ? d : 0;  // a clock stepped meanwhile: no age
      }
    }
#else
    auto n = ::recvfrom(s_, static_cast<char*>(buf), static_cast<int>(cap), 0,
                        reinterpret_cast<sockaddr*>(&from.ss), &from.len);
#endif
    // An empty datagram returns 0, which is distinct from the -1 for nothing waiting.
    if (n >= 0) return static_cast<long>(n);
    if (WouldBlock() || !PeerGone()) return -1;
    // Noted for TakeRefused, then the loop reads on, since a real datagram may be queued behind
    // the refusal.
    refused_ = true;
  }
  return -1;
}

int Socket::Wait(int timeout_ms) {
#ifdef _WIN32
  WSAPOLLFD p{s_, POLLRDNORM, 0};
  int r = WSAPoll(&p, 1, timeout_ms);
#else
  pollfd p{s_, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  // A signal ends the wait early and looks like a timeout, so 0 does not prove that timeout_ms has
  // passed.
  if (r < 0 && errno == EINTR) return 0;
#endif
  // poll also wakes for a pending socket error, so after a 1 Receive may still return -1.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace korvid::ghost_client
