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
// Proofs from a member's address that are checked and come out wrong: at
// most this many a second (this many at once). Past them nothing from the
// address is checked, the member's own datagrams included, until the
// budget refills: guessing a 32-bit proof then takes 2^31 / 2 s (34 years)
// on average whatever the rate, the member's own datagrams get through
// again within half a second of the flood's end, and nothing is removed.
inline constexpr double kWrongProofsPerSec = 2.0;
inline constexpr double kWrongProofBurst = 6.0;
// A member whose proofs came wrong is left to the relay (the kernel
// fan-out, which would check every guess, does not copy its poses) until
// this long has passed without one.
inline constexpr double kSuspectSec = 30.0;
// A flooded member that has shown nothing for longer than the expiry is
// kept (sent nothing) for at most this long after it last showed itself.
inline constexpr double kFloodHoldSec = 300.0;

static_assert(kCookieLifetimeSec < kCookieKeySec,
              "a cookie must be checkable with the current or the previous key");
static_assert(kKeepAliveSec * 3 < kClientTimeoutSec, "two lost Pings must not cost a member");

}  // namespace korvid::native_ghost
