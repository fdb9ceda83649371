// SPDX-License-Identifier: MIT
// Thin UDP layer: one socket handle, one peer-address record, and the few
// calls the relay makes. IPv4 and IPv6; knows nothing about packets or rooms.
// A member reached over a connection instead (a WebSocket) has a record of
// its own kind here too, so the client table keys every member alike.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace korvid::native_ghost {

using GhostSock = int;  // -1 means no socket

struct GhostAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;  // 0 when no address is known
};

// How a member reaches the relay. Datagrams have an IP address record;
// a connection's record is AF_UNSPEC, then the transport, the connection's
// id (unique while the relay runs) and the peer's own address, so records
// of two connections never compare equal, and the peer's IP address still
// counts where an address does (budgets, logs).
enum class Transport : uint8_t { kUdp = 0, kWebSocket = 1 };

struct GhostConnectionRecord {
  sa_family_t family;  // AF_UNSPEC
  uint8_t transport;
  uint8_t pad[5];
  uint64_t id;
  sockaddr_in6 peer;  // IPv4 peers as ::ffff:a.b.c.d
};
static_assert(sizeof(GhostConnectionRecord) <= sizeof(sockaddr_storage));

// No address reuse: a second relay on a busy port must fail to bind rather
// than quietly take over part of the live traffic.
inline GhostSock GhostSocketCreate(bool allow_broadcast) {
  GhostSock s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  int one = 1;
  if (allow_broadcast) {
    (void)::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  }
  return s;
}

// An IPv6 socket that takes IPv4 clients too (as ::ffff:a.b.c.d), or one
// of `family` alone. -1 when the host cannot make it (no IPv6).
inline GhostSock GhostSocketCreateFamily(int family, bool dual_stack) {
  GhostSock s = ::socket(family, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  if (family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  return s;
}

// Binds to `local` (its family must be the socket's).
inline bool GhostSockBindAddr(GhostSock s, const GhostAddr& local) {
  return ::bind(s, reinterpret_cast<const sockaddr*>(&local.ss), local.len) == 0;
}

// An address literal ("127.0.0.1", "::1") and a port; false when the text
// is neither an IPv4 nor an IPv6 address.
inline bool GhostAddrParse(const char* text, uint16_t port, GhostAddr& out) {
  out = GhostAddr{};
  sockaddr_in in{};
  if (::inet_pton(AF_INET, text, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&out.ss, &in, sizeof in);
    out.len = sizeof in;
    return true;
  }
  sockaddr_in6 in6{};
  if (::inet_pton(AF_INET6, text, &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&out.ss, &in6, sizeof in6);
    out.len = sizeof in6;
    return true;
  }
  return false;
}

inline bool GhostSockBind(GhostSock s, uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

inline bool GhostSockSetRecvTimeout(GhostSock s, int timeout_ms) {
  timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Asks for `bytes` of receive and send buffer; the kernel grants up to its
// limits (net.core.rmem_max, wmem_max). What it granted goes to `rcv` and
// `snd` (Linux reports twice the usable size; halved here).
inline void GhostSockSetBuffers(GhostSock s, int bytes, int& rcv, int& snd) {
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  (void)::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  socklen_t len = sizeof rcv;
  rcv = snd = 0;
  if (::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, &len) == 0) rcv /= 2;
  len = sizeof snd;
  if (::getsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, &len) == 0) snd /= 2;
}

// Asks the kernel to report, with each datagram, how many it has dropped on
// this socket for want of buffer space (SO_RXQ_OVFL).
inline void GhostSockCountDrops(GhostSock s) {
  int one = 1;
  (void)::setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
}

// A datagram longer than size is cut to size bytes.
inline int GhostSockRecvFrom(GhostSock s, GhostAddr* from, void* data,
                             int size) {
  socklen_t len = sizeof from->ss;
  ssize_t n = ::recvfrom(s, data, static_cast<size_t>(size), 0,
                         reinterpret_cast<sockaddr*>(&from->ss), &len);
  from->len = n >= 0 ? len : 0;
  return static_cast<int>(n);
}

// True only when the whole datagram went out.
inline bool GhostSockSendTo(GhostSock s, const GhostAddr& to, const void* data,
                            int size) {
  ssize_t n = ::sendto(s, data, static_cast<size_t>(size), 0,
                       reinterpret_cast<const sockaddr*>(&to.ss), to.len);
  return n == size;
}

inline bool GhostSockClose(GhostSock s) {
  if (s == -1) return true;
  return ::close(s) == 0;
}

// A client is identified by its address and source port exactly as the
// kernel reports them (the record's first `len` bytes, padding included), so
// an IPv4 client of a dual-stack socket is always the same mapped address.
inline bool GhostAddrEqual(const GhostAddr& a, const GhostAddr& b) {
  return a.len == b.len && std::memcmp(&a.ss, &b.ss, a.len) == 0;
}

inline Transport GhostAddrTransport(const GhostAddr& a) {
  if (a.ss.ss_family != AF_UNSPEC || a.len != sizeof(GhostConnectionRecord)) {
    return Transport::kUdp;
  }
  GhostConnectionRecord r;
  std::memcpy(&r, &a.ss, sizeof r);
  return static_cast<Transport>(r.transport);
}

inline bool GhostAddrIsConnection(const GhostAddr& a) {
  return GhostAddrTransport(a) != Transport::kUdp;
}

// The connection's id (0 for a datagram address).
inline uint64_t GhostAddrConnection(const GhostAddr& a) {
  if (!GhostAddrIsConnection(a)) return 0;
  GhostConnectionRecord r;
  std::memcpy(&r, &a.ss, sizeof r);
  return r.id;
}

// The IP address behind a connection record; a datagram address as it is.
inline GhostAddr GhostAddrPeer(const GhostAddr& a) {
  if (!GhostAddrIsConnection(a)) return a;
  GhostConnectionRecord r;
  std::memcpy(&r, &a.ss, sizeof r);
  GhostAddr out;
  std::memcpy(&out.ss, &r.peer, sizeof r.peer);
  out.len = sizeof r.peer;
  return out;
}

inline GhostAddr GhostAddrOfConnection(Transport t, uint64_t id, const GhostAddr& peer) {
  GhostConnectionRecord r{};
  r.family = AF_UNSPEC;
  r.transport = static_cast<uint8_t>(t);
  r.id = id;
  r.peer.sin6_family = AF_INET6;
  if (peer.ss.ss_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &peer.ss, sizeof in);
    r.peer.sin6_port = in.sin_port;
    r.peer.sin6_addr.s6_addr[10] = r.peer.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&r.peer.sin6_addr.s6_addr[12], &in.sin_addr, 4);
  } else if (peer.ss.ss_family == AF_INET6) {
    std::memcpy(&r.peer, &peer.ss, sizeof r.peer);
  }
  GhostAddr out;
  std::memcpy(&out.ss, &r, sizeof r);
  out.len = sizeof r;
  return out;
}

// The source port in host order (0 for a record of unknown family; a
// connection's peer's).
inline uint16_t GhostAddrPort(const GhostAddr& a) {
  if (GhostAddrIsConnection(a)) return GhostAddrPort(GhostAddrPeer(a));
  if (a.ss.ss_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &a.ss, sizeof in);
    return ntohs(in.sin_port);
  }
  if (a.ss.ss_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &a.ss, sizeof in6);
    return ntohs(in6.sin6_port);
  }
  return 0;
}

// The address as IPv6, IPv4 ones as ::ffff:a.b.c.d (as a dual-stack socket
// reports them; a connection's peer's); false for a record of unknown family.
inline bool GhostAddrIp6(const GhostAddr& a, in6_addr& out) {
  if (GhostAddrIsConnection(a)) return GhostAddrIp6(GhostAddrPeer(a), out);
  if (a.ss.ss_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &a.ss, sizeof in);
    std::memset(&out, 0, sizeof out);
    out.s6_addr[10] = out.s6_addr[11] = 0xff;
    std::memcpy(&out.s6_addr[12], &in.sin_addr, 4);
    return true;
  }
  if (a.ss.ss_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &a.ss, sizeof in6);
    out = in6.sin6_addr;
    return true;
  }
  return false;
}

// "1.2.3.4:5000", or "[2001:db8::1]:5000" for IPv6, into a fixed buffer
// (cut to fit), with no allocation. IPv4 clients of a dual-stack socket
// (::ffff:1.2.3.4) read exactly as on an IPv4 one.
inline void GhostAddrFormat(const GhostAddr& a, char* out, size_t cap) {
  if (GhostAddrIsConnection(a)) {  // "ws:1.2.3.4:5000"
    if (cap < 4) return;
    std::memcpy(out, "ws:", 3);
    GhostAddrFormat(GhostAddrPeer(a), out + 3, cap - 3);
    return;
  }
  char ip[INET6_ADDRSTRLEN] = {};
  if (a.ss.ss_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &a.ss, sizeof in6);
    unsigned port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      (void)::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], ip, sizeof ip);
      std::snprintf(out, cap, "%s:%u", ip, port);
    } else {
      (void)::inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
      std::snprintf(out, cap, "[%s]:%u", ip, port);
    }
    return;
  }
  sockaddr_in in;
  std::memcpy(&in, &a.ss, sizeof in);
  (void)::inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
  std::snprintf(out, cap, "%s:%u", ip, static_cast<unsigned>(ntohs(in.sin_port)));
}

inline std::string GhostAddrStr(const GhostAddr& a) {
  char buf[64];
  GhostAddrFormat(a, buf, sizeof buf);
  return buf;
}

}  // namespace korvid::native_ghost
