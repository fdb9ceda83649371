// SPDX-License-Identifier: MIT
// Cookies for the return-routability check: a relay that verifies senders
// answers a stranger's request with a Challenge carrying a cookie, and
// admits the stranger only when the same request comes back with it. The
// cookie is a MAC over the address, the port, what was asked and a coarse
// time, under a key only the relay knows, so checking it needs nothing
// stored per stranger: a flood of forged requests costs one MAC each and
// leaves no trace.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_proto.h"

namespace korvid::native_ghost {

class CookieJar {
 public:
  // What a cookie vouches for: a Join or Ping (bound to its record and
  // token as well), a List, or a sealed handshake (bound to its ephemeral
  // key and nonce).
  enum Domain : uint8_t { kRequest = 1, kList = 2, kSealed = 3 };
  enum class Verdict { kOk, kAbsent, kExpired, kBad };
  static constexpr size_t kKeyBytes = 16;
  // Layout: the second it was made (whole seconds of the relay's monotonic
  // clock, u32), then the first 12 bytes of the MAC.
  static constexpr size_t kMacBytes = kCookieBytes - sizeof(uint32_t);

  // Keys are drawn at random when first needed.
  CookieJar() = default;

  // `out` vouches that `from` was sent it at `now` in answer to `what`.
  void Mint(const GhostAddr& from, Domain domain, const uint8_t* what, size_t n, double now,
            uint8_t out[kCookieBytes]);
  Verdict Check(const GhostAddr& from, Domain domain, const uint8_t* what, size_t n,
                const uint8_t cookie[kCookieBytes], double now);

  // For a request: the nonce, the record and the token (if any) are what
  // the cookie is bound to, so it cannot be spent on another request.
  void MintFor(const GhostAddr& from, const Request& r, double now, uint8_t out[kCookieBytes]);
  Verdict CheckFor(const GhostAddr& from, const Request& r, double now);

  // The keys, for handing the relay's state to another process; epochs are
  // whole kCookieKeySec periods of the monotonic clock, which every process
  // on the host shares.
  struct Key {
    uint64_t epoch = 0;
    bool set = false;
    uint8_t bytes[kKeyBytes] = {};
  };
  const Key& current() const { return current_; }
  const Key& previous() const { return previous_; }
  void Restore(const Key& current, const Key& previous) {
    current_ = current;
    previous_ = previous;
  }

 private:
  void Rotate(uint64_t epoch);
  void Mac(const Key& key, const GhostAddr& from, Domain domain, uint32_t minted,
           const uint8_t* what, size_t n, uint8_t out[kMacBytes]) const;

  Key current_, previous_;
};

}  // namespace korvid::native_ghost
