// Keeps the relay from becoming its own client. A member whose address is
// the relay's own listening endpoint makes every forwarded pose come back in
// as a fresh pose (and keep that member alive): a loop that never decays.
// Such sources, and source port 0 (nobody can be answered there), are
// dropped before admission.
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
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

  // One compare for ordinary traffic; the address list is looked at only for
  // a source that uses the relay's own port.
  Verdict Check(const GhostAddr& from) const {
    uint16_t port = GhostAddrPort(from);
    if (port == 0) return kPortZero;
    if (port != port_) return kOk;
    in6_addr a;
    if (!GhostAddrIp6(from, a)) return kOk;
    return IsLocal(a) ? kOwnEndpoint : kOk;
  }

  // Every address of this host's interfaces, IPv4 ones as IPv4-mapped IPv6.
  // The loopback network and the unspecified address need no listing.
  static std::vector<in6_addr> HostAddresses() {
    std::vector<in6_addr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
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
    return out;
  }

 private:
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
};

}  // namespace korvid::native_ghost
