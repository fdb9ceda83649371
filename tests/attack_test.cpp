// SPDX-License-Identifier: MIT
// Attacks on a running relay over loopback, as someone on the internet
// would try them: sources forged with a raw socket (distinct 127.x
// addresses stand for the attacker's victims and for honest players), at
// the rates an off-path attacker can afford. Each row floods while honest
// players join, keep alive or pose, and prints what it measured: what the
// honest players got, and the bytes the relay sent to the forged sources
// against the bytes it received from them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "eventually.h"
#include "korvid_native_ghost_token.h"
#include "korvid_native_tarnwick.h"
#include "packets.h"
#include "relay_fixture.h"
#include "tarnwick_client.hpp"

namespace korvid::native_ghost::testing {
namespace {

using ghost_client::Client;
using ghost_client::Message;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kRateScale = 0.1;  // a sanitized relay handles a tenth as much
#else
constexpr double kRateScale = 1.0;
#endif
// Floods up to this rate run as stated everywhere; faster ones are scaled.
constexpr double kUnscaledRate = 10000;
double Scaled(double rate) { return rate > kUnscaledRate ? rate * kRateScale : rate; }

Client Connect(const Tarnwick& relay, const char* ip) {
  Client c;
  std::string err;
  EXPECT_TRUE(c.Open("127.0.0.1:" + std::to_string(relay.BoundPort()), err, ip)) << err;
  return c;
}

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One UDP datagram from a forged IPv4 source (needs CAP_NET_RAW).
bool SendForged(int raw, in_addr_t src, uint16_t sport, uint16_t dport, const void* data,
                size_t n) {
  uint8_t buf[sizeof(iphdr) + sizeof(udphdr) + sizeof(PacketBuf)];
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.saddr = src;
  inet_pton(AF_INET, "127.0.0.1", &ip.daddr);
  udphdr udp{};
  udp.source = htons(sport);
  udp.dest = htons(dport);
  udp.len = htons(static_cast<uint16_t>(sizeof udp + n));  // checksum 0: none
  std::memcpy(buf, &ip, sizeof ip);
  std::memcpy(buf + sizeof ip, &udp, sizeof udp);
  std::memcpy(buf + sizeof ip + sizeof udp, data, n);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = ip.daddr;
  size_t total = sizeof ip + sizeof udp + n;
  return ::sendto(raw, buf, total, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
         static_cast<ssize_t>(total);
}

bool SendForged(int raw, const char* src, uint16_t sport, uint16_t dport, const PacketBuf& p) {
  in_addr a{};
  inet_pton(AF_INET, src, &a);
  return SendForged(raw, a.s_addr, sport, dport, &p, PacketSize(p));
}

in_addr_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return htonl((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d);
}

// The i-th forged datagram of a flood.
struct Forged {
  in_addr_t src;
  uint16_t sport;
  PacketBuf packet;
};
using Generator = std::function<void(int i, Forged& f)>;
// Which addresses a flood forges, so the bytes sent to them can be told
// from the honest players'.
using IsForged = std::function<bool(in_addr_t)>;

// Sends `rate` forged datagrams a second for `seconds` from its own thread.
class Forger {
 public:
  Forger(int raw, uint16_t port, double rate, double seconds, Generator gen)
      : thread_([=, this] { Run(raw, port, rate, seconds, gen); }) {}
  ~Forger() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  size_t bytes() const { return bytes_; }
  int sent() const { return sent_; }
  bool done() const { return done_; }

 private:
  void Run(int raw, uint16_t port, double rate, double seconds, const Generator& gen) {
    auto start = Clock::now();
    Forged f{};
    double owed = 0;
    for (int ms = 0; ms < static_cast<int>(seconds * 1000); ++ms) {
      owed += rate / 1000.0;
      for (; owed >= 1.0; owed -= 1.0) {
        gen(sent_, f);
        ++sent_;
        if (SendForged(raw, f.src, f.sport, port, &f.packet, PacketSize(f.packet))) {
          bytes_ += PacketSize(f.packet);
        }
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
    }
    done_ = true;
  }
  std::atomic<size_t> bytes_{0};
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Passes everything on to the relay's socket, counting the bytes that go
// to forged sources.
class TallySink : public GhostSink {
 public:
  TallySink(GhostSink* inner, IsForged forged) : inner_(inner), forged_(std::move(forged)) {}
  void Send(SendKind kind, const GhostAddr& to, const void* data, int size) override {
    in6_addr ip{};
    GhostAddrIp6(to, ip);
    in_addr_t v4;
    std::memcpy(&v4, &ip.s6_addr[12], sizeof v4);
    if (IN6_IS_ADDR_V4MAPPED(&ip) && forged_(v4)) forged_bytes_ += static_cast<size_t>(size);
    inner_->Send(kind, to, data, size);
  }
  void Flush() override { inner_->Flush(); }
  size_t forged_bytes() const { return forged_bytes_; }

 private:
  GhostSink* inner_;
  IsForged forged_;
  std::atomic<size_t> forged_bytes_{0};
};

// What honest players do while the flood runs.
enum class Honest {
  kNewcomers,   // join one after another, each given a second
  kKeepAlives,  // a player that joined before keeps pinging
  kSeat,        // a player with a join token keeps posing to a friend
  kNothing,     // only the reflection is measured
};

struct Attack {
  const char* name;
  bool verify;
  double rate;     // forged datagrams a second (Scaled under the sanitizers)
  double seconds;  // of flooding
  Generator gen;
  IsForged forged;
  Honest honest;
  const char* honest_net;  // "127.0.6.": newcomers at .1 upwards; the player at .1
  int newcomers = 0;
  size_t max_clients = 64;
  bool draining = false;  // (kSeat) during a drain
  // An open relay admits whoever sends a Join and answers every Ping, as
  // the original protocol has it: a slow flood of forged Pings is answered
  // in full there (what --verify-senders is for), so only the honest side
  // is checked.
  bool reflects_less = true;
};

struct Outcome {
  int tries = 0, ok = 0;
  double slowest = 0;
  size_t in = 0, out = 0;
  size_t most_clients = 0;
};

const TokenKey kKey = [] {
  TokenKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7);
  return k;
}();
constexpr uint32_t kTokenExpires = 2000;  // two seconds after the relay's wall clock
int64_t WallClock() { return 1998; }
std::vector<uint8_t> PlayerToken() {
  JoinToken t;
  TokenMint(kKey, 1, kTokenExpires, "GAME", 42, t);
  auto* b = reinterpret_cast<const uint8_t*>(&t);
  return std::vector<uint8_t>(b, b + sizeof t);
}

Outcome RunAttack(int raw, const Attack& a) {
  Outcome o;
  Tarnwick relay(0);
  relay.SetVerifySenders(a.verify);
  relay.SetMaxClients(static_cast<uint32_t>(a.max_clients));
  if (a.honest == Honest::kSeat) {
    auto keys = std::make_shared<JoinKeys>();
    keys->Add(1, kKey);
    relay.SetJoinKeys(keys);
    relay.SetWallClock(&WallClock);
  }
  EXPECT_TRUE(relay.Start());
  TallySink tally(TarnwickTestPeer::SocketSink(relay), a.forged);
  relay.SetSink(&tally);
  const std::string net = a.honest_net;

  // Before the flood: the player (and its friend) that kKeepAlives and kSeat keep.
  Client player = Connect(relay, (net + "1").c_str());
  Client friend_ = Connect(relay, (net + "2").c_str());
  if (a.honest == Honest::kSeat) {
    player.SetToken(PlayerToken());
    JoinToken t;  // the same backend's token for another player
    TokenMint(kKey, 1, kTokenExpires, "GAME", 43, t);
    friend_.SetToken(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&t),
                                          reinterpret_cast<uint8_t*>(&t) + sizeof t));
  }
  if (a.honest == Honest::kKeepAlives || a.honest == Honest::kSeat) {
    EXPECT_TRUE(player.Join("GAME", "p", 2000));
    if (a.honest == Honest::kSeat) {
      EXPECT_TRUE(friend_.Join("GAME", "f", 2000));
    }
  }
  uint32_t player_id = player.session_id();
  relay.SetDraining(a.draining);

  Forger flood(raw, relay.BoundPort(), Scaled(a.rate), a.seconds, a.gen);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in full flow
  auto watch = [&] { o.most_clients = std::max(o.most_clients, relay.ClientCount()); };
  switch (a.honest) {
    case Honest::kNewcomers:
      for (int i = 0; i < a.newcomers; ++i) {
        Client c = Connect(relay, (net + std::to_string(10 + i)).c_str());
        auto t0 = Clock::now();
        auto hello = c.Join("GAME", "new", 1000);
        ++o.tries;
        if (hello && !hello->refused()) {
          ++o.ok;
          o.slowest = std::max(o.slowest, SecondsSince(t0));
        }
        watch();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      break;
    case Honest::kKeepAlives:
      for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        auto hello = player.Ping("GAME", "p", 1000);
        ++o.tries;
        if (hello && hello->session_id == player_id) {
          ++o.ok;
          o.slowest = std::max(o.slowest, SecondsSince(t0));
        }
        watch();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      break;
    case Honest::kSeat:
      for (int i = 0; i < 10; ++i) {
        uint8_t pose[12] = {};
        player.SendPose(pose, sizeof pose);
        ++o.tries;
        auto t0 = Clock::now();
        for (Message m = friend_.Receive(1000); m.kind != Message::kTimeout;
             m = friend_.Receive(1000)) {
          if (m.kind == Message::kPose && m.pose.sender == player_id) {
            ++o.ok;
            o.slowest = std::max(o.slowest, SecondsSince(t0));
            break;
          }
        }
        watch();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(relay.metrics().token_takeovers.Get(), 0u) << a.name;
      break;
    case Honest::kNothing:
      break;
  }
  flood.Join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last replies leave
  watch();
  o.in = flood.bytes();
  o.out = tally.forged_bytes();
  relay.Stop();
  return o;
}

// Forged Joins of current clients (nonce, no cookie) and of the original
// protocol, from `nets` /24s (127.100.0.0 upwards) or from one /24.
PacketBuf NoncedJoin(int i) { return Request(kTypeJoin, "GAME", "", 0, 1000u + i); }
bool In100(in_addr_t a) {
  uint32_t h = ntohl(a);
  return (h >> 24) == 127 && ((h >> 16) & 0xFF) >= 100 && ((h >> 16) & 0xFF) < 104;
}
void ThousandNets(int i, Forged& f, const PacketBuf& p) {
  int net = i % 1000;
  f.src = Ip(127, static_cast<uint8_t>(100 + net / 250), static_cast<uint8_t>(net % 250),
             static_cast<uint8_t>(1 + (i / 1000) % 250));
  f.sport = static_cast<uint16_t>(1024 + i % 60000);
  f.packet = p;
}

TEST(Attack, FloodsAdmitNoForgedSourceAndReflectLessThanTheyBring) {
  int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (raw < 0) GTEST_SKIP() << "forging a source needs CAP_NET_RAW";
  const PacketBuf original = JoinPacket("GAME", "");
  auto own_net = [](in_addr_t a) {  // 127.0.6.100-249: the newcomers' own /24
    uint32_t h = ntohl(a);
    return (h >> 8) == 0x7F0006 && (h & 0xFF) >= 100;
  };
  auto four_of_net = [](uint8_t third) {
    return [third](in_addr_t a) {
      uint32_t h = ntohl(a);
      return (h >> 8) == (0x7F0000u | third) && (h & 0xFF) >= 200;
    };
  };
  const Attack attacks[] = {
      {"forged Joins from 1,000 /24s, 50,000/s", true, 50000, 2.0,
       [](int i, Forged& f) { ThousandNets(i, f, NoncedJoin(i)); }, In100, Honest::kNewcomers,
       "127.0.6.", 25},
      {"forged Joins from 1,000 /24s, 1,000/s", true, 1000, 2.0,
       [](int i, Forged& f) { ThousandNets(i, f, NoncedJoin(i)); }, In100, Honest::kNewcomers,
       "127.0.6.", 25},
      {"forged Joins from the newcomers' /24, 50,000/s", true, 50000, 2.0,
       [](int i, Forged& f) {
         f.src = Ip(127, 0, 6, static_cast<uint8_t>(100 + i % 150));
         f.sport = static_cast<uint16_t>(1024 + i % 60000);
         f.packet = NoncedJoin(i);
       },
       own_net, Honest::kNewcomers, "127.0.6.", 25},
      {"original Joins from 1,000 /24s, 50,000/s", true, 50000, 2.0,
       [&](int i, Forged& f) { ThousandNets(i, f, original); }, In100, Honest::kNewcomers,
       "127.0.6.", 25},
      // Kept four forged members of one /24 alive, which once held its share.
      {"lockout: 4 Pings every 0.5 s from 4 addresses of the /24", true, 8, 2.5,
       [](int i, Forged& f) {
         f.src = Ip(127, 0, 7, static_cast<uint8_t>(200 + i % 4));
         f.sport = 5000;
         f.packet = Request(kTypePing, "GAME", "", 0, 77);
       },
       four_of_net(7), Honest::kNewcomers, "127.0.7.", 10},
      {"budget drain: 2,000 Pings/s from 4 addresses of a /24", true, 2000, 2.0,
       [](int i, Forged& f) {
         f.src = Ip(127, 0, 8, static_cast<uint8_t>(200 + i % 4));
         f.sport = static_cast<uint16_t>(1024 + i % 60000);
         f.packet = Request(kTypePing, "GAME", "", 0, 77);
       },
       four_of_net(8), Honest::kNewcomers, "127.0.9.", 10},
      {"budget drain: 2,000 Pings/s from the player's address", true, 2000, 2.0,
       [](int i, Forged& f) {
         f.src = Ip(127, 0, 10, 1);
         f.sport = static_cast<uint16_t>(1024 + i % 60000);
         f.packet = Request(kTypePing, "GAME", "p", 0, 77);
       },
       [](in_addr_t a) { return a == Ip(127, 0, 10, 1); }, Honest::kKeepAlives, "127.0.10."},
      {"copies of a player's token from 1,000 /24s, near its expiry", true, 5000, 1.5,
       [](int i, Forged& f) {
         ThousandNets(i, f, Request(kTypeJoin, "GAME", "", 0, 9, {}, PlayerToken()));
       },
       In100, Honest::kSeat, "127.0.11."},
      {"copies of a player's token during a drain", true, 5000, 1.5,
       [](int i, Forged& f) {
         ThousandNets(i, f, Request(kTypeJoin, "GAME", "", 0, 9, {}, PlayerToken()));
       },
       In100, Honest::kSeat, "127.0.12.", 0, 64, true},
      // The attacker knows the open relay answers every refusal: the cap
      // is full of forged members long before the flood ends.
      {"open relay: forged Joins from 1,000 /24s, 1,000/s", false, 1000, 4.0,
       [&](int i, Forged& f) { ThousandNets(i, f, original); }, In100, Honest::kNothing,
       "127.0.13."},
      {"open relay: forged Joins from 1,000 /24s, 50,000/s", false, 50000, 2.0,
       [&](int i, Forged& f) { ThousandNets(i, f, original); }, In100, Honest::kNothing,
       "127.0.13."},
      // Members refused for their version: every refusal on an open relay
      // shares the strangers' budget, at any cap.
      {"open relay: version-3 Joins from 1,000 /24s, 50,000/s", false, 50000, 2.0,
       [](int i, Forged& f) { ThousandNets(i, f, JoinPacket("GAME", "", kTypeJoin, 3)); }, In100,
       Honest::kNothing, "127.0.17."},
      {"open relay at 4,096: version-3 Joins from 1,000 /24s, 50,000/s", false, 50000, 2.0,
       [](int i, Forged& f) { ThousandNets(i, f, JoinPacket("GAME", "", kTypeJoin, 3)); }, In100,
       Honest::kNothing, "127.0.17.", 0, 4096},
      {"open relay: lockout Pings", false, 8, 2.5,
       [](int i, Forged& f) {
         f.src = Ip(127, 0, 15, static_cast<uint8_t>(200 + i % 4));
         f.sport = 5000;
         f.packet = JoinPacket("GAME", "", kTypePing);
       },
       four_of_net(15), Honest::kNewcomers, "127.0.15.", 10, 64, false, false},
      {"open relay: budget drain from the player's address", false, 2000, 2.0,
       [](int i, Forged& f) {
         f.src = Ip(127, 0, 16, 1);
         f.sport = static_cast<uint16_t>(1024 + i % 60000);
         f.packet = JoinPacket("GAME", "p", kTypePing);
       },
       [](in_addr_t a) { return a == Ip(127, 0, 16, 1); }, Honest::kKeepAlives, "127.0.16.", 0, 64,
       false, true},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    Outcome o = RunAttack(raw, a);
    std::printf("%-58s %s: honest %d of %d (slowest %.1f ms); %zu B to forged sources for %zu B "
                "(factor %.3f); at most %zu clients\n",
                a.name, a.verify ? "verifying" : "open", o.ok, o.tries, o.slowest * 1e3, o.out,
                o.in,
                o.in == 0 ? 0.0 : static_cast<double>(o.out) / static_cast<double>(o.in),
                o.most_clients);
    if (a.reflects_less) {
      EXPECT_LT(o.out, o.in);
    }
    EXPECT_EQ(o.ok, o.tries);
    EXPECT_LE(o.slowest, 1.0);
    if (a.verify) {  // no record for any forged source, ever
      size_t honest = a.honest == Honest::kNewcomers ? static_cast<size_t>(a.newcomers)
                      : a.honest == Honest::kSeat    ? 2u
                                                     : 1u;
      EXPECT_LE(o.most_clients, honest);
    }
  }
  ::close(raw);
}

// Guessing a member's proof from its own address and port, 100,000 times a
// second for 2 s: the relay checks no more than its budget of wrong proofs
// (6, then 2 a second), so a guess takes decades; past it nothing from the
// address is checked, so the player's poses are lost while the flood
// lasts, and flow again within a second of its end. Nobody is removed.
TEST(Attack, ProofGuessingIsHopelessAndHarmless) {
  int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (raw < 0) GTEST_SKIP() << "forging a source needs CAP_NET_RAW";
  Tarnwick relay(0);
  relay.SetVerifySenders(true);
  ASSERT_TRUE(relay.Start());
  Client player = Connect(relay, "127.0.14.1"), friend_ = Connect(relay, "127.0.14.2");
  ASSERT_TRUE(player.Join("GAME", "p", 2000));
  ASSERT_TRUE(friend_.Join("GAME", "f", 2000));
  in_addr_t src = Ip(127, 0, 14, 1);
  uint16_t sport = player.local_port();
  constexpr double kSeconds = 2.0;
  Forger guesser(raw, relay.BoundPort(), Scaled(100000), kSeconds, [&](int i, Forged& f) {
    f.src = src;
    f.sport = sport;
    uint32_t guess = static_cast<uint32_t>(i) * 2654435761u + 1;
    std::vector<uint8_t> body(i % 2 == 0 ? 8 : 4, 0);  // poses and Leaves
    std::memcpy(body.data(), &guess, 4);
    f.packet = Packet(i % 2 == 0 ? kTypePose : kTypeLeave, body);
  });
  // The player poses every 40 ms through the flood and after it.
  int during = 0, heard_during = 0;
  auto pose_and_listen = [&] {
    uint8_t pose[12] = {};
    player.SendPose(pose, sizeof pose);
    int heard = 0;
    for (Message m = friend_.Receive(40); m.kind != Message::kTimeout; m = friend_.Receive(0)) {
      heard += m.kind == Message::kPose && m.pose.payload.size() == 12;
    }
    return heard;
  };
  while (!guesser.done()) {
    ++during;
    heard_during += pose_and_listen();
  }
  auto flood_end = Clock::now();
  double back_after = -1;
  while (back_after < 0 && SecondsSince(flood_end) < 3) {
    if (pose_and_listen() > 0) back_after = SecondsSince(flood_end);
  }
  guesser.Join();
  const RelayMetrics& m = relay.metrics();
  std::printf("proof guessing: %d guesses, %llu checked, %llu dropped unchecked, %llu flood(s); "
              "the player's poses: %d of %d heard during the flood, back %.0f ms after it\n",
              guesser.sent(), static_cast<unsigned long long>(m.dropped_bad_proof.Get()),
              static_cast<unsigned long long>(m.dropped_flooded.Get()),
              static_cast<unsigned long long>(m.proof_mutes.Get()), heard_during, during,
              back_after * 1e3);
  EXPECT_LE(m.dropped_bad_proof.Get(), 6u + static_cast<uint64_t>(2 * (kSeconds + 1)));
  EXPECT_EQ(m.proof_mutes.Get(), 1u);
  EXPECT_GE(back_after, 0.0) << "the player's poses flow again";
  EXPECT_LE(back_after, 1.5);
  EXPECT_EQ(relay.ClientCount(), 2u) << "nobody removed";
  auto h = player.Ping("GAME", "p", 2000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->session_id, player.session_id());
  ::close(raw);
}

// 64 addresses that answer Challenges ask for the room list as fast as
// they like, with their cookies: each gets its own share (one a second,
// four at once) and together they cannot spend the relay's total, so 20
// honest askers from elsewhere are each answered.
TEST(Attack, TheRoomListStaysAnsweredWhen64AddressesAskAsFastAsTheyMay) {
  Tarnwick relay(0);
  relay.SetVerifySenders(true);
  ASSERT_TRUE(relay.Start());
  Client member = Connect(relay, "127.0.32.1");
  ASSERT_TRUE(member.Join("LOBBY", "m", 2000));
  GhostAddr to = Addr("127.0.0.1", relay.BoundPort());
  struct Asker {
    UniqueFd fd;
    PacketBuf list;
  };
  std::vector<Asker> askers;
  for (int i = 0; i < 64; ++i) {
    Asker a{UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)), {}};
    GhostAddr self = Addr(("127.0.33." + std::to_string(i + 1)).c_str(), 0);
    ASSERT_EQ(::bind(a.fd.get(), reinterpret_cast<sockaddr*>(&self.ss), self.len), 0);
    PacketBuf ask = ListPacket(1000 + i);
    GhostSockSendTo(a.fd.get(), to, &ask, PacketSize(ask));
    askers.push_back(std::move(a));
  }
  for (auto& a : askers) {  // each one's cookie, from its Challenge
    pollfd p{a.fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    PacketBuf back;
    ASSERT_GT(::recv(a.fd.get(), &back, sizeof back, 0), 0);
    ASSERT_EQ(back.h.type, kTypeChallenge);
    ChallengePayload ch;
    std::memcpy(&ch, back.payload, sizeof ch);
    Cookie c;
    std::memcpy(c.data(), ch.cookie, c.size());
    a.list = ListPacket(ch.nonce, c);
  }
  std::atomic<bool> done{false};
  std::atomic<size_t> asked{0}, answered{0};
  std::thread flood([&] {  // each asker 20 times a second
    while (!done) {
      for (auto& a : askers) {
        GhostSockSendTo(a.fd.get(), to, &a.list, PacketSize(a.list));
        ++asked;
        PacketBuf back;
        while (::recv(a.fd.get(), &back, sizeof back, 0) > 0) answered += back.h.type == kTypeRooms;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int honest = 0;
  for (int i = 0; i < 20; ++i) {
    Client c = Connect(relay, ("127.0.34." + std::to_string(i + 1)).c_str());
    auto rooms = c.List(1000);
    honest += rooms && rooms->size() == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  done = true;
  flood.join();
  std::printf("the room list: 64 askers sent %zu Lists, %zu answered; honest askers answered "
              "%d of 20\n",
              asked.load(), answered.load(), honest);
  EXPECT_EQ(honest, 20);
  EXPECT_LT(answered.load(), asked.load() / 4) << "each asker held to its share";
}

// Sixteen victims' addresses sent Joins (from sockets there that never
// answer, as a forged source gives): an open relay makes them members and
// pours the room's poses onto them; a verifying relay only challenges them.
TEST(Attack, ForgedMembersGetNoPosesFromAVerifyingRelay) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verifying" : "open");
    Tarnwick relay(0);
    relay.SetVerifySenders(verify);
    ASSERT_TRUE(relay.Start());
    GhostAddr to = Addr("127.0.0.1", relay.BoundPort());
    Client alice = Connect(relay, "127.0.3.1"), mallory = Connect(relay, "127.0.4.1");
    ASSERT_TRUE(alice.Join("ROOM", "a", 2000));
    ASSERT_TRUE(mallory.Join("ROOM", "m", 2000));
    std::vector<int> victims;
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      GhostAddr a = Addr(("127.0.9." + std::to_string(i + 1)).c_str(), 0);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len), 0);
      PacketBuf join = verify ? Request(kTypeJoin, "ROOM", "", 0, 3) : JoinPacket("ROOM", "");
      GhostSockSendTo(fd, to, &join, PacketSize(join));
      victims.push_back(fd);
    }
    ASSERT_TRUE(mallory.Ping("ROOM", "m", 2000));  // the Joins were handled
    size_t attacker = 0;
    std::vector<uint8_t> pose(200, 0x5A);
    for (int i = 0; i < 100; ++i) {
      mallory.SendPose(pose.data(), pose.size());
      attacker += 7 + pose.size();
    }
    ASSERT_TRUE(Eventually([&] { return relay.metrics().rx_pose.Get() == 100; }));
    ASSERT_TRUE(mallory.Ping("ROOM", "m", 2000));
    size_t bytes = 0, poses = 0;
    for (int fd : victims) {
      uint8_t buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        bytes += static_cast<size_t>(n);
        poses += n >= 5 && buf[4] == kTypePose;
      }
      ::close(fd);
    }
    std::printf("forged members, %s: %zu B to 16 victims for %zu B of poses sent (%zu poses)\n",
                verify ? "verifying" : "open", bytes, attacker, poses);
    if (verify) {
      EXPECT_EQ(poses, 0u);
      EXPECT_EQ(relay.ClientCount(), 2u);
      EXPECT_LT(bytes, attacker);
    } else {
      EXPECT_EQ(poses, 1600u);  // what verification is for
    }
  }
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

// Two verifying relays sent forged Joins from each other's endpoints only
// challenge each other, and a Challenge from a stranger is dropped: no
// member, no loop.
TEST(Attack, TwoVerifyingRelaysCannotBeLoopedThroughEachOther) {
  int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (raw < 0) GTEST_SKIP() << "forging a source needs CAP_NET_RAW";
  Tarnwick a(0), b(0);
  a.SetVerifySenders(true);
  b.SetVerifySenders(true);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  uint16_t pa = a.BoundPort(), pb = b.BoundPort();
  PacketBuf join = Request(kTypeJoin, "LOOP", "", 0, 5);
  ASSERT_TRUE(SendForged(raw, "127.0.0.1", pb, pa, join));
  ASSERT_TRUE(SendForged(raw, "127.0.0.1", pa, pb, join));
  ASSERT_TRUE(Eventually([&] {
    return a.metrics().dropped_not_member.Get() == 1 && b.metrics().dropped_not_member.Get() == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a.ClientCount() + b.ClientCount(), 0u);
  // One Challenge each and nothing after it (what else arrives on these
  // ports from other tests is not counted: only what the relays send).
  auto sent = [](const Tarnwick& t) {
    const RelayMetrics& m = t.metrics();
    return m.sent_hello.Get() + m.sent_rooms.Get() + m.sent_pose.Get() + m.sent_challenge.Get();
  };
  EXPECT_EQ(a.metrics().sent_challenge.Get(), 1u);
  EXPECT_EQ(b.metrics().sent_challenge.Get(), 1u);
  EXPECT_EQ(sent(a) + sent(b), 2u);
  ::close(raw);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
