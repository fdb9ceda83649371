// SPDX-License-Identifier: MIT
// Sealed sessions end to end, a relay on loopback and the client core: the
// handshake on every kind of relay, the relay's key held to, datagrams
// forged, altered and replayed, a session that moves to a new address, one
// taken back, a relay that no longer knows the session, and a hand-over.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "eventually.h"
#include "korvid_native_ghost_clock.h"
#include "korvid_native_ghost_seal.h"
#include "korvid_native_ghost_snapshot.h"
#include "korvid_native_ghost_token.h"
#include "korvid_native_tarnwick.h"
#include "process.h"
#include "tarnwick_client.hpp"
#include "udp_proxy.h"

namespace korvid::native_ghost::testing {
namespace {

using korvid::ghost_client::Client;
using korvid::ghost_client::Message;

std::string Relay(const Tarnwick& r) { return "127.0.0.1:" + std::to_string(r.BoundPort()); }

// A sealed client of the core, joined to `room`.
struct Player {
  Client c;
  uint32_t id = 0;
  bool Open(const Tarnwick& relay, const uint8_t* pin = nullptr) {
    std::string error;
    c.SetSealed(true);
    if (!c.Open(Relay(relay), error)) return false;
    if (pin != nullptr) c.PinRelayKey(pin);
    return true;
  }
  bool Join(const std::string& room, const std::string& name) {
    auto h = c.Join(room, name, 2000);
    if (!h || h->refused()) return false;
    id = h->session_id;
    return true;
  }
  // Poses from `sender` that arrive within the time: how many.
  int Poses(uint32_t sender, int want, double seconds = 2.0) {
    int got = 0;
    Eventually([&] {
      for (Message m = c.Receive(0); m.kind != Message::kTimeout; m = c.Receive(0)) {
        got += m.kind == Message::kPose && m.pose.sender == sender;
      }
      return got >= want;
    }, seconds);
    return got;
  }
};

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The handshake opens a session on an open relay, a verifying one and one
// that takes sealed sessions only, with the relay's key trusted at first
// sight or held to; poses cross sealed both ways.
TEST(Sealed, TheHandshakeOpensASessionOnEveryRelay) {
  struct Case {
    const char* what;
    bool verify, sealed_only, pin;
  };
  const Case cases[] = {
      {"open", false, false, false},
      {"verifying", true, false, false},
      {"sealed only", true, true, false},
      {"its key held to", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tarnwick relay(0);
    relay.SetVerifySenders(c.verify);
    relay.SetSealedOnly(c.sealed_only);
    ASSERT_TRUE(relay.Start());
    std::vector<uint8_t> key = Bytes(relay.RelayPublicKey());
    Player a, b;
    ASSERT_TRUE(a.Open(relay, c.pin ? key.data() : nullptr));
    ASSERT_TRUE(b.Open(relay));
    ASSERT_TRUE(a.Join("SEAL", "alice"));
    ASSERT_TRUE(b.Join("SEAL", "bob"));
    EXPECT_TRUE(a.c.established());
    uint8_t seen[32];
    ASSERT_TRUE(b.c.RelayKey(seen));
    EXPECT_EQ(std::vector<uint8_t>(seen, seen + 32), key) << "the key first seen is the relay's";
    const uint8_t pose[20] = {9, 9, 9, 9, 1, 2, 3};
    for (int i = 0; i < 5; ++i) {
      a.c.SendPose(pose, sizeof pose);
      b.c.SendPose(pose, sizeof pose);
    }
    EXPECT_EQ(b.Poses(a.id, 5), 5);
    EXPECT_EQ(a.Poses(b.id, 5), 5);
    auto roster = a.c.Ping("SEAL", "alice", 2000);
    ASSERT_TRUE(roster);
    ASSERT_EQ(roster->roster.size(), 1u);
    EXPECT_EQ(roster->roster[0].name, "bob");
    EXPECT_EQ(relay.metrics().sealed_opened.Get(), 2u);
    relay.Stop();
  }
}

// A client held to one key refuses a relay that offers another: a man in
// the middle (here, a relay with a key of its own) gets no further.
TEST(Sealed, AClientHeldToAKeyRefusesAnyOtherRelay) {
  Tarnwick relay(0);
  ASSERT_TRUE(relay.Start());
  uint8_t other[32], other_pub[32];
  NewKeyPair(other, other_pub);
  Player a;
  ASSERT_TRUE(a.Open(relay, other_pub));
  ASSERT_TRUE(a.c.SendJoin("SEAL", "alice"));
  Message m;
  Eventually([&] {
    a.c.Receive(0, m);
    return m.kind == Message::kWrongKey;
  });
  EXPECT_EQ(m.kind, Message::kWrongKey);
  EXPECT_NE(m.problem.find(relay.RelayPublicKey()), std::string::npos) << m.problem;
  EXPECT_FALSE(a.c.established());
  EXPECT_EQ(relay.ClientCount(), 0u);
}

// Through a hop on the path: a sealed client behind it, and a second one
// beside it in the same room.
struct OnPath {
  Tarnwick relay{0};
  std::unique_ptr<UdpProxy> hop;
  Client a;  // behind the hop
  Player b;
  uint32_t ida = 0;
  bool Start(bool verify = false) {
    relay.SetVerifySenders(verify);
    if (!relay.Start()) return false;
    hop = std::make_unique<UdpProxy>(relay.BoundPort());
    std::string error;
    a.SetSealed(true);
    if (!a.Open(hop->address(), error) || !b.Open(relay)) return false;
    auto h = a.Join("SEAL", "alice", 2000);
    if (!h || h->refused() || !b.Join("SEAL", "bob")) return false;
    ida = h->session_id;
    return true;
  }
  // The sealed poses `a` has sent so far, as the path saw them.
  std::vector<std::vector<uint8_t>> SealedUp() {
    std::vector<std::vector<uint8_t>> out;
    for (auto& d : hop->up()) {
      if (d.size() > 4 && d[4] == kTypeSealed) out.push_back(d);
    }
    return out;
  }
};

// Every datagram a sealed client sent, sent again from its own address (on
// the path) and from another (off it), altered in one bit anywhere, or
// under another connection id: the relay takes none of it (the other
// member gets no pose, and the session is unchanged), and counts each.
TEST(Sealed, ForgedAlteredAndReplayedDatagramsAreDroppedByTheRelay) {
  OnPath t;
  ASSERT_TRUE(t.Start());
  const uint8_t pose[24] = {1, 2, 3, 4, 5};
  for (int i = 0; i < 3; ++i) t.a.SendPose(pose, sizeof pose);
  ASSERT_EQ(t.b.Poses(t.ida, 3), 3);
  std::vector<std::vector<uint8_t>> captured = t.SealedUp();
  ASSERT_GE(captured.size(), 3u);
  UniqueFd other(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(t.relay.BoundPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto off_path = [&](const std::vector<uint8_t>& d) {
    ::sendto(other.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  const RelayMetrics& m = t.relay.metrics();
  uint64_t replayed = m.sealed_replayed.Get(), bad = m.sealed_bad_tag.Get(),
           unknown = m.sealed_unknown.Get();
  size_t forged = 0;
  for (const auto& d : captured) {
    t.hop->ToRelay(d);  // replayed on the path
    off_path(d);        // and from elsewhere
    forged += 2;
    for (size_t i = 7; i < d.size(); ++i) {  // every byte after the header, low and high bit
      for (uint8_t bit : {0x01, 0x80}) {
        auto bent = d;
        bent[i] ^= bit;
        t.hop->ToRelay(bent);
        ++forged;
      }
    }
    auto stranger = d;
    stranger[7] ^= 0x40;  // another connection id
    off_path(stranger);
    ++forged;
  }
  ASSERT_TRUE(Eventually([&] {
    return m.sealed_replayed.Get() + m.sealed_bad_tag.Get() + m.sealed_unknown.Get() >=
           replayed + bad + unknown + forged;
  }, 5)) << "every one counted";
  EXPECT_EQ(t.b.Poses(t.ida, 1, 0.3), 0) << "none forwarded";
  EXPECT_GE(m.sealed_replayed.Get() - replayed, 2 * captured.size());
  EXPECT_EQ(m.sealed_moves.Get(), 0u) << "a replay from elsewhere moves nothing";
  // The session is as it was.
  t.a.SendPose(pose, sizeof pose);
  EXPECT_EQ(t.b.Poses(t.ida, 1), 1);
}

// The same the other way: what the relay sealed for a client, sent to it
// again or altered on the path, is not taken by the client.
TEST(Sealed, ForgedAlteredAndReplayedDatagramsAreDroppedByTheClient) {
  OnPath t;
  ASSERT_TRUE(t.Start());
  const uint8_t pose[24] = {1};
  for (int i = 0; i < 3; ++i) t.b.c.SendPose(pose, sizeof pose);
  int got = 0;
  Eventually([&] {
    for (Message m = t.a.Receive(0); m.kind != Message::kTimeout; m = t.a.Receive(0)) {
      got += m.kind == Message::kPose;
    }
    return got == 3;
  });
  ASSERT_EQ(got, 3);
  std::vector<std::vector<uint8_t>> down;
  for (auto& d : t.hop->down()) {  // the poses (not the larger Hellos and rosters)
    if (d.size() > 4 && d[4] == kTypeSealed && d.size() < 100) down.push_back(d);
  }
  ASSERT_GE(down.size(), 3u);
  int sent = 0;
  for (const auto& d : down) {
    t.hop->ToClient(d);
    ++sent;
    for (size_t i = 7; i < d.size(); i += 3) {
      auto bent = d;
      bent[i] ^= 0x80;
      t.hop->ToClient(bent);
      ++sent;
    }
  }
  int poses = 0, unexpected = 0;
  Eventually([&] {
    for (Message m = t.a.Receive(0); m.kind != Message::kTimeout; m = t.a.Receive(0)) {
      poses += m.kind == Message::kPose;
      unexpected += m.kind == Message::kUnexpected;
    }
    return unexpected == sent;
  }, 3);
  EXPECT_EQ(poses, 0);
  EXPECT_EQ(unexpected, sent);
}

// A whole session captured on the path (its handshake with the join token
// sealed inside, then its poses) and sent again from another address and
// from its own: nobody is admitted, no seat changes hands, nothing is
// forwarded, and the player keeps its session.
TEST(Sealed, AWholeSessionReplayedChangesNothing) {
  TokenKey key{};
  key[0] = 7;
  auto keys = std::make_shared<JoinKeys>();
  keys->Add(1, key);
  auto token = [&](uint64_t player) {
    JoinToken tok;
    EXPECT_TRUE(TokenMint(key, 1, static_cast<uint32_t>(::time(nullptr) + 600), "SEAL", player, tok));
    const auto* b = reinterpret_cast<const uint8_t*>(&tok);
    return std::vector<uint8_t>(b, b + sizeof tok);
  };
  OnPath t;
  t.relay.SetJoinKeys(keys);
  t.a.SetToken(token(1));
  t.b.c.SetToken(token(2));
  ASSERT_TRUE(t.Start(true));
  const uint8_t pose[24] = {9};
  for (int i = 0; i < 3; ++i) t.a.SendPose(pose, sizeof pose);
  ASSERT_EQ(t.b.Poses(t.ida, 3), 3);
  std::vector<std::vector<uint8_t>> session = t.hop->up();
  ASSERT_GE(session.size(), 5u) << "two Joins and three poses at least";
  const RelayMetrics& m = t.relay.metrics();
  uint64_t received = m.received.Get();
  UniqueFd other(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(t.relay.BoundPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int from_path = 0; from_path < 2; ++from_path) {
    for (const auto& d : session) {
      if (from_path) {
        t.hop->ToRelay(d);
      } else {
        ::sendto(other.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }
  ASSERT_TRUE(Eventually([&] { return m.received.Get() >= received + 2 * session.size(); }));
  EXPECT_EQ(t.b.Poses(t.ida, 1, 0.3), 0) << "nothing forwarded";
  EXPECT_EQ(t.relay.ClientCount(), 2u);
  EXPECT_EQ(m.admissions.Get(), 2u);
  EXPECT_EQ(m.token_takeovers.Get(), 0u) << "the token inside took no seat";
  EXPECT_EQ(m.sealed_moves.Get(), 0u);
  auto h = t.a.Ping("SEAL", "alice", 2000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->session_id, t.ida);
  t.a.SendPose(pose, sizeof pose);
  EXPECT_EQ(t.b.Poses(t.ida, 1), 1);
}

// A NAT that drops its mapping gives the client a new source port: the
// relay checks the new address, moves the session there (same id, room
// and name; the other member sees nothing), and sends the old one nothing.
TEST(Sealed, ASessionMovesToANewAddressOnceItAnswers) {
  OnPath t;
  ASSERT_TRUE(t.Start());
  const uint8_t pose[24] = {1};
  t.hop->Rebind();
  for (int i = 0; i < 5; ++i) {
    t.a.SendPose(pose, sizeof pose);
    t.b.c.SendPose(pose, sizeof pose);
    for (Message m = t.a.Receive(50); m.kind != Message::kTimeout; m = t.a.Receive(0)) {
    }
  }
  EXPECT_EQ(t.b.Poses(t.ida, 5), 5) << "the new address's poses are forwarded at once";
  ASSERT_TRUE(Eventually([&] { return t.relay.metrics().sealed_moves.Get() == 1; }))
      << "path checks " << t.relay.metrics().sealed_path_checks.Get();
  int old = t.hop->to_old_mapping();
  for (int i = 0; i < 5; ++i) t.b.c.SendPose(pose, sizeof pose);
  int got = 0;
  Eventually([&] {
    for (Message m = t.a.Receive(0); m.kind != Message::kTimeout; m = t.a.Receive(0)) {
      got += m.kind == Message::kPose;
    }
    return got == 5;
  });
  EXPECT_EQ(got, 5) << "poses reach the new address";
  EXPECT_EQ(t.hop->to_old_mapping(), old) << "and nothing the old one";
  auto h = t.a.Ping("SEAL", "alice", 2000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->session_id, t.ida);
  EXPECT_EQ(t.relay.ClientCount(), 2u) << "no ghost of itself";
  EXPECT_EQ(t.relay.metrics().admissions.Get(), 2u);
}

// The client's own socket fails (its address went away): a new one, the
// same session, moved as above.
TEST(Sealed, AClientsNewSocketKeepsItsSession) {
  OnPath t;
  ASSERT_TRUE(t.Start());
  std::string error;
  ASSERT_TRUE(t.a.Rebind(error)) << error;
  auto h = t.a.Ping("SEAL", "alice", 2000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->session_id, t.ida);
  const uint8_t pose[24] = {1};
  t.a.SendPose(pose, sizeof pose);
  EXPECT_EQ(t.b.Poses(t.ida, 1), 1);
  EXPECT_EQ(t.relay.ClientCount(), 2u);
}

// A new handshake asks for the session back with its resumption secret:
// the same id, room and name; a wrong secret is a newcomer.
TEST(Sealed, ANewHandshakeTakesTheSessionBack) {
  Tarnwick relay(0);
  ASSERT_TRUE(relay.Start());
  Player a, b;
  ASSERT_TRUE(a.Open(relay) && b.Open(relay));
  ASSERT_TRUE(a.Join("SEAL", "alice") && b.Join("SEAL", "bob"));
  uint32_t first = a.id;
  a.c.StartOver(true);
  auto h = a.c.Join("SEAL", "alice", 2000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->session_id, first);
  EXPECT_EQ(relay.metrics().resumed.Get(), 1u);
  EXPECT_EQ(relay.ClientCount(), 2u);
  const uint8_t pose[24] = {1};
  a.c.SendPose(pose, sizeof pose);
  EXPECT_EQ(b.Poses(first, 1), 1);
  // Without asking for it back: a newcomer, and the old session at that
  // address is gone.
  a.c.StartOver(false);
  auto fresh = a.c.Join("SEAL", "alice", 2000);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->session_id, first);
  EXPECT_EQ(relay.ClientCount(), 2u);
}

// A relay that does not know the session (started afresh on the same port,
// with the same key, as after a crash) answers its datagrams with a reset;
// the client starts over and is told apart as another relay by its
// instance. A relay with another key cannot make the reset.
TEST(Sealed, ARelayThatLostTheSessionResetsIt) {
  uint16_t port = FreeUdpPort();
  uint8_t secret[32], pub[32];
  NewKeyPair(secret, pub);
  auto first = std::make_unique<Tarnwick>(port);
  first->SetRelayKey(secret);
  ASSERT_TRUE(first->Start());
  Player a;
  ASSERT_TRUE(a.Open(*first));
  ASSERT_TRUE(a.Join("SEAL", "alice"));
  uint64_t instance = a.c.instance();
  first->Stop();
  first.reset();
  {
    Tarnwick stranger(port);  // another key: its resets are noise to the client
    ASSERT_TRUE(stranger.Start());
    const uint8_t pose[24] = {1};
    a.c.SendPose(pose, sizeof pose);
    Message m;
    ASSERT_TRUE(Eventually([&] { return stranger.metrics().sealed_resets.Get() == 1; }));
    Eventually([&] {
      a.c.Receive(0, m);
      return m.kind == Message::kUnexpected;
    });
    EXPECT_EQ(m.kind, Message::kUnexpected) << "a reset not for our session";
  }
  Tarnwick second(port);
  second.SetRelayKey(secret);
  ASSERT_TRUE(second.Start());
  const uint8_t pose[24] = {1};
  a.c.SendPose(pose, sizeof pose);
  Message m;
  Eventually([&] {
    a.c.Receive(0, m);
    return m.kind == Message::kReset;
  });
  ASSERT_EQ(m.kind, Message::kReset);
  a.c.StartOver(true);
  auto h = a.c.Join("SEAL", "alice", 2000);
  ASSERT_TRUE(h);
  EXPECT_NE(a.c.instance(), instance);
  EXPECT_EQ(second.metrics().resume_refused.Get(), 1u);
}

// A hand-over carries the sealed sessions: same keys, same ids, poses flow.
TEST(Sealed, SessionsSurviveAHandOver) {
  Tarnwick old_relay(0);
  ASSERT_TRUE(old_relay.Start());
  Player a, b;
  ASSERT_TRUE(a.Open(old_relay) && b.Open(old_relay));
  ASSERT_TRUE(a.Join("SEAL", "alice") && b.Join("SEAL", "bob"));
  uint64_t instance = a.c.instance();
  old_relay.PauseForHandOver();
  std::vector<uint8_t> bytes = SnapshotEncode(old_relay.Capture());
  Snapshot state;
  std::string why;
  ASSERT_TRUE(SnapshotDecode(bytes.data(), bytes.size(), GhostMonotonicSeconds(), state, why)) << why;
  Tarnwick next(0);
  ASSERT_TRUE(next.Adopt(UniqueFd(::dup(old_relay.socket_fd())), state, why)) << why;
  ASSERT_TRUE(next.Start());
  old_relay.Stop();
  const uint8_t pose[24] = {1};
  for (int i = 0; i < 3; ++i) a.c.SendPose(pose, sizeof pose);
  EXPECT_EQ(b.Poses(a.id, 3), 3);
  auto h = a.c.Ping("SEAL", "alice", 2000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->session_id, a.id);
  EXPECT_EQ(a.c.instance(), instance) << "the same relay, as its players see it";
  EXPECT_EQ(next.metrics().sealed_opened.Get(), 0u);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
