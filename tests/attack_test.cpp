// Attacks on a running relay over loopback, as someone on the internet would
// try them; distinct 127.x addresses stand for attacker, victims and players.
// Prints the figures it measures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "eventually.h"
#include "korvid_native_tarnwick.h"
#include "packets.h"
#include "tarnwick_client.hpp"

namespace korvid::native_ghost::testing {
namespace {

using ghost_client::Client;
using ghost_client::Message;

Client Connect(const Tarnwick& relay, const char* ip) {
  Client c;
  std::string err;
  EXPECT_TRUE(c.Open("127.0.0.1:" + std::to_string(relay.BoundPort()), err, ip)) << err;
  return c;
}

// A socket at a victim's address. The attacker sends "from" it but never
// reads what the relay sends back: exactly what a forged source gives.
struct Victim {
  explicit Victim(int i) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    GhostAddr a = Addr(("127.0.9." + std::to_string(i + 1)).c_str(), 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len), 0);
  }
  ~Victim() { ::close(fd); }
  // Counts what arrived; poses separately, since those are the amplifier.
  void Drain() {
    uint8_t buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      bytes += static_cast<size_t>(n);
      if (n >= 5 && (buf[4] == kTypePose || buf[4] == kTypePoseChunk)) ++poses;
    }
  }
  int fd;
  size_t bytes = 0, poses = 0;
};

struct Figures {
  size_t attacker_bytes = 0, victim_bytes = 0, victim_poses = 0;
  size_t honest_sent = 0, honest_received = 0;
};

// Sixteen forged members kept alive with forged Pings, while the attacker
// (a member that proves itself, as anyone can) streams poses into the room
// and two honest players exchange theirs.
Figures ForgedMemberAttack(bool verify) {
  Figures f;
  Tarnwick relay(0);
  relay.SetVerifySenders(verify);
  EXPECT_TRUE(relay.Start());
  GhostAddr to = Addr("127.0.0.1", relay.BoundPort());
  Client alice = Connect(relay, "127.0.3.1"), bob = Connect(relay, "127.0.3.2"),
         mallory = Connect(relay, "127.0.4.1");
  for (Client* c : {&alice, &bob, &mallory}) {
    EXPECT_TRUE(c->Join("ROOM", "p", 2000));
    EXPECT_TRUE(c->Ping("ROOM", "p", 2000));  // carries the id: proven
  }
  std::vector<std::unique_ptr<Victim>> victims;
  for (int i = 0; i < 16; ++i) victims.push_back(std::make_unique<Victim>(i));
  auto forge = [&](uint8_t type) {
    PacketBuf p = JoinPacket("ROOM", "", type);
    for (auto& v : victims) {
      GhostSockSendTo(v->fd, to, &p, PacketSize(p));
      f.attacker_bytes += PacketSize(p);
    }
  };
  forge(kTypeJoin);

  std::vector<uint8_t> pose(100, 0x5A);
  auto drain = [&](Client& c) {
    for (Message m = c.Receive(0); m.kind != Message::kTimeout; m = c.Receive(0)) {
      if (m.kind == Message::kPose && m.pose.payload.size() == 8) ++f.honest_received;
    }
  };
  for (int tick = 0; tick < 100; ++tick) {  // about a second
    if (tick % 50 == 25) forge(kTypePing);
    for (int i = 0; i < 10; ++i) {
      mallory.SendPose(pose.data(), pose.size());
      f.attacker_bytes += sizeof(PacketHeader) + pose.size();
    }
    uint8_t small[8] = {};
    alice.SendPose(small, sizeof small);
    bob.SendPose(small, sizeof small);
    f.honest_sent += 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& v : victims) v->Drain();
    drain(alice);
    drain(bob);
  }
  Eventually([&] {
    drain(alice);
    drain(bob);
    return f.honest_received == f.honest_sent;
  }, 1.0);
  for (auto& v : victims) {
    v->Drain();
    f.victim_bytes += v->bytes;
    f.victim_poses += v->poses;
  }
  relay.Stop();
  return f;
}

TEST(Attack, ForgedMembersGetNoPosesFromAVerifyingRelay) {
  Figures off = ForgedMemberAttack(false);
  Figures on = ForgedMemberAttack(true);
  auto factor = [](const Figures& f) {
    return static_cast<double>(f.victim_bytes) / static_cast<double>(f.attacker_bytes);
  };
  std::printf("forged members, 16 victims: without --verify-senders %zu B to victims "
              "for %zu B sent (factor %.2f, %zu poses); with it %zu B for %zu B "
              "(factor %.3f, %zu poses)\n",
              off.victim_bytes, off.attacker_bytes, factor(off), off.victim_poses,
              on.victim_bytes, on.attacker_bytes, factor(on), on.victim_poses);
  EXPECT_GT(factor(off), 10.0);  // what the mend is for
  EXPECT_EQ(on.victim_poses, 0u);
  EXPECT_LT(factor(on), 1.0);
  EXPECT_EQ(on.honest_received, on.honest_sent);
  EXPECT_EQ(off.honest_received, off.honest_sent);
}

// One UDP datagram from a forged loopback source (needs CAP_NET_RAW).
bool SendForged(int raw, const char* src, uint16_t sport, uint16_t dport,
                const PacketBuf& p) {
  uint8_t buf[sizeof(iphdr) + sizeof(udphdr) + sizeof(PacketBuf)];
  size_t n = PacketSize(p);
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  inet_pton(AF_INET, src, &ip.saddr);
  inet_pton(AF_INET, "127.0.0.1", &ip.daddr);
  udphdr udp{};
  udp.source = htons(sport);
  udp.dest = htons(dport);
  udp.len = htons(static_cast<uint16_t>(sizeof udp + n));  // checksum 0: none
  std::memcpy(buf, &ip, sizeof ip);
  std::memcpy(buf + sizeof ip, &udp, sizeof udp);
  std::memcpy(buf + sizeof ip + sizeof udp, &p, n);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = ip.daddr;
  size_t total = sizeof ip + sizeof udp + n;
  return ::sendto(raw, buf, total, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
         static_cast<ssize_t>(total);
}

// Members "at" the relay's own endpoint made one pose circulate for ever.
TEST(Attack, MembersAtTheRelaysOwnEndpointCannotMakeALoop) {
  int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (raw < 0) GTEST_SKIP() << "forging a source needs CAP_NET_RAW";
  Tarnwick relay(0);
  ASSERT_TRUE(relay.Start());
  uint16_t port = relay.BoundPort();
  for (const char* self : {"127.0.0.1", "127.0.0.2"}) {
    ASSERT_TRUE(SendForged(raw, self, port, port, JoinPacket("LOOP", "")));
  }
  ASSERT_TRUE(SendForged(raw, "127.0.0.3", 0, port, JoinPacket("LOOP", "")));
  ASSERT_TRUE(Eventually([&] {
    const RelayMetrics& m = relay.metrics();
    return m.dropped_own_endpoint.Get() == 2 && m.dropped_port_zero.Get() == 1;
  }));
  Client a = Connect(relay, "127.0.3.1"), b = Connect(relay, "127.0.3.2");
  ASSERT_TRUE(a.Join("LOOP", "a", 2000));
  ASSERT_TRUE(b.Join("LOOP", "b", 2000));
  EXPECT_EQ(relay.ClientCount(), 2u);
  uint8_t pose[11] = {};
  a.SendPose(pose, sizeof pose);
  EXPECT_EQ(b.Receive(2000).kind, Message::kPose);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(relay.metrics().sent_pose.Get(), 1u);  // one copy, then quiet
  EXPECT_EQ(b.Receive(0).kind, Message::kTimeout);
  ::close(raw);
}

// The proof is secret: an attacker who forges a victim into its room and
// reads every roster it can gets neither the victim's proof nor even its id,
// and the victim gets no pose.
TEST(Attack, RostersGiveAForgedMemberNothingToProveWith) {
  Tarnwick relay(0);
  relay.SetVerifySenders(true);
  ASSERT_TRUE(relay.Start());
  GhostAddr to = Addr("127.0.0.1", relay.BoundPort());
  Victim victim(0);
  PacketBuf join = JoinPacket("ROOM", "v");
  GhostSockSendTo(victim.fd, to, &join, PacketSize(join));
  ASSERT_TRUE(Eventually([&] { return relay.ClientCount() == 1; }));
  Client mallory = Connect(relay, "127.0.4.1");
  auto hello = mallory.Join("ROOM", "m", 2000);
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->roster.empty());  // the unverified victim is not shown
  // Whatever id the attacker guesses or read earlier, it is no proof.
  for (uint32_t guess : {1u, 2u, hello->session_id, hello->session_id + 1}) {
    PacketBuf ping = JoinPacket("ROOM", "v", kTypePing);
    std::vector<uint8_t> body(sizeof(JoinPayload) + 4);
    std::memcpy(body.data(), &ping.payload, sizeof(JoinPayload));
    std::memcpy(body.data() + sizeof(JoinPayload), &guess, 4);
    PacketBuf forged = Packet(kTypePing, body);
    GhostSockSendTo(victim.fd, to, &forged, PacketSize(forged));
  }
  ASSERT_TRUE(mallory.Ping("ROOM", "m", 2000));
  std::vector<uint8_t> pose(100, 1);
  for (int i = 0; i < 50; ++i) mallory.SendPose(pose.data(), pose.size());
  ASSERT_TRUE(Eventually([&] { return relay.metrics().rx_pose.Get() == 50; }));
  ASSERT_TRUE(mallory.Ping("ROOM", "m", 2000));  // everything before it was handled
  victim.Drain();
  EXPECT_EQ(victim.poses, 0u);
  EXPECT_EQ(relay.metrics().sent_pose.Get(), 0u);
  EXPECT_EQ(relay.metrics().unverified.Get(), 1u);
}

// Two verifying relays made members of each other's rooms by forged Joins
// from their own endpoints: neither ever shows the other's proof, so a pose
// sent into the room is not passed back and forth.
TEST(Attack, TwoVerifyingRelaysCannotBeLoopedThroughEachOther) {
  int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (raw < 0) GTEST_SKIP() << "forging a source needs CAP_NET_RAW";
  Tarnwick a(0), b(0);
  a.SetVerifySenders(true);
  b.SetVerifySenders(true);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  uint16_t pa = a.BoundPort(), pb = b.BoundPort();
  ASSERT_TRUE(SendForged(raw, "127.0.0.1", pb, pa, JoinPacket("LOOP", "")));
  ASSERT_TRUE(SendForged(raw, "127.0.0.1", pa, pb, JoinPacket("LOOP", "")));
  ASSERT_TRUE(Eventually([&] { return a.ClientCount() == 1 && b.ClientCount() == 1; }));
  Client mallory = Connect(a, "127.0.4.1");
  ASSERT_TRUE(mallory.Join("LOOP", "m", 2000));
  ASSERT_TRUE(mallory.Ping("LOOP", "m", 2000));
  uint8_t pose[16] = {};
  for (int i = 0; i < 10; ++i) mallory.SendPose(pose, sizeof pose);
  ASSERT_TRUE(Eventually([&] { return a.metrics().rx_pose.Get() == 10; }));
  ASSERT_TRUE(mallory.Ping("LOOP", "m", 2000));
  EXPECT_EQ(a.metrics().sent_pose.Get(), 0u);
  EXPECT_EQ(b.metrics().rx_pose.Get(), 0u);
  EXPECT_LE(a.metrics().received.Get() + b.metrics().received.Get(), 20u);
  ::close(raw);
}

// A full verifying relay under forged Joins from 1,000 addresses (four
// networks), 8,000 a second for 2 s: what it sends back to the forged
// addresses stays under what the attacker sent, and honest newcomers that
// show their proof at once are admitted throughout.
TEST(Attack, ForgedJoinsAtTheCapReflectLittleAndLockNobodyOut) {
  int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (raw < 0) GTEST_SKIP() << "forging a source needs CAP_NET_RAW";
  Tarnwick relay(0);
  relay.SetVerifySenders(true);
  relay.SetMaxClients(64);
  ASSERT_TRUE(relay.Start());
  uint16_t port = relay.BoundPort();
  std::vector<Client> players;
  for (int i = 0; i < 40; ++i) {  // most of the table verified already
    players.push_back(Connect(relay, ("127.0.5." + std::to_string(i + 1)).c_str()));
    ASSERT_TRUE(players.back().Join("GAME", "p", 2000));
    ASSERT_TRUE(players.back().Ping("GAME", "p", 2000));
  }
  const RelayMetrics& m = relay.metrics();
  uint64_t hello_bytes_before = m.bytes_hello.Get();
  size_t attacker_bytes = 0;
  int admitted = 0, tries = 0, honest_hellos = 0;
  PacketBuf join = JoinPacket("GAME", "");
  auto start = std::chrono::steady_clock::now();
  for (int ms = 0; ms < 2000; ++ms) {
    for (int k = 0; k < 8; ++k) {
      int n = ms * 8 + k;
      std::string src = "127.20." + std::to_string(n % 4) + "." + std::to_string(n / 4 % 250 + 1);
      if (SendForged(raw, src.c_str(), static_cast<uint16_t>(1000 + n % 7), port, join)) {
        attacker_bytes += PacketSize(join);
      }
    }
    if (ms % 200 == 100) {  // an honest newcomer, on a network of its own
      ++tries;
      Client c = Connect(relay, ("127.0.6." + std::to_string(tries)).c_str());
      auto first = c.Join("GAME", "new", 1000);
      auto second = first ? c.Ping("GAME", "new", 1000) : std::nullopt;  // the proof
      honest_hellos += (first ? 1 : 0) + (second ? 1 : 0);
      // Admitted and verified: a player's pose reaches it.
      uint8_t pose[8] = {};
      if (second) players[0].SendPose(pose, sizeof pose);
      if (second && c.Receive(1000).kind == Message::kPose) ++admitted;
      c.Leave();
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
  }
  double reflected = static_cast<double>(m.bytes_hello.Get() - hello_bytes_before -
                                         static_cast<uint64_t>(honest_hellos) * 698);
  std::printf("forged Joins at the cap: %zu B sent, %.0f B of Hellos back (factor %.3f); "
              "honest newcomers admitted %d of %d\n",
              attacker_bytes, reflected, reflected / static_cast<double>(attacker_bytes),
              admitted, tries);
  EXPECT_LT(reflected, static_cast<double>(attacker_bytes));
  EXPECT_EQ(admitted, tries);
  ::close(raw);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
