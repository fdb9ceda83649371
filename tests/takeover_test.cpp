// SPDX-License-Identifier: MIT
// A relay handed to the next process: the snapshot's format (what it keeps
// and what it refuses), the engine's hand-over in one process, and the
// real program taking over through its control socket while players send
// poses at 60 Hz: their ids, rooms and proofs stay, and nothing is lost
// beyond what the pause holds in the socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cmath>
#include <limits>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "korvid_native_ghost_clock.h"
#include "korvid_native_ghost_snapshot.h"
#include "korvid_native_ghost_token.h"
#include "korvid_native_tarnwick.h"
#include "process.h"
#include "tarnwick_client.hpp"
#include "tarnwick_control.h"

namespace korvid::native_ghost::testing {
namespace {

using korvid::ghost_client::Client;
using korvid::ghost_client::Message;

// A UDP socket bound to a free port on loopback, as a relay's is.
UniqueFd BoundUdp() {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&in), sizeof in);
  return s;
}

uint16_t LocalPort(int fd) {
  sockaddr_in in{};
  socklen_t len = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  return ntohs(in.sin_port);
}

SnapshotMember Member(const char* ip, uint16_t port, uint32_t id, const char* room,
                      const char* name, double seen) {
  SnapshotMember m;
  GhostAddrParse(ip, port, m.addr);
  m.session_id = id;
  m.room_len = static_cast<uint8_t>(std::strlen(room));
  std::memcpy(m.room, room, m.room_len);
  m.name_len = static_cast<uint8_t>(std::strlen(name));
  std::memcpy(m.name, name, m.name_len);
  m.last_seen = seen;
  m.proof = id * 7919u;
  m.player = id % 2 == 0 ? 1000 + id : 0;
  return m;
}

Snapshot Sample() {
  Snapshot s;
  s.captured_at = 1234.5;
  s.next_session = 42;
  s.instance = 0x1122334455667788ull;
  s.cookie_current.set = true;
  s.cookie_current.epoch = 41;  // 1234.5 s is epoch 41 of 30 s
  s.cookie_current.bytes[0] = 0xAB;
  s.members = {Member("127.0.0.1", 5000, 3, "AB12", "alice", 1230.0),
               Member("::1", 5001, 4, "AB12", "b\xc3\xa4r", 1234.0),
               Member("127.0.0.2", 5000, 9, "", "", 1229.5)};
  s.members[2].refused = true;
  s.members[1].resumable = true;
  s.members[1].resume_secret[15] = 0x5A;
  SnapshotMember& sealed = s.members[0];
  sealed.sealed = true;
  sealed.resumable = true;
  sealed.session.connection_id = 0xC0FFEE;
  sealed.session.keys.up.key[31] = 7;
  sealed.session.keys.down.iv[11] = 9;
  sealed.session.send_pn = 1000;
  sealed.session.window_highest = 900;
  sealed.session.window_bits[3] = 1ull << 63;
  sealed.session.confirmed = true;
  sealed.session.nonce = 0x0102030405060708ull;
  sealed.session.ephemeral[0] = 1;
  sealed.session.relay_ephemeral[31] = 2;
  sealed.session.reset_token[15] = 3;
  return s;
}

constexpr double kNow = 1e6;  // a monotonic clock well past the sample's

TEST(Snapshot, RoundTripsEveryField) {
  Snapshot in = Sample();
  std::vector<uint8_t> bytes = SnapshotEncode(in);
  Snapshot out;
  std::string why;
  ASSERT_TRUE(SnapshotDecode(bytes.data(), bytes.size(), kNow, out, why)) << why;
  EXPECT_EQ(out.captured_at, in.captured_at);
  EXPECT_EQ(out.next_session, 42u);
  EXPECT_EQ(out.instance, in.instance);
  EXPECT_TRUE(out.cookie_current.set);
  EXPECT_EQ(out.cookie_current.epoch, 41u);
  EXPECT_EQ(out.cookie_current.bytes[0], 0xAB);
  EXPECT_FALSE(out.cookie_previous.set);
  ASSERT_EQ(out.members.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const SnapshotMember& a = in.members[i];
    const SnapshotMember& b = out.members[i];
    EXPECT_TRUE(GhostAddrEqual(a.addr, b.addr)) << i;
    EXPECT_EQ(b.session_id, a.session_id);
    EXPECT_EQ(std::string(b.room, b.room_len), std::string(a.room, a.room_len));
    EXPECT_EQ(std::string(b.name, b.name_len), std::string(a.name, a.name_len));
    EXPECT_EQ(b.refused, a.refused);
    EXPECT_EQ(b.last_seen, a.last_seen);
    EXPECT_EQ(b.proof, a.proof);
    EXPECT_EQ(b.player, a.player);
    EXPECT_EQ(b.resumable, a.resumable);
    EXPECT_EQ(0, std::memcmp(b.resume_secret, a.resume_secret, sizeof a.resume_secret));
    EXPECT_EQ(b.sealed, a.sealed);
  }
  const SnapshotSession& a = in.members[0].session;
  const SnapshotSession& b = out.members[0].session;
  EXPECT_EQ(b.connection_id, a.connection_id);
  EXPECT_EQ(0, std::memcmp(&b.keys, &a.keys, sizeof a.keys));
  EXPECT_EQ(b.send_pn, a.send_pn);
  EXPECT_EQ(b.window_highest, a.window_highest);
  EXPECT_EQ(0, std::memcmp(b.window_bits, a.window_bits, sizeof a.window_bits));
  EXPECT_EQ(b.confirmed, a.confirmed);
  EXPECT_EQ(b.nonce, a.nonce);
  EXPECT_EQ(0, std::memcmp(b.ephemeral, a.ephemeral, sizeof a.ephemeral));
  EXPECT_EQ(0, std::memcmp(b.relay_ephemeral, a.relay_ephemeral, sizeof a.relay_ephemeral));
  EXPECT_EQ(0, std::memcmp(b.reset_token, a.reset_token, sizeof a.reset_token));
}

// The layout before sealed sessions, as the relay that a package upgrade
// replaces writes it: read, with nothing sealed and no instance.
TEST(Snapshot, ReadsTheVersionBeforeSealedSessions) {
  std::vector<uint8_t> v1;
  auto put = [&](const void* p, size_t n) {
    v1.insert(v1.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  auto u8 = [&](uint8_t v) { put(&v, 1); };
  put("TWNKSNAP", 8);
  uint16_t version = 1, zero16 = 0;
  uint32_t count = 1, next = 7;
  double at = 500.0, seen = 499.0;
  put(&version, 2);
  put(&zero16, 2);
  put(&count, 4);
  put(&next, 4);
  put(&at, 8);
  for (int k = 0; k < 2; ++k) v1.insert(v1.end(), 25, 0);  // two unset cookie keys
  u8(4);
  uint8_t ip[16] = {127, 0, 0, 1};
  put(ip, 16);
  uint16_t port = 6000;
  uint32_t scope = 0, id = 5, proof = 99;
  uint64_t player = 0;
  put(&port, 2);
  put(&scope, 4);
  put(&id, 4);
  u8(4);
  put("AB12\0\0\0\0", 8);
  u8(1);
  put("a\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
  u8(0);
  put(&seen, 8);
  put(&proof, 4);
  put(&player, 8);
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : v1) h = (h ^ b) * 1099511628211ull;
  put(&h, 8);
  Snapshot out;
  std::string why;
  ASSERT_TRUE(SnapshotDecode(v1.data(), v1.size(), kNow, out, why)) << why;
  ASSERT_EQ(out.members.size(), 1u);
  EXPECT_EQ(out.members[0].session_id, 5u);
  EXPECT_EQ(out.members[0].proof, 99u);
  EXPECT_EQ(GhostAddrPort(out.members[0].addr), 6000);
  EXPECT_FALSE(out.members[0].sealed);
  EXPECT_EQ(out.instance, 0u);
  EXPECT_EQ(out.next_session, 7u);
}

// Whatever is wrong, the reader refuses it whole and says what: the form,
// and every value no relay could have written, each at its limit and past
// it (the values that pass sit beside the ones that fail).
TEST(Snapshot, RefusesWhatItCannotReadWholeOrNoRelayWrote) {
  constexpr size_t kHeader = 8 + 2 + 2 + 4 + 4 + 8 + 8 + 2 * 25;
  constexpr size_t kMember = 74 + 1 + 16 + 233;
  constexpr size_t kCaptured = 8 + 2 + 2 + 4 + 4;
  constexpr size_t kEpoch = kCaptured + 8 + 8;  // the current cookie key's
  constexpr size_t kSeen = 1 + 16 + 2 + 4 + 4 + 1 + 8 + 1 + 16 + 1;
  constexpr size_t kSendPn = 74 + 1 + 16 + 8 + 88;
  std::vector<uint8_t> good = SnapshotEncode(Sample());
  ASSERT_EQ(good.size(), kHeader + 3 * kMember + 8);
  auto resum = [](std::vector<uint8_t> b) {  // a consistent snapshot with a bad field
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i + 8 < b.size(); ++i) h = (h ^ b[i]) * 1099511628211ull;
    std::memcpy(b.data() + b.size() - 8, &h, 8);
    return b;
  };
  auto with = [&](size_t at, auto value) {
    auto b = good;
    std::memcpy(&b[at], &value, sizeof value);
    return resum(b);
  };
  const size_t m1 = kHeader, m2 = kHeader + kMember;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* says;  // nullptr: read
  };
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Case> cases = {
      {"empty", {}, "not a relay snapshot"},
      {"a newer version", with(8, uint16_t{3}),
       "snapshot version 3, and this relay reads versions 1 and 2 (it was written by a newer relay)"},
      {"an older version", with(8, uint16_t{0}), "snapshot version 0"},
      {"a flipped bit", [&] { auto b = good; b[m1 + 30] ^= 1; return b; }(), "checksum is wrong"},
      {"cut short", [&] { auto b = good; b.pop_back(); return b; }(), "cannot hold 3 clients"},
      {"a count with a high bit", with(12, uint32_t{3} | 0x80000000u), "cannot hold"},
      {"a bad family", with(m1, uint8_t{5}), "client 1 has an address that is neither"},
      {"port 0", with(m1 + 17, uint16_t{0}), "client 1 has port 0"},
      {"id 0", with(m1 + 23, uint32_t{0}), "client 1 has session id 0"},
      {"a bad room", with(m1 + 28, 'a'), "client 1 has an impossible room code"},
      {"a name of 16 bytes", with(m1 + 36, uint8_t{16}), nullptr},
      {"a name of 17 bytes", with(m1 + 36, uint8_t{17}), "a name longer than 16 bytes"},
      {"an id twice", with(m2 + 23, uint32_t{3}), "client 2 has a session id held twice"},
      {"a last activity at capture", with(m1 + kSeen, 1234.5), nullptr},
      {"a last activity after capture", with(m1 + kSeen, 1234.5 + 1e-9), "last activity"},
      {"a last activity of NaN", with(m1 + kSeen, std::nan("")), "last activity"},
      {"a last activity of infinity", with(m1 + kSeen, inf), "last activity"},
      {"a negative last activity", with(m1 + kSeen, -1.0), "last activity"},
      {"a capture a second ahead", with(kCaptured, kNow + 1.0), nullptr},
      {"a capture in the future", with(kCaptured, kNow + 2.0), "not a time before now"},
      {"a capture of NaN", with(kCaptured, std::nan("")), "not a time before now"},
      {"numbering at 0", with(8 + 2 + 2 + 4, uint32_t{0}), "numbering is at 0"},
      {"a cookie epoch of its time", with(kEpoch, uint64_t{41}), nullptr},
      {"a cookie epoch ahead", with(kEpoch, uint64_t{42}), "a cookie key of epoch 42"},
      {"a cookie epoch of 2^64-1", with(kEpoch, ~uint64_t{0}), "a cookie key of epoch"},
      {"packet number 0", with(m1 + kSendPn, uint64_t{0}), "packet numbers out of range"},
      {"packet number 2^62", with(m1 + kSendPn, uint64_t{1} << 62), nullptr},
      {"packet number past 2^62", with(m1 + kSendPn, (uint64_t{1} << 62) + 1),
       "packet numbers out of range"},
      {"connection id 0", with(m1 + 74 + 1 + 16, uint64_t{0}), "connection id 0"},
  };
  for (const Case& c : cases) {
    Snapshot out;
    std::string why;
    bool ok = SnapshotDecode(c.bytes.data(), c.bytes.size(), kNow, out, why);
    if (c.says == nullptr) {
      EXPECT_TRUE(ok) << c.what << ": " << why;
      continue;
    }
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
  }
}

// Two players with poses in flight; at most `lost` of `sent` may go missing.
struct Players {
  Client a, b;
  uint32_t ida = 0, idb = 0;
  int sent = 0, got_b = 0, got_a = 0;
  bool Join(uint16_t port, const std::vector<uint8_t>& ta = {}, const std::vector<uint8_t>& tb = {}) {
    std::string error, relay = "127.0.0.1:" + std::to_string(port);
    if (!a.Open(relay, error) || !b.Open(relay, error)) return false;
    a.SetToken(ta);
    b.SetToken(tb);
    auto ha = a.Join("TAKE", "a", 2000);
    auto hb = b.Join("TAKE", "b", 2000);
    if (!ha || !hb || ha->refused() || hb->refused()) return false;
    ida = ha->session_id;
    idb = hb->session_id;
    return true;
  }
  // One frame at 60 Hz: each sends a pose, each reads what came.
  void Frame() {
    uint8_t pose[32] = {};
    a.SendPose(pose, sizeof pose);
    b.SendPose(pose, sizeof pose);
    ++sent;
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
    Drain();
  }
  void Drain() {
    for (Message m = b.Receive(0); m.kind != Message::kTimeout; m = b.Receive(0)) {
      got_b += m.kind == Message::kPose && m.pose.sender == ida;
    }
    for (Message m = a.Receive(0); m.kind != Message::kTimeout; m = a.Receive(0)) {
      got_a += m.kind == Message::kPose && m.pose.sender == idb;
    }
  }
};

// In one process: the engine pauses, its state goes through the snapshot
// and its socket to a second engine, which serves the same players.
TEST(TakeOver, TheEngineHandsOverItsSocketAndTable) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verifying" : "open");
    Tarnwick old_relay(0);
    old_relay.SetVerifySenders(verify);
    ASSERT_TRUE(old_relay.Start());
    Players p;
    ASSERT_TRUE(p.Join(old_relay.BoundPort()));
    old_relay.PauseForHandOver();
    std::vector<uint8_t> bytes = SnapshotEncode(old_relay.Capture());
    for (int i = 0; i < 5; ++i) p.Frame();  // sent while nobody reads: they wait in the socket
    Snapshot state;
    std::string why;
    ASSERT_TRUE(SnapshotDecode(bytes.data(), bytes.size(), GhostMonotonicSeconds(), state, why)) << why;
    Tarnwick next(0);
    next.SetVerifySenders(verify);
    ASSERT_TRUE(next.Adopt(UniqueFd(::dup(old_relay.socket_fd())), state, why)) << why;
    ASSERT_TRUE(next.Start());
    old_relay.Stop();
    EXPECT_EQ(next.ClientCount(), 2u);
    for (int i = 0; i < 5; ++i) p.Frame();
    EXPECT_TRUE(Eventually([&] {
      p.Drain();
      return p.got_b == 10 && p.got_a == 10;
    })) << p.got_b << " and " << p.got_a << " of 10";
    auto again = p.a.Ping("TAKE", "a", 2000);  // the proof still counts
    ASSERT_TRUE(again);
    EXPECT_EQ(again->session_id, p.ida);
    ASSERT_EQ(again->roster.size(), 1u);
    EXPECT_EQ(again->roster[0].session_id, p.idb);
    EXPECT_EQ(next.metrics().admissions.Get(), 0u) << "nobody was admitted afresh";
    next.Stop();
  }
}

// A large table (the table's storage moves as it fills) in an order of
// activity unlike its table order: expiry afterwards takes exactly the
// silent ones, oldest first, as the old relay would have.
TEST(TakeOver, AnAdoptedTableExpiresByLastActivity) {
  Snapshot s;
  s.next_session = 500;
  for (uint32_t i = 0; i < 300; ++i) {
    char ip[32];
    std::snprintf(ip, sizeof ip, "127.0.%u.%u", i / 200, i % 200 + 1);
    // Seen between 100 and 109.97 s, scattered over the table.
    double seen = 100.0 + static_cast<double>((i * 37) % 300) / 30.0;
    s.members.push_back(Member(ip, 6000, i + 1, i % 3 == 0 ? "AB12" : "CD34", "p", seen));
  }
  Tarnwick relay(0);
  relay.SetMaxClients(300);
  std::string why;
  ASSERT_TRUE(relay.Adopt(BoundUdp(), s, why)) << why;
  EXPECT_EQ(relay.ClientCount(), 300u);
  EXPECT_EQ(relay.RoomCodes(10), (std::vector<std::string>{"AB12", "CD34"}));
  // At 113 s, those silent for more than 8 s (seen before 105 s) are gone.
  size_t stale = 0;
  for (const SnapshotMember& m : s.members) stale += m.last_seen < 105.0;
  relay.OnIdle(113.0);
  EXPECT_EQ(relay.ClientCount(), 300u - stale);
  relay.OnIdle(118.0);
  EXPECT_EQ(relay.ClientCount(), 0u);
}

// A smaller --max-clients keeps as many as fit, the most recently active,
// and says how many it dropped: exactly the cap keeps everyone, one over it
// drops the one silent longest.
TEST(TakeOver, ASmallerCapKeepsTheMostRecentlyActive) {
  Snapshot s;
  s.captured_at = 200;
  for (uint32_t i = 0; i < 5; ++i) {
    char ip[32];
    std::snprintf(ip, sizeof ip, "127.0.1.%u", i + 1);
    // Seen at 105, 101, 104, 102, 103: the second is the oldest.
    double seen[] = {105, 101, 104, 102, 103};
    s.members.push_back(Member(ip, 6000, i + 1, "AB12", "p", seen[i]));
  }
  for (uint32_t cap : {5u, 4u, 2u}) {
    Tarnwick relay(0);
    relay.SetMaxClients(cap);
    std::string why;
    size_t dropped = 99;
    ASSERT_TRUE(relay.Adopt(BoundUdp(), s, why, &dropped)) << why;
    EXPECT_EQ(dropped, 5u - cap) << cap;
    EXPECT_EQ(relay.ClientCount(), cap);
    // Whoever was kept expires in the order of its activity: at 110.5 s
    // (8 s after 102.5) only those seen at 103 or later remain.
    relay.OnIdle(110.5);
    EXPECT_EQ(relay.ClientCount(), std::min<size_t>(cap, 3)) << cap;
  }
}

// Only a UDP socket of either family, bound to the port and address this
// relay was told to serve.
TEST(TakeOver, AdoptsOnlyAUdpSocketOnItsOwnPort) {
  struct Case {
    const char* what;
    UniqueFd sock;
    uint16_t port;
    const char* bind;
    const char* says;
  };
  UniqueFd on_port = BoundUdp();
  uint16_t port = LocalPort(on_port.get());
  std::vector<Case> cases;
  cases.push_back({"a stream socket", UniqueFd(::socket(AF_INET, SOCK_STREAM, 0)), 0, "",
                   "not a UDP socket"});
  cases.push_back({"a Unix datagram socket", UniqueFd(::socket(AF_UNIX, SOCK_DGRAM, 0)), 0, "",
                   "not an IPv4 or IPv6 socket"});
  cases.push_back({"an unbound UDP socket", UniqueFd(::socket(AF_INET6, SOCK_DGRAM, 0)), 0, "",
                   "not bound"});
  cases.push_back({"another port", BoundUdp(), static_cast<uint16_t>(port == 65535 ? 1 : port + 1),
                   "", "bound to port"});
  cases.push_back({"another address", UniqueFd(::dup(on_port.get())), port, "127.0.0.2",
                   "not bound to --bind 127.0.0.2"});
  cases.push_back({"its own port", std::move(on_port), port, "", nullptr});
  for (Case& c : cases) {
    Tarnwick relay(c.port);
    if (*c.bind != 0) relay.SetBindAddress(c.bind);
    std::string why;
    bool ok = relay.Adopt(std::move(c.sock), Snapshot{}, why);
    EXPECT_EQ(ok, c.says == nullptr) << c.what << ": " << why;
    if (c.says != nullptr) {
      EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
    }
  }
}

std::string TempDir() {
  char dir[] = "/tmp/tarnwick-takeover-XXXXXX";
  return ::mkdtemp(dir) != nullptr ? dir : "";
}

std::vector<std::string> RelayArgs(uint16_t port, const std::string& control,
                                   std::vector<std::string> more) {
  std::vector<std::string> a = {TARNWICK_BIN, "--port", std::to_string(port),
                                "--control-socket", control, "--status-interval", "0"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The real program: a second process takes over while two players send
// poses at 60 Hz, open, verifying, and with join tokens; the first exits 0.
TEST(TakeOver, ANewProcessTakesOverWhilePlayersPlay) {
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  TokenKey key{};
  key[0] = 7;
  {
    std::ofstream keys(dir + "/keys");
    keys << "1 07";
    for (int i = 1; i < 32; ++i) keys << "00";
    keys << "\n";
  }
  ::chmod((dir + "/keys").c_str(), 0600);
  auto token = [&](uint64_t player) {
    JoinToken t;
    EXPECT_TRUE(TokenMint(key, 1, static_cast<uint32_t>(std::time(nullptr) + 600), "", player, t));
    auto* b = reinterpret_cast<const uint8_t*>(&t);
    return std::vector<uint8_t>(b, b + sizeof t);
  };
  struct Mode {
    const char* name;
    std::vector<std::string> args;
    bool tokens;
  };
  std::vector<Mode> modes = {{"open", {}, false},
                             {"verifying", {"--verify-senders"}, false},
                             {"tokens", {"--verify-senders", "--join-keys", dir + "/keys"}, true}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    uint16_t port = FreeUdpPort();
    std::string control = dir + "/control";
    ChildProcess old_relay(RelayArgs(port, control, mode.args));
    ASSERT_TRUE(old_relay.WaitForOutput("listening on UDP", 5)) << old_relay.err();
    Players p;
    ASSERT_TRUE(mode.tokens ? p.Join(port, token(11), token(12)) : p.Join(port));
    for (int i = 0; i < 30; ++i) p.Frame();
    ChildProcess next(RelayArgs(port, control, [&] {
      auto a = mode.args;
      a.push_back("--take-over");
      return a;
    }()));
    for (int i = 0; i < 90; ++i) p.Frame();  // 1.5 s of play across the take-over
    std::string line = "taken over from pid " + std::to_string(old_relay.pid()) +
                       ": 2 clients in 1 room";
    EXPECT_TRUE(next.WaitForOutput(line, 5)) << next.out() << next.err();
    EXPECT_EQ(old_relay.WaitExit(5), 0);
    EXPECT_NE(old_relay.out().find("handed over to pid " + std::to_string(next.pid())),
              std::string::npos) << old_relay.out();
    EXPECT_TRUE(Eventually([&] {
      p.Drain();
      return p.got_b >= p.sent - 3 && p.got_a >= p.sent - 3;
    })) << p.got_b << " and " << p.got_a << " of " << p.sent;
    auto again = p.a.Ping("TAKE", "a", 2000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->session_id, p.ida) << "the same id, on the new process";
    ASSERT_EQ(again->roster.size(), 1u);
    EXPECT_EQ(again->roster[0].session_id, p.idb);
    // The next take-over goes through the new process's own control socket.
    ChildProcess third(RelayArgs(port, control, [&] {
      auto a = mode.args;
      a.push_back("--take-over");
      return a;
    }()));
    EXPECT_TRUE(third.WaitForOutput("taken over from pid " + std::to_string(next.pid()), 5))
        << third.err();
    EXPECT_EQ(next.WaitExit(5), 0);
    third.Signal(SIGTERM);
    EXPECT_EQ(third.WaitExit(5), 0);
  }
}

// A take-over refused by the new process (its cap is smaller than the
// table) or abandoned halfway (it took the state and vanished): the old
// process serves on with every player, and says why.
TEST(TakeOver, ARefusedOrFailedTakeOverLeavesTheOldRelayServing) {
  std::string dir = TempDir();
  uint16_t port = FreeUdpPort();
  std::string control = dir + "/control";
  ChildProcess old_relay(RelayArgs(port, control, {"--verify-senders"}));
  ASSERT_TRUE(old_relay.WaitForOutput("listening on UDP", 5));
  Players p;
  ASSERT_TRUE(p.Join(port));

  ChildProcess second(RelayArgs(FreeUdpPort(), control, {}));  // without --take-over
  EXPECT_EQ(second.WaitExit(5), 1);
  EXPECT_NE(second.err().find("a relay already serves " + control), std::string::npos)
      << second.err();

  // Another port: the old socket is not the one it was told to serve.
  uint16_t other = FreeUdpPort();
  ChildProcess moved(RelayArgs(other, control, {"--verify-senders", "--take-over"}));
  EXPECT_EQ(moved.WaitExit(10), 1);
  std::string says = "the socket handed over is bound to port " + std::to_string(port) + ", not " +
                     std::to_string(other);
  EXPECT_NE(moved.err().find("take-over refused: " + says), std::string::npos) << moved.err();
  EXPECT_TRUE(old_relay.WaitForError("failed (" + says, 5)) << old_relay.err();

  {
    korvid::tarnwick_service::TakeOver t;
    std::string why;
    ASSERT_TRUE(korvid::tarnwick_service::RequestTakeOver(control, t, why)) << why;
    EXPECT_GT(t.state.size(), 0u);
  }  // gone without an answer, as a crash would
  EXPECT_TRUE(old_relay.WaitForError("failed (no answer", 5)) << old_relay.err();

  int before = p.got_b;
  for (int i = 0; i < 10; ++i) p.Frame();
  EXPECT_TRUE(Eventually([&] {
    p.Drain();
    return p.got_b - before == 10;
  })) << "the old relay serves on";
  auto again = p.a.Ping("TAKE", "a", 2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, p.ida);
  old_relay.Signal(SIGTERM);
  EXPECT_EQ(old_relay.WaitExit(5), 0);
}

// Only the relay's user or root: a socket whose mode was loosened still
// turns another user away, by the peer's credentials.
TEST(TakeOver, AnotherUserIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string dir = TempDir();
  ::chmod(dir.c_str(), 0755);
  uint16_t port = FreeUdpPort();
  std::string control = dir + "/control";
  ChildProcess old_relay(RelayArgs(port, control, {}));
  ASSERT_TRUE(old_relay.WaitForOutput("listening on UDP", 5));
  struct stat st {};
  ASSERT_EQ(::stat(control.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(control.c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    korvid::tarnwick_service::TakeOver t;
    std::string why;
    bool taken = korvid::tarnwick_service::RequestTakeOver(control, t, why);
    if (!taken && why.find("only the relay's own user or root") != std::string::npos) _exit(0);
    std::fprintf(stderr, "as another user: %s\n", taken ? "taken" : why.c_str());
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  old_relay.Signal(SIGTERM);
  EXPECT_EQ(old_relay.WaitExit(5), 0);
  EXPECT_EQ(old_relay.out().find("handed over"), std::string::npos);
}

// And the other way: a process of another user at the control socket,
// offering a socket and a table as a relay would, is not taken over from.
TEST(TakeOver, AnotherUsersProcessIsNotTakenOverFrom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string dir = TempDir();
  ::chmod(dir.c_str(), 0777);
  std::string control = dir + "/control";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t fake = ::fork();
  if (fake == 0) {  // a fake old relay, as nobody
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", control.c_str());
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0) _exit(4);
    (void)!::write(ready[1], "x", 1);
    int c = ::accept(l, nullptr, nullptr);
    char line[64];
    (void)!::recv(c, line, sizeof line, 0);
    UniqueFd udp = BoundUdp();
    std::string header = "STATE 1 " + std::to_string(::getpid()) + " 0\n";
    iovec iov{header.data(), header.size()};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    int passed = udp.get();
    std::memcpy(CMSG_DATA(cm), &passed, sizeof passed);
    (void)!::sendmsg(c, &msg, MSG_NOSIGNAL);
    (void)!::recv(c, line, sizeof line, 0);  // until the other end goes
    _exit(0);
  }
  ::close(ready[1]);
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1) << "the fake relay could not listen";
  ::close(ready[0]);
  korvid::tarnwick_service::TakeOver t;
  std::string why;
  EXPECT_FALSE(korvid::tarnwick_service::RequestTakeOver(control, t, why));
  EXPECT_NE(why.find("neither this user nor root"), std::string::npos) << why;
  EXPECT_FALSE(t.socket.valid()) << "no descriptor taken from it";
  int status = 0;
  ::kill(fake, SIGKILL);
  ::waitpid(fake, &status, 0);
}

// A stand-in for systemd's notify socket: what the relay says, and the
// descriptors it stores, by name.
class FakeSystemd {
 public:
  explicit FakeSystemd(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeSystemd() {
    StopPump();
    ::close(fd_);
    for (auto& [name, fd] : stored) ::close(fd);
  }
  // Reads what came: "FDSTORE=1" messages keep their descriptor under FDNAME,
  // "FDSTOREREMOVE=1" drops the one of that name.
  void Read() {
    for (;;) {
      char text[1024];
      iovec iov{text, sizeof text - 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
      if (n < 0) return;
      text[n] = 0;
      said += std::string(text) + "\n";
      std::string body(text);
      size_t at = body.find("FDNAME=");
      if (body.find("FDSTOREREMOVE=1") != std::string::npos && at != std::string::npos) {
        std::string name = body.substr(at + 7, body.find('\n', at) - at - 7);
        auto it = stored.find(name);
        if (it != stored.end()) {
          ::close(it->second);
          stored.erase(it);
        }
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        std::string name = at == std::string::npos ? "" : body.substr(at + 7, body.find('\n', at) - at - 7);
        if (body.find("FDSTORE=1") != std::string::npos && !stored.count(name)) {
          stored[name] = fd;
        } else {
          ::close(fd);
        }
      }
    }
  }
  // Reads in the background meanwhile, as systemd does: a relay's notify
  // socket takes only a few datagrams unread (net.unix.max_dgram_qlen)
  // before its sends block.
  void StartPump() {
    pumping_ = true;
    pump_ = std::thread([this] {
      while (pumping_) Read();
    });
  }
  void StopPump() {
    pumping_ = false;
    if (pump_.joinable()) pump_.join();
  }
  std::string said;
  std::map<std::string, int> stored;

 private:
  std::atomic<bool> pumping_{false};
  std::thread pump_;
  std::string path_;
  int fd_ = -1;
};

// Runs in a child before exec: the descriptors at 3, 4... named as systemd
// names what its store hands back (LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID).
void PassAsSystemdDoes(const std::vector<std::pair<std::string, int>>& fds) {
  std::string names;
  std::vector<int> copies;
  for (const auto& [name, fd] : fds) {
    copies.push_back(::fcntl(fd, F_DUPFD, 100));
    names += (names.empty() ? "" : ":") + name;
  }
  for (size_t i = 0; i < copies.size(); ++i) ::dup2(copies[i], 3 + static_cast<int>(i));
  ::setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
  ::setenv("LISTEN_FDNAMES", names.c_str(), 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
}

// systemctl restart: SIGUSR2 (the unit's RestartKillSignal) puts the socket
// and the state in the descriptor store and ends the process at once,
// without a drain; the next process, handed them as systemd hands them
// (LISTEN_FDS, named), serves the same players; it then empties the store.
TEST(Restart, ThroughSystemdsDescriptorStoreWithoutADrain) {
  std::string dir = TempDir();
  FakeSystemd systemd(dir + "/notify");
  uint16_t port = FreeUdpPort();
  auto with_notify = [&] { ::setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1); };
  std::vector<std::string> args = {TARNWICK_BIN, "--port", std::to_string(port),
                                   "--verify-senders", "--drain-seconds", "20",
                                   "--status-interval", "0"};
  ChildProcess old_relay(args, ChildProcess::Stream::kRead, ChildProcess::Stream::kRead,
                         with_notify);
  ASSERT_TRUE(old_relay.WaitForOutput("listening on UDP", 5));
  Players p;
  ASSERT_TRUE(p.Join(port));
  for (int i = 0; i < 10; ++i) p.Frame();
  auto start = std::chrono::steady_clock::now();
  old_relay.Signal(SIGUSR2);
  EXPECT_EQ(old_relay.WaitExit(5), 3) << "restarting: the unit starts it again on 3";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no drain";
  EXPECT_NE(old_relay.out().find("restarting: 2 client(s) kept in systemd's descriptor store"),
            std::string::npos) << old_relay.out() << old_relay.err();
  systemd.Read();
  ASSERT_EQ(systemd.stored.count("udp"), 1u) << systemd.said;
  ASSERT_EQ(systemd.stored.count("state"), 1u) << systemd.said;
  for (int i = 0; i < 5; ++i) p.Frame();  // into the socket while no process runs
  auto hand_back = [&] {
    PassAsSystemdDoes({{"udp", systemd.stored["udp"]}, {"state", systemd.stored["state"]}});
    with_notify();
  };
  ChildProcess next(args, ChildProcess::Stream::kRead, ChildProcess::Stream::kRead, hand_back);
  EXPECT_TRUE(next.WaitForOutput("restarted from systemd's descriptor store: 2 clients in 1 room", 5))
      << next.out() << next.err();
  for (int i = 0; i < 5; ++i) p.Frame();
  EXPECT_TRUE(Eventually([&] {
    p.Drain();
    return p.got_b == 20 && p.got_a == 20;
  })) << p.got_b << " and " << p.got_a << " of 20";
  auto again = p.a.Ping("TAKE", "a", 2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, p.ida);
  systemd.Read();
  EXPECT_NE(systemd.said.find("FDSTOREREMOVE=1\nFDNAME=udp"), std::string::npos) << systemd.said;
  // A plain stop still drains.
  next.Signal(SIGTERM);
  EXPECT_TRUE(next.WaitForOutput("draining 2 client(s)", 5)) << next.out();
  next.Signal(SIGTERM);
  EXPECT_EQ(next.WaitExit(5), 0);
}

// A crash (SIGKILL: no hand-over at all) under a service manager: the
// socket and a checkpoint of the state, stored each second, are what the
// next process gets back; it serves the same players, and says how old
// the state was.
TEST(Restart, ACrashComesBackFromTheLastCheckpoint) {
  std::string dir = TempDir();
  FakeSystemd systemd(dir + "/notify");
  uint16_t port = FreeUdpPort();
  auto with_notify = [&] { ::setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1); };
  std::vector<std::string> args = {TARNWICK_BIN, "--port", std::to_string(port),
                                   "--verify-senders", "--status-interval", "0"};
  ChildProcess old_relay(args, ChildProcess::Stream::kRead, ChildProcess::Stream::kRead,
                         with_notify);
  ASSERT_TRUE(old_relay.WaitForOutput("listening on UDP", 5));
  Players p;
  ASSERT_TRUE(p.Join(port));
  for (int i = 0; i < 90; ++i) p.Frame();  // a second and a half: a checkpoint with both
  systemd.Read();
  ASSERT_EQ(systemd.stored.count("udp"), 1u) << systemd.said;
  ASSERT_EQ(systemd.stored.count("checkpoint"), 1u) << systemd.said;
  old_relay.Signal(SIGKILL);
  old_relay.WaitExit(5);
  for (int i = 0; i < 5; ++i) p.Frame();  // into the socket while no process runs
  auto hand_back = [&] {
    PassAsSystemdDoes(
        {{"udp", systemd.stored["udp"]}, {"checkpoint", systemd.stored["checkpoint"]}});
    with_notify();
  };
  ChildProcess next(args, ChildProcess::Stream::kRead, ChildProcess::Stream::kRead, hand_back);
  EXPECT_TRUE(next.WaitForOutput("recovered from the last checkpoint (", 5)) << next.out() << next.err();
  EXPECT_NE(next.out().find("the process before ended without a hand-over): 2 clients in 1 room"),
            std::string::npos) << next.out();
  int before_a = p.got_a, before_b = p.got_b;
  for (int i = 0; i < 10; ++i) p.Frame();
  EXPECT_TRUE(Eventually([&] {
    p.Drain();
    return p.got_b >= before_b + 10 && p.got_a >= before_a + 10;
  })) << p.got_b - before_b << " and " << p.got_a - before_a << " of 10 after it";
  auto again = p.a.Ping("TAKE", "a", 2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, p.ida) << "the same session";
  next.Signal(SIGTERM);
  EXPECT_EQ(next.WaitExit(5), 0);
}

// systemd's watchdog (WATCHDOG_USEC) is fed at half its interval while the
// packet loop turns (what /healthz says: HealthFollowsTheLoopHeartbeat).
TEST(Restart, TheWatchdogIsFedWhileThePacketLoopTurns) {
  std::string dir = TempDir();
  FakeSystemd systemd(dir + "/notify");
  uint16_t port = FreeUdpPort();
  ChildProcess relay({TARNWICK_BIN, "--port", std::to_string(port), "--status-interval", "0"},
                     ChildProcess::Stream::kRead, ChildProcess::Stream::kRead, [&] {
                       ::setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
                       ::setenv("WATCHDOG_USEC", "400000", 1);
                     });
  ASSERT_TRUE(relay.WaitForOutput("listening on UDP", 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  systemd.Read();
  size_t fed = 0;
  for (size_t at = 0; (at = systemd.said.find("WATCHDOG=1", at)) != std::string::npos; ++at) ++fed;
  EXPECT_GE(fed, 3u) << "fed every 0.2 s: " << systemd.said;
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.WaitExit(5), 0);
}

// Without a service manager SIGUSR2 changes nothing.
TEST(Restart, SigusrTwoWithoutAServiceManagerIsIgnored) {
  uint16_t port = FreeUdpPort();
  ChildProcess relay({TARNWICK_BIN, "--port", std::to_string(port), "--status-interval", "0"});
  ASSERT_TRUE(relay.WaitForOutput("listening on UDP", 5));
  relay.Signal(SIGUSR2);
  EXPECT_TRUE(relay.WaitForOutput("SIGUSR2 ignored", 5));
  Players p;
  EXPECT_TRUE(p.Join(port)) << "still serving";
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.WaitExit(5), 0);
}


// What a relay's control socket answers first to `request` (bytes as sent).
std::string ControlAnswer(const std::string& path, const std::string& request) {
  UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
  timeval tv{5, 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::send(c.get(), request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(c.get(), SHUT_WR);
  std::string line;
  char ch;
  while (::recv(c.get(), &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

// The unit's reload: the relay becomes the new command line in the same
// process (its options read afresh), and the players play on with their
// ids; the store's copy for a failed start is taken out again.
TEST(Reload, TheRelayBecomesTheNewCommandInPlace) {
  std::string dir = TempDir();
  FakeSystemd systemd(dir + "/notify");
  auto with_notify = [&] { ::setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1); };
  uint16_t port = FreeUdpPort();
  std::string control = dir + "/control";
  ChildProcess relay(RelayArgs(port, control, {"--verify-senders"}), ChildProcess::Stream::kRead,
                     ChildProcess::Stream::kRead, with_notify);
  systemd.StartPump();
  ASSERT_TRUE(relay.WaitForOutput("listening on UDP", 5));
  Players p;
  ASSERT_TRUE(p.Join(port));
  for (int i = 0; i < 20; ++i) p.Frame();
  ChildProcess reload(RelayArgs(port, control, {"--verify-senders", "--max-clients", "32",
                                                "--reexec"}));
  for (int i = 0; i < 60; ++i) p.Frame();
  EXPECT_EQ(reload.WaitExit(10), 0) << reload.err();
  EXPECT_TRUE(relay.WaitForOutput("reloaded in place: 2 clients in 1 room", 5)) << relay.out();
  EXPECT_TRUE(relay.WaitForOutput("(max clients 32)", 5)) << "the new options";
  EXPECT_TRUE(Eventually([&] {
    p.Drain();
    return p.got_b >= p.sent - 3 && p.got_a >= p.sent - 3;
  })) << p.got_b << " and " << p.got_a << " of " << p.sent;
  auto again = p.a.Ping("TAKE", "a", 2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, p.ida);
  systemd.StopPump();
  systemd.Read();
  EXPECT_EQ(systemd.stored.count("state"), 0u) << systemd.said;
  EXPECT_NE(systemd.said.find("FDSTORE=1\nFDNAME=state"), std::string::npos) << systemd.said;
  relay.Signal(SIGQUIT);
  EXPECT_EQ(relay.WaitExit(5), 0) << "the same process, still the test's child";
}

// What a control socket refuses, and a reload whose binary cannot run:
// the relay serves on with its players, and no restart's state is left in
// the store for a crash to come back from instead of the checkpoints.
TEST(Reload, RefusalsAndAFailedExecLeaveTheRelayServing) {
  std::string dir = TempDir();
  FakeSystemd systemd(dir + "/notify");
  auto with_notify = [&] { ::setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1); };
  uint16_t port = FreeUdpPort();
  std::string control = dir + "/control";
  ChildProcess relay(RelayArgs(port, control, {}), ChildProcess::Stream::kRead,
                     ChildProcess::Stream::kRead, with_notify);
  systemd.StartPump();
  ASSERT_TRUE(relay.WaitForOutput("listening on UDP", 5));
  Players p;
  ASSERT_TRUE(p.Join(port));
  auto words = [](std::vector<std::string> w) {
    std::string blob;
    for (const auto& s : w) blob.append(s).push_back('\0');
    return "RE-EXEC 1 1 " + std::to_string(blob.size()) + "\n" + blob;
  };
  struct Case {
    const char* name;
    std::string request;
    const char* answer;
  };
  std::string relative = words({"tarnwick", "--port", "1"});
  std::string no_nul = "RE-EXEC 1 1 8\ntarnwick";
  std::vector<Case> cases = {
      {"another version", "RE-EXEC 2 1 4\n/x\0\0", "REFUSED expected 'RE-EXEC 1 PID BYTES'"},
      {"no words", "RE-EXEC 1 1 0\n", "REFUSED expected 'RE-EXEC 1 PID BYTES'"},
      {"too long", "RE-EXEC 1 1 65537\n", "REFUSED expected 'RE-EXEC 1 PID BYTES'"},
      {"no last NUL", no_nul, "REFUSED the command line's last word has no NUL"},
      {"a relative binary", relative, "REFUSED the binary must be an absolute path"},
      {"a hold nobody rang for", "TAKE-OVER 1 1 hold\n",
       "REFUSED no restart is under way: nothing to hold"},
      {"a binary that is not there", words({"/nonexistent/tarnwick", "--port", "1"}),
       "REFUSED cannot execute /nonexistent/tarnwick: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ControlAnswer(control, c.request).rfind(c.answer, 0), 0u)
        << ControlAnswer(control, c.request);
  }
  EXPECT_TRUE(relay.WaitForError("the reload failed (cannot execute", 5)) << relay.err();
  systemd.StopPump();
  systemd.Read();
  EXPECT_EQ(systemd.stored.count("state"), 0u) << "taken out again: " << systemd.said;
  EXPECT_EQ(systemd.stored.count("udp"), 1u) << "the socket stays, for the checkpoints";
  int before = p.got_b;
  for (int i = 0; i < 10; ++i) p.Frame();
  EXPECT_TRUE(Eventually([&] {
    p.Drain();
    return p.got_b >= before + 8;
  })) << "serving on: " << p.got_b - before;
  relay.Signal(SIGQUIT);
  EXPECT_EQ(relay.WaitExit(5), 0);
}

// systemctl restart with a hold: on SIGUSR2 the relay rings the bell (here
// the test answers it, as the socket unit does, by starting the hold), the
// hold takes the players, the relay leaves the store marked held and exits
// 3, and the next process takes them back from the hold. And if the hold
// is gone by then, the next process serves from the state the hold began
// from, and says so.
TEST(Restart, ThroughAHoldWhileTheNextProcessStarts) {
  for (bool hold_survives : {true, false}) {
    SCOPED_TRACE(hold_survives ? "the hold hands back" : "the hold is gone");
    std::string dir = TempDir();
    FakeSystemd systemd(dir + "/notify");
    auto with_notify = [&] { ::setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1); };
    uint16_t port = FreeUdpPort();
    std::string control = dir + "/control", bell = dir + "/bell";
    UniqueFd bell_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", bell.c_str());
    ASSERT_EQ(::bind(bell_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(bell_fd.get(), 4), 0);
    ChildProcess relay(RelayArgs(port, control, {"--verify-senders", "--restart-hold", bell}),
                       ChildProcess::Stream::kRead, ChildProcess::Stream::kRead, with_notify);
    systemd.StartPump();
    ASSERT_TRUE(relay.WaitForOutput("listening on UDP", 5));
    Players p;
    ASSERT_TRUE(p.Join(port));
    for (int i = 0; i < 10; ++i) p.Frame();
    relay.Signal(SIGUSR2);
    pollfd rung{bell_fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&rung, 1, 3000), 1) << "the bell was not rung";
    UniqueFd(::accept4(bell_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto hold = std::make_unique<ChildProcess>(
        RelayArgs(port, control, {"--verify-senders", "--hold"}));
    for (int i = 0; i < 20; ++i) p.Frame();  // served by the old relay, then the hold
    EXPECT_EQ(relay.WaitExit(5), 3) << relay.err();
    EXPECT_NE(relay.out().find("restarting: 2 client(s) served by the hold (pid " +
                               std::to_string(hold->pid()) + ")"),
              std::string::npos) << relay.out() << relay.err();
    systemd.StopPump();
    systemd.Read();
    ASSERT_EQ(systemd.stored.count("held"), 1u) << systemd.said;
    for (int i = 0; i < 20; ++i) p.Frame();  // the hold alone
    if (!hold_survives) {
      hold->Signal(SIGKILL);
      hold->WaitExit(5);
    }
    auto hand_back = [&] {
      PassAsSystemdDoes({{"udp", systemd.stored["udp"]},
                         {"state", systemd.stored["state"]},
                         {"held", systemd.stored["held"]}});
      with_notify();
    };
    ChildProcess next(RelayArgs(port, control, {"--verify-senders", "--restart-hold", bell}),
                      ChildProcess::Stream::kRead, ChildProcess::Stream::kRead, hand_back);
    systemd.StartPump();
    if (hold_survives) {
      EXPECT_TRUE(next.WaitForOutput("restarted, the players back from the hold (pid " +
                                         std::to_string(hold->pid()) + "): 2 clients in 1 room",
                                     5))
          << next.out() << next.err();
      EXPECT_EQ(hold->WaitExit(5), 0);
    } else {
      EXPECT_TRUE(next.WaitForOutput("recovered from the state the hold began from", 5))
          << next.out() << next.err();
      EXPECT_TRUE(next.WaitForError("the hold did not hand the players back", 5));
    }
    int before = p.got_b;
    for (int i = 0; i < 10; ++i) p.Frame();
    EXPECT_TRUE(Eventually([&] {
      p.Drain();
      return p.got_b >= before + 8;
    }));
    auto again = p.a.Ping("TAKE", "a", 2000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->session_id, p.ida);
    if (hold_survives) {
      EXPECT_GE(p.got_b, p.sent - 3) << "nothing lost across both hand-overs";
    }
    next.Signal(SIGQUIT);
    EXPECT_EQ(next.WaitExit(5), 0);
  }
}

}  // namespace
}  // namespace korvid::native_ghost::testing
