// SPDX-License-Identifier: MIT
// Reply budgets per source network (an IPv4 address or an IPv6 /64, the
// port left out), so a forged source address cannot turn the relay into an
// amplifier: an address that has not shown it can receive gets a bounded
// number of bytes back, whatever it sends. Token buckets, refilled by
// packet time. A relay that verifies senders answers strangers with
// Challenges, which are never larger than what they answer and need no
// budget; these budgets then bound what proven addresses can ask for.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "korvid_native_ghost_net.h"

namespace korvid::native_ghost {

struct BucketLimit {
  double per_sec;
  double burst;
};

// Every default in one place (listed in docs/operators.md). Worst case for one
// flooding address: 32 Hellos x 694 B + 1 Rooms x 1273 B, about 24 KB/s.
struct BudgetLimits {
  // List answers per source address: a lobby's refresh once a second, a
  // few at once; low enough that it takes 200 addresses asking as fast as
  // they may to spend the total, so a handful cannot keep honest askers out.
  BucketLimit list_per_addr{1, 4};
  BucketLimit list_total{200, 200};   // List answers, all addresses together
  BucketLimit admit_per_addr{8, 16};  // new senders admitted per address
  // Hello replies per address (an open relay), or per member (a verifying
  // relay, whose members' addresses are proven, so no forger can spend a
  // member's share).
  BucketLimit hello_per_addr{32, 64};
  // Refusals to addresses that have shown nothing (newcomers to an open
  // relay; clients too old for cookies at a verifying one), all together:
  // a refusal is a 694-byte Hello, so a flood of small requests from many
  // forged sources gets back less than it sends.
  BucketLimit refusal_stranger_total{16, 32};
  // Addresses tracked at once. Past it (only under a flood of forged
  // sources) new addresses share one overflow entry: they are throttled
  // together rather than let the table grow without bound.
  size_t max_tracked = 65536;
};

class TokenBucket {
 public:
  // Tokens at `now`; a bucket never used is full, so a quiet address gets
  // its whole burst.
  double Available(const BucketLimit& limit, double now) const {
    if (!started_) return limit.burst;
    double t = tokens_ + (now > last_ ? (now - last_) * limit.per_sec : 0.0);
    return t < limit.burst ? t : limit.burst;
  }
  bool Take(const BucketLimit& limit, double now) {
    double t = Available(limit, now);
    if (t < 1.0) return false;
    tokens_ = t - 1.0;
    if (!started_ || now > last_) last_ = now;
    started_ = true;
    return true;
  }

 private:
  double tokens_ = 0;
  double last_ = 0;
  bool started_ = false;
};

class ReplyBudget {
 public:
  enum Kind { kList, kAdmit, kHello, kRefusalToStranger };

  static constexpr size_t kMaxTracked = BudgetLimits{}.max_tracked;

  explicit ReplyBudget(const BudgetLimits& limits = BudgetLimits{})
      : limits_(limits) {}

  void SetLimits(const BudgetLimits& limits) { limits_ = limits; }

  // Takes one token of `kind` for `from`'s address; false means stay quiet.
  bool Allow(Kind kind, const GhostAddr& from, double now) {
    // Refusals to addresses that showed nothing have one budget for all:
    // it bounds what any victim gets, and keeping such addresses out of the
    // table keeps a flood of forged sources from filling it, after which
    // honest addresses would share its overflow entry.
    if (kind == kRefusalToStranger) {
      return refusal_stranger_total_.Take(limits_.refusal_stranger_total, now);
    }
    Prune(now);
    PerAddr& a = Lookup(from);
    switch (kind) {
      case kList:
        return TakeBoth(a.list, limits_.list_per_addr, list_total_, limits_.list_total, now);
      case kAdmit:
        return a.admit.Take(limits_.admit_per_addr, now);
      case kHello:
        return a.hello.Take(limits_.hello_per_addr, now);
      case kRefusalToStranger:
        break;  // above
    }
    return false;
  }

  size_t tracked() const { return addrs_.size(); }
  const BudgetLimits& limits() const { return limits_; }

 private:
  // An address's bucket and a shared one: both must have a token before
  // either is spent.
  static bool TakeBoth(TokenBucket& own, const BucketLimit& own_limit, TokenBucket& shared,
                       const BucketLimit& shared_limit, double now) {
    if (own.Available(own_limit, now) < 1.0 || shared.Available(shared_limit, now) < 1.0) {
      return false;
    }
    shared.Take(shared_limit, now);
    return own.Take(own_limit, now);
  }

  struct PerAddr {
    TokenBucket list, admit, hello;
  };

  // The network a source belongs to: its IPv4 address (plain or mapped on
  // a dual-stack socket), or its IPv6 /64, since one subscriber usually
  // holds a whole /64.
  struct Net {
    uint64_t bits;
    bool v6;
    bool operator==(const Net&) const = default;
  };
  struct NetHash {
    size_t operator()(const Net& n) const {
      return std::hash<uint64_t>()(n.bits * 0x9E3779B97F4A7C15ull + n.v6);
    }
  };

  static Net Network(const GhostAddr& a) {
    in6_addr ip{};
    GhostAddrIp6(a, ip);
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
      uint32_t v4;
      std::memcpy(&v4, &ip.s6_addr[12], sizeof v4);
      return {v4, false};
    }
    uint64_t prefix;
    std::memcpy(&prefix, ip.s6_addr, sizeof prefix);
    return {prefix, true};
  }

  PerAddr& Lookup(const GhostAddr& from) {
    Net ip = Network(from);
    auto it = addrs_.find(ip);
    if (it != addrs_.end()) return it->second;
    if (addrs_.size() >= limits_.max_tracked) return overflow_;
    return addrs_[ip];
  }

  // Once a second, forget addresses whose buckets have all refilled: O(n),
  // fine because n is capped and most entries go quiet.
  void Prune(double now) {
    if (now < next_prune_) return;
    next_prune_ = now + 1.0;
    std::erase_if(addrs_, [&](const auto& kv) {
      const PerAddr& a = kv.second;
      return a.list.Available(limits_.list_per_addr, now) >= limits_.list_per_addr.burst &&
             a.admit.Available(limits_.admit_per_addr, now) >= limits_.admit_per_addr.burst &&
             a.hello.Available(limits_.hello_per_addr, now) >= limits_.hello_per_addr.burst;
    });
  }

  BudgetLimits limits_;
  std::unordered_map<Net, PerAddr, NetHash> addrs_;
  PerAddr overflow_;
  TokenBucket list_total_;
  TokenBucket refusal_stranger_total_;
  double next_prune_ = 0;
};

}  // namespace korvid::native_ghost
