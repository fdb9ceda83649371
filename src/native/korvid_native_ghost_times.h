// SPDX-License-Identifier: MIT
// The times a client can observe, in one place: the relay follows them,
// the client libraries pace themselves by them, and the docs test checks
// docs/protocol.md against them.
#pragma once

namespace korvid::native_ghost {

// A member silent for longer than this is forgotten (after the datagram,
// or the idle receive, that finds it so).
inline constexpr double kClientTimeoutSec = 8.0;
// Clients Ping this often while joined; well inside the expiry, so one
// lost Ping costs nothing.
inline constexpr double kKeepAliveSec = 2.0;
// A client that has had no answer to its Join or Pings for this long tells
// the game the relay is lost (it keeps asking).
inline constexpr double kHelloTimeoutSec = 5.0;
// A client re-sends an unanswered Join after this, doubling up to the
// keep-alive period, so a lost datagram costs a fraction of a second.
inline constexpr double kJoinRetrySec = 0.25;
// A Challenge's cookie is good for this long after it was made: several
// round trips on the slowest link, too short to collect cookies for later.
inline constexpr double kCookieLifetimeSec = 10.0;
// The cookie key is replaced this often; the one before is still accepted,
// so every cookie lives out its lifetime.
inline constexpr double kCookieKeySec = 30.0;
// A member whose datagrams carry wrong proofs faster than this is deaf to
// unproven datagrams for kProofMuteSec; its proven ones are served as ever.
inline constexpr double kWrongProofsPerSec = 2.0;
inline constexpr double kWrongProofBurst = 6.0;
inline constexpr double kProofMuteSec = 10.0;

static_assert(kCookieLifetimeSec < kCookieKeySec,
              "a cookie must be checkable with the current or the previous key");
static_assert(kKeepAliveSec * 3 < kClientTimeoutSec, "two lost Pings must not cost a member");

}  // namespace korvid::native_ghost
