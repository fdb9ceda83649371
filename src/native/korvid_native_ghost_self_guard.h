// SPDX-License-Identifier: MIT
// Keeps the relay from becoming its own client. A member whose address is
// the relay's own listening endpoint makes every forwarded pose come back in
// as a fresh pose (and keep that member alive): a loop that never decays.
// Such sources, and source port 0 (nobody can be answered there), are
// dropped before admission. Behind NAT or a load balancer the relay's own
// endpoint also has public forms its interfaces do not show; the operator
// names them.
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korvid_native_ghost_net.h"

namespace korvid::native_ghost {

class SelfGuard {
 public:
  enum Verdict { kOk, kPortZero, kOwnEndpoint };

  // The port the relay listens on (host order); 0 while not bound, when only
  // the port-zero rule applies.
  void SetPort(uint16_t port) { port_ = port; }
  void SetLocalAddresses(std::vector<in6_addr> addrs) { local_ = std::move(addrs); }
  // An address the outside reaches this relay by, with the port it shows
  // there (0: the relay's own).
  struct Public {
    in6_addr ip;
    uint16_t port;
  };
  void SetPublicEndpoints(std::vector<Public> endpoints) { public_ = std::move(endpoints); }
  // "ADDR" (IPv4 or IPv6), "ADDR:PORT" or "[IPv6]:PORT"; false otherwise.
  static bool ParsePublic(const std::string& text, Public& out) {
    std::string host = text;
    uint16_t port = 0;
    size_t colon = text.rfind(':');
    bool bracketed = !text.empty() && text.front() == '[';
    if (bracketed || (colon != std::string::npos && text.find(':') == colon)) {
      size_t close = bracketed ? text.find(']') : colon;
      if (close == std::string::npos) return false;
      host = text.substr(bracketed ? 1 : 0, close - (bracketed ? 1 : 0));
      std::string rest = text.substr(close + (bracketed ? 1 : 0));
      if (!rest.empty()) {
        if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6 ||
            rest.find_first_not_of("0123456789", 1) != std::string::npos) {
          return false;
        }
        unsigned long v = std::stoul(rest.substr(1));
        if (v == 0 || v > 65535) return false;
        port = static_cast<uint16_t>(v);
      }
    }
    GhostAddr a;
    out.port = port;
    return GhostAddrParse(host.c_str(), port, a) && GhostAddrIp6(a, out.ip);
  }

  // One compare for ordinary traffic; the address list is looked at only for
  // a source that uses the relay's own port.
  Verdict Check(const GhostAddr& from) const {
    uint16_t port = GhostAddrPort(from);
    if (port == 0) return kPortZero;
    if (!public_.empty() && IsPublic(from, port)) return kOwnEndpoint;
    if (port != port_) return kOk;
    in6_addr a;
    if (!GhostAddrIp6(from, a)) return kOk;
    return IsLocal(a) ? kOwnEndpoint : kOk;
  }

  // Every address of this host's interfaces, IPv4 ones as IPv4-mapped IPv6,
  // into `out`; false with errno set when they cannot be read (netlink
  // denied by a sandbox, for one). The loopback network and the
  // unspecified address need no listing.
  static bool HostAddresses(std::vector<in6_addr>& out) {
    out.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      GhostAddr g;
      if (i->ifa_addr->sa_family == AF_INET) {
        std::memcpy(&g.ss, i->ifa_addr, sizeof(sockaddr_in));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        std::memcpy(&g.ss, i->ifa_addr, sizeof(sockaddr_in6));
      } else {
        continue;
      }
      in6_addr a;
      if (GhostAddrIp6(g, a)) out.push_back(a);
    }
    ::freeifaddrs(list);
    return true;
  }

 private:
  bool IsPublic(const GhostAddr& from, uint16_t port) const {
    in6_addr a;
    if (!GhostAddrIp6(from, a)) return false;
    for (const Public& p : public_) {
      if ((p.port != 0 ? p.port : port_) == port && std::memcmp(&p.ip, &a, sizeof a) == 0) {
        return true;
      }
    }
    return false;
  }

  bool IsLocal(const in6_addr& a) const {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.s6_addr, kMapped, 12) == 0) {
      if (a.s6_addr[12] == 127) return true;  // all of 127/8 is this host
      if ((a.s6_addr[12] | a.s6_addr[13] | a.s6_addr[14] | a.s6_addr[15]) == 0) return true;
    }
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    for (const in6_addr& l : local_) {
      if (std::memcmp(&l, &a, sizeof a) == 0) return true;
    }
    return false;
  }

  uint16_t port_ = 0;
  std::vector<in6_addr> local_;
  std::vector<Public> public_;
};

}  // namespace korvid::native_ghost
