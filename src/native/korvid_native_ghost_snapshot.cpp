// SPDX-License-Identifier: MIT
#include "korvid_native_ghost_snapshot.h"

#include "korvid_native_ghost_times.h"

#include <netinet/in.h>

#include <cmath>
#include <cstring>
#include <set>
#include <utility>

namespace korvid::native_ghost {
namespace {

// Turns a relay's state into one flat byte block and back, so another process of the same user can
// take over its clients. The encoder appends a header, one fixed-size record per member and a
// checksum over all of it. The decoder proves the length and checksum first, then reads the fields
// in the same order and judges each value. Nothing in the block names its fields, so the size
// constants, the writes and the reads must change together, and a changed layout needs a new
// version.
constexpr char kMagic[8] = {'T', 'W', 'N', 'K', 'S', 'N', 'A', 'P'};
// Must equal what PutKey writes: epoch, the set flag as one byte, then the key bytes.
constexpr size_t kKeyBytes = 8 + 1 + CookieJar::kKeyBytes;
// magic, version, reserved, members, next session, captured at, [instance,] two keys
constexpr size_t kHeaderV1 = 8 + 2 + 2 + 4 + 4 + 8 + 2 * kKeyBytes;
// Version 2 adds only the 8-byte instance, which sits before the two cookie keys.
constexpr size_t kHeaderV2 = kHeaderV1 + 8;
// family, address, port, scope, id, room, name, refused, last seen, proof, player
constexpr size_t kMemberV1 = 1 + 16 + 2 + 4 + 4 + 1 + kGhostMaxRoomLen + 1 +
                             kGhostMaxNameLen + 1 + 8 + 4 + 8;
// then flags, the resumption secret, and the sealed session (zero when none)
constexpr size_t kSessionBytes = 8 + sizeof(SessionKeys) + 8 + 8 + 8 * ReplayWindow::kWords + 1 +
                                 8 + 2 * kX25519Bytes + kResetTokenBytes;
// Version 2 adds 250 bytes to a member: 1 of flags, 16 of resumption secret and 233 of session.
constexpr size_t kMemberV2 = kMemberV1 + 1 + kResumeSecretBytes + kSessionBytes;
constexpr size_t kSumBytes = 8;
constexpr uint8_t kFlagSealed = 1, kFlagResumable = 2;
// A packet number no session reaches (2^62 is a million datagrams a second
// for 146,000 years).
constexpr uint64_t kMaxPacketNumber = uint64_t{1} << 62;

// Integrity, not secrecy: the channel is the host's own, between processes
// of one user; a torn or mixed-up snapshot must not be half-read.
uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  // The width written is that of the argument's type, so the casts and the uint16_t{0} at the call
  // sites are part of the format.
  template <typename T>
  void Put(const T& v) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    out_.insert(out_.end(), b, b + sizeof v);  // little-endian hosts only, like the wire
  }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

 private:
  std::vector<uint8_t>& out_;
};

// Does no bounds checking: SnapshotDecode must have proved that the bytes are there before it
// calls Get or Bytes.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  template <typename T>
  T Get() {
    T v{};
    std::memcpy(&v, p_ + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  void Bytes(void* out, size_t n) {
    std::memcpy(out, p_ + at_, n);
    at_ += n;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

void PutKey(Writer& w, const CookieJar::Key& k) {
  w.Put(k.epoch);
  w.Put(static_cast<uint8_t>(k.set ? 1 : 0));
  w.Bytes(k.bytes, sizeof k.bytes);
}

CookieJar::Key GetKey(Reader& r) {
  CookieJar::Key k;
  k.epoch = r.Get<uint64_t>();
  k.set = r.Get<uint8_t>() != 0;
  r.Bytes(k.bytes, sizeof k.bytes);
  return k;
}

// Accepts uppercase letters and digits only. A length of 0 passes, and the caller must have
// checked len against the size of the array.
bool CodeValid(const char* code, uint8_t len) {
  for (uint8_t i = 0; i < len; ++i) {
    char c = code[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

// Checks nothing itself: a single member that MemberProblem would refuse makes the decoder turn
// down the whole snapshot.
std::vector<uint8_t> SnapshotEncode(const Snapshot& s) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderV2 + s.members.size() * kMemberV2 + kSumBytes);
  Writer w(out);
  w.Bytes(kMagic, sizeof kMagic);
  w.Put(Snapshot::kVersion);
  w.Put(uint16_t{0});
  w.Put(static_cast<uint32_t>(s.members.size()));
  w.Put(s.next_session);
  w.Put(s.captured_at);
  w.Put(s.instance);
  PutKey(w, s.cookie_current);
  PutKey(w, s.cookie_previous);
  for (const SnapshotMember& m : s.members) {
    uint8_t ip[16] = {};
    uint32_t scope = 0;
    // Stays 0 for any other address family, which the decoder refuses.
    uint8_t family = 0;
    if (m.addr.ss.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(m.addr.ss);
      family = 4;
      std::memcpy(ip, &a.sin_addr, 4);
    } else if (m.addr.ss.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(m.addr.ss);
      family = 6;
      std::memcpy(ip, &a.sin6_addr, 16);
      scope = a.sin6_scope_id;
    }
    w.Put(family);
    w.Bytes(ip, sizeof ip);
    // Stored as a number in host order; the decoder applies htons when it rebuilds the address.
    w.Put(GhostAddrPort(m.addr));
    w.Put(scope);
    w.Put(m.session_id);
    w.Put(m.room_len);
    w.Bytes(m.room, sizeof m.room);
    w.Put(m.name_len);
    w.Bytes(m.name, sizeof m.name);
    w.Put(static_cast<uint8_t>(m.refused ? 1 : 0));
    w.Put(m.last_seen);
    w.Put(m.proof);
    w.Put(m.player);
    w.Put(static_cast<uint8_t>((m.sealed ? kFlagSealed : 0) | (m.resumable ? kFlagResumable : 0)));
    w.Bytes(m.resume_secret, sizeof m.resume_secret);
    SnapshotSession none;
    // An unsealed member still fills the session's bytes, from an empty one. Records thus keep one
    // size, which the decoder's length check relies on.
    const SnapshotSession& ss = m.sealed ? m.session : none;
    w.Put(ss.connection_id);
    w.Bytes(&ss.keys, sizeof ss.keys);
    w.Put(ss.send_pn);
    w.Put(ss.window_highest);
    w.Bytes(ss.window_bits, sizeof ss.window_bits);
    w.Put(static_cast<uint8_t>(ss.confirmed ? 1 : 0));
    w.Put(ss.nonce);
    w.Bytes(ss.ephemeral, sizeof ss.ephemeral);
    w.Bytes(ss.relay_ephemeral, sizeof ss.relay_ephemeral);
    w.Bytes(ss.reset_token, sizeof ss.reset_token);
  }
  // The sum is computed before Put appends it, so it covers every byte ahead of itself, magic and
  // version included.
  w.Put(Fnv1a(out.data(), out.size()));
  return out;
}

namespace {

// The value checks both versions share; empty when the member could have
// been a relay's.
std::string MemberProblem(const SnapshotMember& m, uint8_t family, double captured_at) {
  if (family != 4 && family != 6) return "an address that is neither IPv4 nor IPv6";
  if (GhostAddrPort(m.addr) == 0) return "port 0";
  if (m.session_id == 0) return "session id 0";
  // The length is tested first, so CodeValid never reads past the room array.
  if (m.room_len > kGhostMaxRoomLen || !CodeValid(m.room, m.room_len)) {
    return "an impossible room code";
  }
  if (m.name_len > kGhostMaxNameLen) return "a name longer than 16 bytes";
  // NaN compares false with everything and would pass both range tests, hence isfinite.
  if (!std::isfinite(m.last_seen) || m.last_seen < 0 || m.last_seen > captured_at) {
    return "a last activity that is not a time before the snapshot's";
  }
  if (m.sealed) {
    const SnapshotSession& s = m.session;
    if (s.connection_id == 0) return "a sealed session with connection id 0";
    // Sending starts above 0, so send_pn 0 is refused, while window_highest 0 just means nothing
    // has been received yet.
    if (s.send_pn == 0 || s.send_pn > kMaxPacketNumber || s.window_highest > kMaxPacketNumber) {
      return "a sealed session's packet numbers out of range";
    }
  }
  return "";
}

}  // namespace

// On failure `why` holds the reason and `out` is untouched, because everything is built in a local
// Snapshot and moved out at the very end. `now` must come from the same clock as captured_at.
bool SnapshotDecode(const uint8_t* data, size_t n, double now, Snapshot& out, std::string& why) {
  // This minimum also covers the version, reserved and count fields, which are read before the
  // exact length is known.
  if (n < kHeaderV1 + kSumBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    why = "not a relay snapshot";
    return false;
  }
  Reader r(data + sizeof kMagic, n - sizeof kMagic);
  uint16_t version = r.Get<uint16_t>();
  if (version != 1 && version != Snapshot::kVersion) {
    why = "snapshot version " + std::to_string(version) + ", and this relay reads versions 1 and " +
          std::to_string(Snapshot::kVersion) +
          (version > Snapshot::kVersion ? " (it was written by a newer relay)" : "");
    return false;
  }
  const size_t header = version == 1 ? kHeaderV1 : kHeaderV2;
  const size_t member = version == 1 ? kMemberV1 : kMemberV2;
  // Reserved: read only to step over it, and any value is accepted.
  r.Get<uint16_t>();
  uint32_t count = r.Get<uint32_t>();
  // Dividing avoids a product that a huge count could overflow. With three members the quotient is
  // 3 and the remainder 0; one byte fewer gives 2, one byte more leaves remainder 1, and both are
  // refused. This also bounds the later resize by the bytes really present.
  if (n < header + kSumBytes || (n - header - kSumBytes) / member != count ||
      (n - header - kSumBytes) % member != 0) {
    why = "a snapshot of " + std::to_string(n) + " bytes cannot hold " + std::to_string(count) +
          " clients: it was cut short or padded";
    return false;
  }
  uint64_t sum = 0;
  std::memcpy(&sum, data + n - kSumBytes, sizeof sum);
  if (sum != Fnv1a(data, n - kSumBytes)) {
    why = "the snapshot's checksum is wrong";
    return false;
  }
  Snapshot s;
  s.next_session = r.Get<uint32_t>();
  s.captured_at = r.Get<double>();
  if (version >= 2) s.instance = r.Get<uint64_t>();
  s.cookie_current = GetKey(r);
  s.cookie_previous = GetKey(r);
  // Allows one second of slack: with now at 100, 101.0 passes and 101.5 does not. It has to
  // precede the epoch division, since converting a negative or NaN result to an unsigned integer
  // is undefined.
  if (!std::isfinite(s.captured_at) || s.captured_at <= 0 || s.captured_at > now + 1.0) {
    why = "the snapshot's time is not a time before now";
    return false;
  }
  if (s.next_session == 0) {
    why = "the snapshot's session numbering is at 0";
    return false;
  }
  // Cookie keys are numbered by whole kCookieKeySec periods of the clock.
  uint64_t epoch_now = static_cast<uint64_t>(s.captured_at / kCookieKeySec);
  // A snapshot taken 2.5 periods into the clock has epoch 2, so set keys of epochs 0 to 2 pass and
  // 3 is refused. Unset keys are not judged.
  for (const CookieJar::Key* k : {&s.cookie_current, &s.cookie_previous}) {
    if (k->set && k->epoch > epoch_now) {
      why = "a cookie key of epoch " + std::to_string(k->epoch) + ", after the snapshot's " +
            std::to_string(epoch_now);
      return false;
    }
  }
  s.members.resize(count);
  std::set<uint32_t> ids;
  std::set<uint64_t> connections;
  std::set<std::pair<std::string, uint16_t>> addresses;
  for (uint32_t i = 0; i < count; ++i) {
    SnapshotMember& m = s.members[i];
    uint8_t family = r.Get<uint8_t>();
    uint8_t ip[16];
    r.Bytes(ip, sizeof ip);
    uint16_t port = r.Get<uint16_t>();
    uint32_t scope = r.Get<uint32_t>();
    if (family == 4) {
      auto& a = reinterpret_cast<sockaddr_in&>(m.addr.ss);
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      std::memcpy(&a.sin_addr, ip, 4);
      m.addr.len = sizeof a;
    } else if (family == 6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(m.addr.ss);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      std::memcpy(&a.sin6_addr, ip, 16);
      a.sin6_scope_id = scope;
      m.addr.len = sizeof a;
    }
    m.session_id = r.Get<uint32_t>();
    m.room_len = r.Get<uint8_t>();
    r.Bytes(m.room, sizeof m.room);
    m.name_len = r.Get<uint8_t>();
    r.Bytes(m.name, sizeof m.name);
    m.refused = r.Get<uint8_t>() != 0;
    m.last_seen = r.Get<double>();
    m.proof = r.Get<uint32_t>();
    m.player = r.Get<uint64_t>();
    // Version 1 records end at player; their members keep the defaults for everything below.
    if (version >= 2) {
      uint8_t flags = r.Get<uint8_t>();
      m.sealed = (flags & kFlagSealed) != 0;
      m.resumable = (flags & kFlagResumable) != 0;
      r.Bytes(m.resume_secret, sizeof m.resume_secret);
      SnapshotSession& ss = m.session;
      ss.connection_id = r.Get<uint64_t>();
      r.Bytes(&ss.keys, sizeof ss.keys);
      ss.send_pn = r.Get<uint64_t>();
      ss.window_highest = r.Get<uint64_t>();
      r.Bytes(ss.window_bits, sizeof ss.window_bits);
      ss.confirmed = r.Get<uint8_t>() != 0;
      ss.nonce = r.Get<uint64_t>();
      r.Bytes(ss.ephemeral, sizeof ss.ephemeral);
      r.Bytes(ss.relay_ephemeral, sizeof ss.relay_ephemeral);
      r.Bytes(ss.reset_token, sizeof ss.reset_token);
    }
    std::string problem = MemberProblem(m, family, s.captured_at);
    if (problem.empty() && !ids.insert(m.session_id).second) problem = "a session id held twice";
    if (problem.empty() && !addresses.insert({std::string(reinterpret_cast<char*>(ip), 16) +
                                                   static_cast<char>(family), port}).second) {
      problem = "an address held twice";
    }
    // Only sealed members are compared, as unsealed ones all carry the empty session's id.
    if (problem.empty() && m.sealed && !connections.insert(m.session.connection_id).second) {
      problem = "a connection id held twice";
    }
    if (!problem.empty()) {
      why = "snapshot client " + std::to_string(i + 1) + " has " + problem;
      return false;
    }
  }
  out = std::move(s);
  return true;
}

}  // namespace korvid::native_ghost
