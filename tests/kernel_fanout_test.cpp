// SPDX-License-Identifier: MIT
// The in-kernel fan-out against the relay that copies in user space: the
// same clients do the same things against a relay of each kind, in a pair
// of network namespaces joined by a veth pair (MTU 1,500), and every
// receiver must get the same bytes, which must be what the room's rules
// say. Skipped, with the reason, without root, iproute2 or BPF.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "eventually.h"
#include "korvid_native_ghost_fd.h"
#include "korvid_native_ghost_websocket.h"
#include "korvid_native_tarnwick.h"
#include "netns_pair.h"
#include "packets.h"
#include "process.h"
#include "relay_fixture.h"
#include "tarnwick_client.hpp"
#include "ws_client.h"

namespace korvid::native_ghost::testing {
namespace {

NetnsPair* g_ns = nullptr;
std::string g_skip;

class KernelFanoutEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    auto ns = std::make_unique<NetnsPair>();
    if (!ns->Make(g_skip)) return;
    // Can this kernel and this build do it at all?
    ns->InRelay([&] {
      Tarnwick probe(0);
      probe.SetKernelFanout(true);
      if (!probe.Start()) {
        g_skip = "cannot start a relay";
      } else if (!probe.kernel_fanout_active()) {
        g_skip = "kernel fan-out does not load here (see the relay's W line)";
      }
      probe.Stop();
    });
    if (g_skip.empty()) g_ns = ns.release();
  }
  void TearDown() override {
    delete g_ns;
    g_ns = nullptr;
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new KernelFanoutEnv);

#define REQUIRE_NAMESPACES()                    \
  do {                                          \
    if (g_ns == nullptr) GTEST_SKIP() << g_skip; \
  } while (0)

constexpr size_t kHelloWithTrailer =
    sizeof(PacketHeader) + sizeof(HelloPayload) + sizeof(HelloTrailer);

// One relay (kernel fan-out or not) and its clients in the peers'
// namespace.
class Session {
 public:
  // bind: the relay listens on 198.18.0.1 alone, not on every address.
  // hub: members over WebSocket too (the test runs the server).
  Session(bool kernel, bool verify, bool v6, bool bind = false, ConnectionHub* hub = nullptr)
      : v6_(v6) {
    g_ns->InRelay([&] {
      relay_ = MakeRelay(kernel, verify);
      if (bind) relay_->SetBindAddress("198.18.0.1");
      relay_->SetConnectionHub(hub);
      started_ = relay_->Start();
    });
    GhostAddrParse(v6 ? "2001:2::1" : "198.18.0.1", started_ ? relay_->BoundPort() : 0, to_);
  }
  ~Session() {
    g_ns->InRelay([&] { relay_->Stop(); });  // detaching is done in the relay's namespace
  }
  bool started() const { return started_; }
  Tarnwick& relay() { return *relay_; }

  static std::unique_ptr<Tarnwick> MakeRelay(bool kernel, bool verify) {
    auto relay = std::make_unique<Tarnwick>(0);
    BudgetLimits generous;  // every client comes from one address
    generous.admit_per_addr = {10000, 10000};
    generous.hello_per_addr = {10000, 10000};
    relay->SetBudgetLimits(generous);
    relay->SetMaxClients(200, CapShares{0, 0});  // and no share per address either
    relay->SetVerifySenders(verify);
    relay->SetKernelFanout(kernel);
    return relay;
  }

  // Another relay takes this one over, as a new process would: the socket
  // and the state cross, the old one's program is let go and the new one
  // loads its own.
  bool HandOver(std::string& why) {
    bool ok = false;
    g_ns->InRelay([&] {
      relay_->PauseForHandOver();
      std::vector<uint8_t> bytes = SnapshotEncode(relay_->Capture());
      Snapshot state;
      auto next = MakeRelay(true, relay_->verify_senders());
      ok = SnapshotDecode(bytes.data(), bytes.size(), GhostMonotonicSeconds(), state, why) &&
           next->Adopt(UniqueFd(::dup(relay_->socket_fd())), state, why) && next->Start();
      relay_->Stop();
      if (ok) relay_ = std::move(next);
    });
    return ok;
  }

  // Joins `room` (answering a verifying relay's Challenge) and, when told
  // to, is then refused for another version. The index of the new client,
  // or -1.
  int Join(const std::string& room, bool refuse = false) {
    Peer p;
    p.fd = g_ns->InPeers([&] {
      UniqueFd fd(::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0));
      GhostAddr local;
      GhostAddrParse(v6_ ? "2001:2::2" : "198.18.0.2", 0, local);
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local.ss), local.len);
      return fd;
    });
    p.room = room;
    p.nonce = 1000 + peers_.size();
    std::string name = "P" + std::to_string(peers_.size());
    std::vector<uint8_t> hello;
    if (!Ask(p, Request(kTypeJoin, room, name, 0, p.nonce), hello)) return -1;
    if (HeaderOf(hello).type == kTypeChallenge) {
      Cookie cookie;
      std::memcpy(cookie.data(), PayloadAs<ChallengePayload>(hello).cookie, cookie.size());
      if (!Ask(p, Request(kTypeJoin, room, name, 0, p.nonce, cookie), hello)) return -1;
    }
    if (hello.size() != kHelloWithTrailer) return -1;
    std::memcpy(&p.id, hello.data() + sizeof(PacketHeader), 4);
    p.proof = TrailerOf(hello).proof;
    if (refuse) {
      if (!Ask(p, Request(kTypePing, room, "", p.proof, p.nonce, {}, {}, 3), hello)) return -1;
      p.refused = true;
    }
    index_of_[p.id] = static_cast<int>(peers_.size());
    peers_.push_back(std::move(p));
    return static_cast<int>(peers_.size()) - 1;
  }

  // A move is answered by a Hello, sent once the relay has moved it.
  bool Move(int i, const std::string& room) {
    std::vector<uint8_t> hello;
    peers_[i].room = room;
    return Ask(peers_[i], Request(kTypePing, room, "", peers_[i].proof, peers_[i].nonce), hello) &&
           hello.size() == kHelloWithTrailer;
  }

  // A keep-alive Ping, not waiting for its Hello (which a firewall may eat).
  void Ping(int i) {
    Send(peers_[i], Request(kTypePing, peers_[i].room, "", peers_[i].proof, peers_[i].nonce));
  }
  uint16_t port(int i) const {
    GhostAddr local;
    local.len = sizeof local.ss;
    ::getsockname(peers_[i].fd.get(), reinterpret_cast<sockaddr*>(&local.ss), &local.len);
    return GhostAddrPort(local);
  }
  // The poses waiting at client i, counted by sender index; the rest is read
  // and dropped.
  std::map<int, int> Received(int i) {
    std::map<int, int> by;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = ::recv(peers_[i].fd.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      if (n < 11 || buf[4] != kTypePose) continue;
      uint32_t id;
      std::memcpy(&id, buf + sizeof(PacketHeader), 4);
      auto it = index_of_.find(id);
      if (it != index_of_.end()) ++by[it->second];
    }
    return by;
  }

  // The same, counted by sender id (for senders that are not the session's).
  std::map<uint32_t, int> ReceivedIds(int i) {
    std::map<uint32_t, int> by;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = ::recv(peers_[i].fd.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      if (n < 11 || buf[4] != kTypePose) continue;
      uint32_t id;
      std::memcpy(&id, buf + sizeof(PacketHeader), 4);
      ++by[id];
    }
    return by;
  }

  bool Leave(int i) {
    size_t before = relay_->ClientCount();
    Send(peers_[i], Packet(kTypeLeave, &peers_[i].proof, 4));
    peers_[i].gone = true;
    return Eventually([&] { return relay_->ClientCount() == before - 1; });
  }

  // Payload byte j is (i * 7 + j) mod 256; bytes 0-3 carry the proof.
  // `to`: another destination than the relay's address it was joined at
  // (another of its host's, another host's, a broadcast address).
  // `size_error`: the header's payload size is that much off.
  void SendPose(int i, uint8_t type, size_t payload, bool with_proof = true,
                const char* to = nullptr, int size_error = 0) {
    int yes = 1;
    ::setsockopt(peers_[i].fd.get(), SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
    std::vector<uint8_t> body(payload);
    for (size_t j = 0; j < payload; ++j) body[j] = static_cast<uint8_t>(i * 7 + j);
    if (payload >= 4) {
      uint32_t first = with_proof ? peers_[i].proof : 0;
      std::memcpy(body.data(), &first, 4);
    }
    GhostAddr other;
    if (to != nullptr) GhostAddrParse(to, GhostAddrPort(to_), other);
    PacketBuf b = Packet(type, body);
    Send(peers_[i], b, to != nullptr ? &other : nullptr, size_error);
  }

  // From now on client i's datagrams carry IPv4 options (four no-ops) or
  // an IPv6 destination-options header (padding only).
  void AddIpOptions(int i) {
    int fd = peers_[i].fd.get();
    if (v6_) {
      uint8_t dstopts[8] = {IPPROTO_UDP, 0, 1, 4, 0, 0, 0, 0};  // PadN
      EXPECT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_DSTOPTS, dstopts, sizeof dstopts), 0);
    } else {
      uint8_t nops[4] = {1, 1, 1, 0};
      EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_OPTIONS, nops, sizeof nops), 0);
    }
  }

  // What each client received, sorted, with the stamped session id
  // replaced by the sender's index so runs with random ids compare.
  std::vector<std::vector<std::vector<uint8_t>>> Collect(size_t expected) {
    std::vector<std::vector<std::vector<uint8_t>>> got(peers_.size());
    size_t total = 0;
    auto read_all = [&] {
      for (size_t i = 0; i < peers_.size(); ++i) {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = ::recv(peers_[i].fd.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
          std::vector<uint8_t> d(buf, buf + n);
          if (d.size() >= sizeof(PacketHeader) + 4) {
            uint32_t id;
            std::memcpy(&id, d.data() + sizeof(PacketHeader), 4);
            auto it = index_of_.find(id);
            uint32_t who = it == index_of_.end() ? 0xFFFFFFFFu : static_cast<uint32_t>(it->second);
            std::memcpy(d.data() + sizeof(PacketHeader), &who, 4);
          }
          got[i].push_back(std::move(d));
          ++total;
        }
      }
      return total >= expected;
    };
    Eventually(read_all, 5.0);
    read_all();  // anything extra that came with the last
    for (auto& g : got) std::sort(g.begin(), g.end());
    return got;
  }

  // Client i's session id, and the index of a session id (-1: none).
  uint32_t id(int i) const { return peers_[i].id; }
  int IndexOf(uint32_t id) const {
    auto it = index_of_.find(id);
    return it == index_of_.end() ? -1 : it->second;
  }
  size_t size() const { return peers_.size(); }
  bool active(int i) const { return !peers_[i].gone; }
  bool refused(int i) const { return peers_[i].refused; }
  const std::string& room(int i) const { return peers_[i].room; }

 private:
  struct Peer {
    UniqueFd fd;
    uint32_t id = 0, proof = 0;
    uint64_t nonce = 0;
    std::string room;
    bool refused = false, gone = false;
  };
  void Send(const Peer& p, PacketBuf b, const GhostAddr* to = nullptr, int size_error = 0) {
    const GhostAddr& a = to != nullptr ? *to : to_;
    size_t n = PacketSize(b);
    b.h.payload_size = static_cast<uint16_t>(b.h.payload_size + size_error);
    ::sendto(p.fd.get(), &b, n, 0, reinterpret_cast<const sockaddr*>(&a.ss), a.len);
  }
  bool Ask(const Peer& p, const PacketBuf& b, std::vector<uint8_t>& hello) {
    Send(p, b);
    pollfd pf{p.fd.get(), POLLIN, 0};
    if (::poll(&pf, 1, 2000) != 1) return false;
    hello.resize(4096);
    ssize_t n = ::recv(p.fd.get(), hello.data(), hello.size(), 0);
    hello.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return !hello.empty();
  }

  bool v6_;
  bool started_ = false;
  std::unique_ptr<Tarnwick> relay_;
  GhostAddr to_;
  std::vector<Peer> peers_;
  std::map<uint32_t, int> index_of_;
};

// kRefused: the last member is refused for another version after joining,
// so it may hear its room but not speak to it.
// kForeign: one member's pose goes to an address of no host, routed
// through the relay's: the host does not forward, so nobody gets it.
// kBroadcast: one member's pose goes to the subnet's broadcast address,
// which the relay's socket takes in; the program leaves it to the relay.
// kElsewhere: the relay listens on one address, and one member's pose goes
// to another address of its host, where no relay listens. kIpOptions: one
// member's pose carries IP options or an IPv6 extension header. kBadSize:
// one member's pose has a payload size its length does not match.
enum class Twist {
  kNone, kRefused, kLeaves, kMoves, kNoProof, kElsewhere, kForeign, kBroadcast, kIpOptions,
  kBadSize
};

struct Case {
  const char* name;
  int members;
  uint8_t type;
  size_t payload;
  bool v6, verify;
  Twist twist;
  int up;  // how many poses the program leaves to the relay (kAll: every one)
};
constexpr int kAll = -1;
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Returns the collected bytes, how many copies the room's rules make, and
// how many poses went to the relay's address.
std::vector<std::vector<std::vector<uint8_t>>> Play(Session& s, const Case& c,
                                                    size_t& expected, size_t& poses) {
  std::vector<std::vector<std::vector<uint8_t>>> none;
  int others = c.twist == Twist::kMoves ? 2 : 0;
  for (int i = 0; i < others; ++i) {
    if (s.Join("OTHER") < 0) return none;
  }
  for (int i = 0; i < c.members; ++i) {
    bool refuse = c.twist == Twist::kRefused && i == c.members - 1;
    if (s.Join("ROOMA", refuse) < 0) return none;
  }
  int first = others;
  if (c.twist == Twist::kLeaves && !s.Leave(first + 1)) return none;
  if (c.twist == Twist::kMoves && !s.Move(first, "OTHER")) return none;

  std::vector<int> senders;
  poses = 0;
  for (int i = 0; i < static_cast<int>(s.size()); ++i) {
    if (!s.active(i)) continue;
    bool proof = !(c.twist == Twist::kNoProof && i == first);
    bool elsewhere = (c.twist == Twist::kElsewhere || c.twist == Twist::kForeign) && i == first;
    bool bad_size = c.twist == Twist::kBadSize && i == first;
    if (c.twist == Twist::kIpOptions && i == first) s.AddIpOptions(i);
    const char* to = !elsewhere ? nullptr : c.twist == Twist::kForeign ? "198.18.7.7" : "198.18.0.3";
    if (c.twist == Twist::kBroadcast && i == first) to = "198.18.0.255";
    s.SendPose(i, c.type, c.payload, proof, to, bad_size ? 1 : 0);
    poses += !elsewhere && !bad_size;
    bool counts = (proof || !c.verify) && !elsewhere && !bad_size && !s.refused(i);
    if (counts) senders.push_back(i);
  }
  // The model: every member gets each other sender's pose.
  expected = 0;
  for (int r = 0; r < static_cast<int>(s.size()); ++r) {
    if (!s.active(r)) continue;
    for (int from : senders) expected += from != r && s.room(from) == s.room(r);
  }
  return s.Collect(expected);
}

class KernelFanoutSameBytes : public ::testing::TestWithParam<Case> {};

TEST_P(KernelFanoutSameBytes, EveryReceiverGetsWhatTheUserSpaceRelaySends) {
  REQUIRE_NAMESPACES();
  const Case& c = GetParam();
  std::vector<std::vector<std::vector<uint8_t>>> got[2];
  size_t expected[2] = {}, poses[2] = {};
  uint64_t in_kernel[2] = {}, poses_in[2] = {}, copies_out[2] = {};
  for (int kernel = 0; kernel < 2; ++kernel) {
    Session s(kernel == 1, c.verify, c.v6, c.twist == Twist::kElsewhere);
    ASSERT_TRUE(s.started());
    ASSERT_EQ(s.relay().kernel_fanout_active(), kernel == 1);
    got[kernel] = Play(s, c, expected[kernel], poses[kernel]);
    ASSERT_EQ(got[kernel].size(), s.size()) << "a client could not join";
    // A pose left to the relay may still be on its way when the copies the
    // kernel made have all arrived, and a send is counted just after it.
    const RelayMetrics& m = s.relay().metrics();
    Eventually([&] {
      in_kernel[kernel] = TarnwickTestPeer::KernelPoses(s.relay());
      poses_in[kernel] = m.rx_pose.Get() + m.rx_pose_chunk.Get();
      copies_out[kernel] = m.sent_pose.Get();
      return poses_in[kernel] >= poses[kernel] && copies_out[kernel] >= expected[kernel];
    });
  }
  // The program's counts join the relay's own series.
  EXPECT_EQ(poses_in[0], poses[0]);
  EXPECT_EQ(poses_in[1], poses_in[0]);
  EXPECT_EQ(copies_out[1], copies_out[0]);
  ASSERT_EQ(expected[0], expected[1]);
  size_t total = 0;
  for (size_t r = 0; r < got[0].size(); ++r) {
    total += got[0][r].size();
    for (const auto& d : got[0][r]) {
      uint32_t from;
      std::memcpy(&from, d.data() + sizeof(PacketHeader), std::min<size_t>(4, d.size() - 7));
      if (d.size() >= 11) {
        EXPECT_NE(from, r) << "client " << r << " got its own pose";
      }
      EXPECT_EQ(d.size(), sizeof(PacketHeader) + c.payload);
      EXPECT_EQ(d[4], c.type);
    }
    EXPECT_EQ(got[1][r], got[0][r]) << "client " << r << " got other bytes in the kernel";
  }
  EXPECT_EQ(total, expected[0]);
  EXPECT_EQ(in_kernel[0], 0u);
  EXPECT_EQ(in_kernel[1], c.up == kAll ? 0 : poses[1] - static_cast<size_t>(c.up))
      << "poses the kernel copied";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelFanoutSameBytes,
    ::testing::Values(
        Case{"room_of_2", 2, kTypePose, 32, false, false, Twist::kNone, 0},
        Case{"room_of_4_chunks_v6", 4, kTypePoseChunk, 200, true, false, Twist::kNone, 0},
        Case{"room_of_64", 64, kTypePose, 48, false, false, Twist::kNone, 0},
        Case{"room_of_65_goes_up", 65, kTypePose, 48, false, false, Twist::kNone, kAll},
        Case{"empty_payload_goes_up", 3, kTypePose, 0, false, false, Twist::kNone, kAll},
        Case{"largest_unfragmented_v6", 3, kTypePose, 1500 - 40 - 8 - 7, true, false,
             Twist::kNone, 0},
        Case{"largest_payload_fragments_go_up", 3, kTypePoseChunk, kGhostMaxPayload, false,
             false, Twist::kNone, kAll},
        Case{"verifying_with_a_refused_member", 4, kTypePose, 64, false, true,
             Twist::kRefused, 1},
        Case{"open_with_a_refused_member", 3, kTypePose, 64, true, false, Twist::kRefused, 1},
        Case{"verifying_pose_without_proof", 3, kTypePose, 64, true, true, Twist::kNoProof, 1},
        Case{"member_that_left", 4, kTypePose, 64, false, false, Twist::kLeaves, 0},
        Case{"member_that_moved", 3, kTypePose, 64, true, true, Twist::kMoves, 0},
        Case{"pose_to_an_address_the_relay_is_not_on", 3, kTypePose, 64, false, false,
             Twist::kElsewhere, 0},
        Case{"pose_to_another_hosts_address", 3, kTypePose, 64, false, false, Twist::kForeign,
             0},
        Case{"pose_to_the_broadcast_address_goes_up", 3, kTypePose, 64, false, false,
             Twist::kBroadcast, 1},
        Case{"ip_options_go_up", 3, kTypePose, 64, false, false, Twist::kIpOptions, 1},
        Case{"ipv6_extension_header_goes_up", 3, kTypePose, 64, true, false, Twist::kIpOptions, 1},
        Case{"payload_size_mismatch_goes_up", 3, kTypePoseChunk, 64, false, false,
             Twist::kBadSize, 0}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The relay sees one pose a second from each member, which keeps a member
// that only sends poses; one that posed through the kernel and then went
// silent is forgotten like any other. The two senders are out of step, and
// what the relay sends up keeps every receiver cleared (seen leaving within
// 3 s) all along: no copy goes up for want of it.
TEST(KernelFanout, AMemberThatOnlySendsPosesStaysAndOneThatStopsExpires) {
  REQUIRE_NAMESPACES();
  Session s(true, true, false);
  ASSERT_TRUE(s.started());
  int a = s.Join("KEEP"), b = s.Join("KEEP"), silent = s.Join("KEEP");
  ASSERT_GE(silent, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // 8 s of silence expires a client; 10 s of poses every 250 ms, b's half
  // a period after a's.
  for (int tick = 0; tick < 40; ++tick) {
    s.SendPose(a, kTypePose, 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(125));
    s.SendPose(b, kTypePose, 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(125));
  }
  const RelayMetrics& m = s.relay().metrics();
  EXPECT_TRUE(Eventually([&] { return s.relay().ClientCount() == 2; }, 2.0))
      << s.relay().ClientCount() << " clients";
  EXPECT_GE(TarnwickTestPeer::KernelPoses(s.relay()), 50u)
      << "sampled " << m.kernel_sampled.Get() << ", receiver not seen "
      << m.kernel_uncleared.Get();
  EXPECT_EQ(m.kernel_uncleared.Get(), 0u) << "copies sent up for a receiver not seen leaving";
  // Now b stops: it goes within a second of the 8 s, a stays.
  auto stopped = std::chrono::steady_clock::now();
  for (int tick = 0; s.relay().ClientCount() == 2 && tick < 44; ++tick) {
    s.SendPose(a, kTypePose, 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  double gone_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped)
                          .count();
  EXPECT_EQ(s.relay().ClientCount(), 1u);
  EXPECT_GE(gone_after, 7.0);
  EXPECT_LE(gone_after, 10.0);
}

// A take-over with the kernel copying: the new relay loads its own program
// and fills its maps from the state it took, the members keep their ids,
// and every pose arrives, those sent during the hand-over included (they
// go up to the socket while no program is attached, and wait there).
TEST(KernelFanout, ATakeOverKeepsTheRoomAndLosesNoPose) {
  REQUIRE_NAMESPACES();
  Session s(true, true, false);
  ASSERT_TRUE(s.started());
  int a = s.Join("HAND"), b = s.Join("HAND"), c = s.Join("HAND");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  auto send_all = [&](int times) {
    for (int k = 0; k < times; ++k) {
      for (int i : {a, b, c}) s.SendPose(i, kTypePose, 32);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  send_all(20);
  std::string why;
  ASSERT_TRUE(s.HandOver(why)) << why;
  send_all(20);
  EXPECT_TRUE(s.relay().kernel_fanout_active());
  std::map<int, std::map<int, int>> got;
  EXPECT_TRUE(Eventually([&] {
    for (int i : {a, b, c}) {
      for (auto [from, n] : s.Received(i)) got[i][from] += n;
    }
    for (int i : {a, b, c}) {
      for (int j : {a, b, c}) {
        if (i != j && got[i][j] != 40) return false;
      }
    }
    return true;
  })) << "a got " << got[a][b] << "/" << got[a][c] << ", b " << got[b][a] << "/" << got[b][c]
      << ", c " << got[c][a] << "/" << got[c][b] << " of 40";
  EXPECT_EQ(s.relay().ClientCount(), 3u);
  EXPECT_EQ(s.relay().metrics().admissions.Get(), 0u) << "nobody admitted afresh";
  EXPECT_TRUE(s.Move(a, "HAND")) << "a's proof still counts";
}

// A room with a WebSocket member: the kernel copies each UDP member's pose
// to the other UDP members and sends it up marked, and the relay copies it
// to the WebSocket member alone; each receiver gets each pose once, and the
// relay counts each pose once.
TEST(KernelFanout, AMixedRoomGetsKernelCopiesAndTheRelaysEachOnce) {
  REQUIRE_NAMESPACES();
  ConnectionHub hub;
  Session s(true, true, false, false, &hub);
  ASSERT_TRUE(s.started());
  std::unique_ptr<WebSocketServer> server;
  g_ns->InRelay([&] {
    server = std::make_unique<WebSocketServer>(hub, s.relay().door_metrics());
    WebSocketServer::Options o;
    o.address = "198.18.0.1";
    std::string why;
    EXPECT_TRUE(server->Start(o, why)) << why;
  });
  const int kUdp = 3, kPoses = 30;
  for (int i = 0; i < kUdp; ++i) ASSERT_GE(s.Join("MIXK"), 0);
  WsClient<> ws;
  ws.Adopt(g_ns->InPeers([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
  ASSERT_TRUE(ws.Connect(server->port(), "", "tarnwick", 3, 0, "198.18.0.1"));
  PacketBuf join;
  ghost_client::Credentials cred;
  cred.nonce = 9;
  ghost_client::BuildJoinLike(join, kTypeJoin, "MIXK", "web", kGhostVersion, cred);
  ASSERT_TRUE(ws.Send(join));
  auto hello = ws.ReadType(kTypeHello);
  ASSERT_TRUE(hello);
  uint32_t ws_id;
  std::memcpy(&ws_id, hello->data() + sizeof(PacketHeader), 4);
  ASSERT_NE(ws_id, 0u);

  for (int k = 0; k < kPoses; ++k) {
    for (int i = 0; i < kUdp; ++i) s.SendPose(i, kTypePose, 24);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::map<int, int> at_ws;
  for (int got = 0; got < kUdp * kPoses;) {
    auto m = ws.Read(2.0);
    if (!m) break;
    if ((*m)[4] != kTypePose) continue;
    uint32_t from;
    std::memcpy(&from, m->data() + sizeof(PacketHeader), 4);
    ++at_ws[s.IndexOf(from)];
    ++got;
  }
  for (int i = 0; i < kUdp; ++i) EXPECT_EQ(at_ws[i], kPoses) << "at the browser from " << i;
  for (int r = 0; r < kUdp; ++r) {
    std::map<int, int> got;
    Eventually([&] {
      for (auto [from, n] : s.Received(r)) got[from] += n;
      return static_cast<int>(got.size()) == kUdp - 1 && got.begin()->second == kPoses &&
             got.rbegin()->second == kPoses;
    });
    for (int i = 0; i < kUdp; ++i) {
      EXPECT_EQ(got[i], i == r ? 0 : kPoses) << "at " << r << " from " << i;
    }
  }
  uint64_t in_kernel = TarnwickTestPeer::KernelPoses(s.relay());
  EXPECT_GE(in_kernel, static_cast<uint64_t>(kUdp * (kPoses - 2))) << "most copied in the kernel";
  const RelayMetrics& m = s.relay().metrics();
  EXPECT_EQ(m.rx_pose.Get(), static_cast<uint64_t>(kUdp * kPoses)) << "each pose counted once";
  EXPECT_EQ(m.ws_sent_pose.Get(), static_cast<uint64_t>(kUdp * kPoses));
  EXPECT_EQ(m.rx_other.Get(), 0u) << "no marked copy taken for an unknown type";
  g_ns->InRelay([&] { server->Stop(); });
}

// A room with a sealed member: its datagrams are sealed for it alone, so
// the kernel copies each plain member's pose to the other plain members
// and sends it up marked, and the relay seals it for the sealed member;
// the sealed member's poses go up (the program does not know its address)
// and the relay copies them to everyone. Each receiver gets each pose once.
TEST(KernelFanout, ASealedMemberIsReachedByTheRelayAlone) {
  REQUIRE_NAMESPACES();
  Session s(true, true, false);
  ASSERT_TRUE(s.started());
  const int kUdp = 3, kPoses = 30;
  for (int i = 0; i < kUdp; ++i) ASSERT_GE(s.Join("SEALK"), 0);
  ghost_client::Client sealed;
  sealed.SetSealed(true);
  std::string error;
  ASSERT_TRUE(g_ns->InPeers([&] {
    return sealed.Open("198.18.0.1:" + std::to_string(s.relay().BoundPort()), error);
  })) << error;
  auto hello = sealed.Join("SEALK", "sealed", 3000);
  ASSERT_TRUE(hello && !hello->refused());
  ASSERT_TRUE(sealed.established());
  uint32_t sealed_id = hello->session_id;
  for (int k = 0; k < kPoses; ++k) {
    for (int i = 0; i < kUdp; ++i) s.SendPose(i, kTypePose, 24);
    const uint8_t pose[24] = {};
    sealed.SendPose(pose, sizeof pose);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::map<int, int> at_sealed;
  Eventually([&] {
    for (auto m = sealed.Receive(0); m.kind != ghost_client::Message::kTimeout;
         m = sealed.Receive(0)) {
      if (m.kind == ghost_client::Message::kPose) ++at_sealed[s.IndexOf(m.pose.sender)];
    }
    return at_sealed.size() == kUdp && at_sealed.begin()->second == kPoses &&
           at_sealed.rbegin()->second == kPoses;
  }, 3);
  for (int i = 0; i < kUdp; ++i) EXPECT_EQ(at_sealed[i], kPoses) << "at the sealed one from " << i;
  for (int r = 0; r < kUdp; ++r) {
    std::map<uint32_t, int> got;
    Eventually([&] {
      for (auto [from, n] : s.ReceivedIds(r)) got[from] += n;
      return static_cast<int>(got.size()) == kUdp && got[sealed_id] == kPoses;
    });
    EXPECT_EQ(got[sealed_id], kPoses) << "at " << r << " from the sealed one";
  }
  EXPECT_GE(TarnwickTestPeer::KernelPoses(s.relay()), static_cast<uint64_t>(kUdp * (kPoses - 2)))
      << "the plain members' poses copied in the kernel";
  EXPECT_EQ(s.relay().metrics().rx_pose.Get(), static_cast<uint64_t>((kUdp + 1) * kPoses))
      << "each pose counted once";
}

// The host's firewall, against both modes: an INPUT rule that drops a
// member makes the relay forget it within the expiry time, after which
// nobody gets its poses (in user space nobody gets any); an OUTPUT rule
// that drops a receiver leaves it without copies within 3 s, while the
// others get every pose.
TEST(KernelFanout, TheHostFirewallAppliesInBothModes) {
  REQUIRE_NAMESPACES();
  for (bool kernel : {false, true}) {
    SCOPED_TRACE(kernel ? "kernel fan-out" : "user space");
    Session s(kernel, true, false);
    ASSERT_TRUE(s.started());
    int a = s.Join("WALL"), b = s.Join("WALL"), c = s.Join("WALL");
    ASSERT_GE(c, 0);
    std::map<int, int> got[3];
    // Poses from a and b every 100 ms, keep-alives every 2 s; what each
    // client got in the window's last `tail` seconds.
    auto play = [&](double seconds, double tail, bool a_poses) {
      for (auto& g : got) g.clear();
      int ticks = static_cast<int>(seconds * 10);
      for (int t = 0; t < ticks; ++t) {
        if (a_poses) s.SendPose(a, kTypePose, 16);
        s.SendPose(b, kTypePose, 16);
        if (t % 20 == 0) {
          for (int i : {a, b, c}) s.Ping(i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bool counting = t >= ticks - static_cast<int>(tail * 10);
        for (int i : {a, b, c}) {
          for (auto [from, n] : s.Received(i)) {
            if (counting) got[i][from] += n;
          }
        }
      }
    };
    std::string out_rule = "OUTPUT -p udp --dport " + std::to_string(s.port(c)) + " -j DROP";
    ASSERT_TRUE(g_ns->InRelayShell("iptables -I " + out_rule));
    play(5.0, 1.5, true);
    ASSERT_TRUE(g_ns->InRelayShell("iptables -D " + out_rule));
    EXPECT_EQ(got[c][a] + got[c][b], 0) << "copies past the OUTPUT rule";
    EXPECT_GE(got[a][b], 14);
    EXPECT_GE(got[b][a], 14);

    std::string in_rule = "INPUT -p udp --sport " + std::to_string(s.port(a)) + " -j DROP";
    ASSERT_TRUE(g_ns->InRelayShell("iptables -I " + in_rule));
    auto dropped = std::chrono::steady_clock::now();
    play(1.0, 1.0, true);
    int in_first_second = got[b][a];
    for (int t = 0; t < 100 && s.relay().ClientCount() == 3; ++t) play(0.1, 0.1, true);
    double forgotten = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped)
                           .count();
    EXPECT_EQ(s.relay().ClientCount(), 2u);
    EXPECT_LE(forgotten, 9.5);
    play(1.5, 1.0, true);
    ASSERT_TRUE(g_ns->InRelayShell("iptables -D " + in_rule));
    EXPECT_EQ(got[b][a] + got[c][a], 0) << "poses of a forgotten member";
    std::printf("%s: the member dropped by INPUT forgotten after %.1f s; %d of its poses got "
                "through in the first second\n",
                kernel ? "kernel fan-out" : "user space", forgotten, in_first_second);
    if (!kernel) {
      EXPECT_EQ(in_first_second, 0);
    }
  }
}

// A relay whose interface comes up after it started (early at boot)
// attaches to it then, copies in the kernel, and lets it go when it goes.
TEST(KernelFanout, InterfacesThatComeLaterAreAttachedAndThoseThatGoAreLeft) {
  REQUIRE_NAMESPACES();
  NetnsPair late;
  std::string why;
  ASSERT_TRUE(late.Make(why, false, "l")) << why;  // beside the shared pair, not over it
  std::unique_ptr<Tarnwick> relay;
  late.InRelay([&] {
    relay = std::make_unique<Tarnwick>(0);
    relay->SetKernelFanout(true);
    ASSERT_TRUE(relay->Start());
  });
  const RelayMetrics& m = relay->metrics();
  EXPECT_EQ(m.kernel_fanout.Get(), 0u);
  ASSERT_TRUE(late.Link(true));
  EXPECT_TRUE(Eventually([&] { return m.kernel_fanout_interfaces.Get() == 1; }, 3.0));
  EXPECT_EQ(m.kernel_fanout.Get(), 1u);
  ASSERT_TRUE(late.Link(false));
  EXPECT_TRUE(Eventually([&] { return m.kernel_fanout_interfaces.Get() == 0; }, 3.0));
  EXPECT_EQ(m.kernel_fanout.Get(), 0u);
  late.InRelay([&] { relay->Stop(); });
}

// The relay as a process: a W line when the program cannot load, and the
// filter it attaches is taken away on SIGTERM and replaced, not stacked,
// after a kill.
int IngressFilters() {
  std::string cmd = "ip netns exec " + g_ns->relay() + " tc filter show dev " +
                    g_ns->relay_if() + " ingress | grep -c tarnwick_fanout";
  FILE* f = ::popen(cmd.c_str(), "r");
  int n = -1;
  if (f != nullptr) {
    if (std::fscanf(f, "%d", &n) != 1) n = -1;
    ::pclose(f);
  }
  return n;
}

// The W line names what stands in the way, and the relay copies in user
// space: no capabilities, or every capability but a seccomp filter on
// bpf(), as systemd-nspawn sets.
TEST(KernelFanout, WhenItCannotLoadTheRelaySaysWhyAndCopiesInUserSpace) {
  REQUIRE_NAMESPACES();
  struct Case {
    const char* what;
    std::vector<std::string> wrap;
    const char* reason;
  };
  const Case cases[] = {
      {"no capabilities",
       {"/usr/bin/setpriv", "--bounding-set=-all", "--inh-caps=-all"},
       "lacks CAP_BPF, CAP_PERFMON, CAP_NET_ADMIN"},
      {"bpf() filtered", {SECCOMP_DENY_BIN, "bpf"}, "a seccomp filter refuses the bpf() system call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {"/usr/bin/ip", "netns", "exec", g_ns->relay()};
    argv.insert(argv.end(), c.wrap.begin(), c.wrap.end());
    argv.insert(argv.end(), {TARNWICK_BIN, "--port", "0", "--kernel-fanout"});
    ChildProcess relay(argv);
    EXPECT_TRUE(relay.WaitForError("kernel fan-out off: ", 10.0)) << relay.err();
    EXPECT_NE(relay.err().find(c.reason), std::string::npos) << relay.err();
    ASSERT_TRUE(relay.WaitForOutput("tarnwick: listening on UDP ", 10.0)) << relay.out();
    EXPECT_EQ(relay.out().find("(kernel fan-out)"), std::string::npos) << relay.out();
    EXPECT_EQ(IngressFilters(), 0);
  }
}

TEST(KernelFanout, TheFilterGoesOnStopAndALeftoverIsReplaced) {
  REQUIRE_NAMESPACES();
  std::vector<std::string> argv = {"/usr/bin/ip", "netns", "exec", g_ns->relay(), TARNWICK_BIN,
                                   "--port", "40777", "--kernel-fanout"};
  {
    ChildProcess killed(argv);
    ASSERT_TRUE(killed.WaitForOutput("listening on UDP 40777 (kernel fan-out)", 10.0))
        << killed.out() << killed.err();
    EXPECT_EQ(IngressFilters(), 1);
    killed.Signal(SIGKILL);
    killed.WaitExit(5.0);
  }
  EXPECT_EQ(IngressFilters(), 1) << "a killed relay cannot take its filter away";
  ChildProcess again(argv);
  ASSERT_TRUE(again.WaitForOutput("listening on UDP 40777 (kernel fan-out)", 10.0))
      << again.out() << again.err();
  EXPECT_EQ(IngressFilters(), 1) << "stacked on the leftover";
  again.Signal(SIGTERM);
  EXPECT_EQ(again.WaitExit(10.0), 0);
  EXPECT_EQ(IngressFilters(), 0);

  // A start that fails after the relay is up (its metrics address is not
  // this host's) takes the filter away too.
  argv.insert(argv.end(), {"--metrics", "198.18.0.2:9100"});
  ChildProcess failed(argv);
  EXPECT_EQ(failed.WaitExit(10.0), 1) << failed.err();
  EXPECT_NE(failed.err().find("failed to serve metrics"), std::string::npos) << failed.err();
  EXPECT_EQ(IngressFilters(), 0);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
