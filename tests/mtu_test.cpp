// SPDX-License-Identifier: MIT
// Poses larger than an ordinary network's MTU, through the real kernel: the
// test moves into a network namespace of its own (gone when it exits) whose
// loopback has an MTU of 1500, runs the relay there as a process, and checks
// every copy byte for byte. The relay is stopped while the poses arrive, so
// they reach it as one batch and each member's copies leave together: the
// case that segmentation offload must not lose.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <cstring>
#include <regex>

#include "eventually.h"
#include "packets.h"
#include "process.h"

namespace korvid::native_ghost::testing {
namespace {

// False, with the reason, where this process may not make a namespace.
bool EnterNamespaceWithMtu(int mtu, std::string& why) {
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
    return false;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq r{};
  std::strcpy(r.ifr_name, "lo");
  r.ifr_mtu = mtu;
  bool ok = ioctl(s, SIOCSIFMTU, &r) == 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
  if (!ok) why = std::string("cannot set up loopback: ") + std::strerror(errno);
  close(s);
  return ok;
}

class Member {
 public:
  explicit Member(const char* ip) : at_(Addr6(ip, 0)) {
    fd_ = socket(at_.ss.ss_family, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    bind(fd_, reinterpret_cast<sockaddr*>(&at_.ss), at_.len);
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Member() { close(fd_); }

  void SendTo(uint16_t port, const PacketBuf& p) {
    GhostAddr relay = Addr6(at_.ss.ss_family == AF_INET6 ? "::1" : "127.0.0.1", port);
    sendto(fd_, &p, PacketSize(p), 0, reinterpret_cast<sockaddr*>(&relay.ss), relay.len);
  }
  // The next datagram, empty after 200 ms of silence.
  std::vector<uint8_t> Next() {
    std::vector<uint8_t> buf(65536);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  uint32_t Join(uint16_t port) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      SendTo(port, JoinPacket("MTU1", "m"));
      std::vector<uint8_t> d = Next();
      if (d.size() == 694) return PayloadAs<HelloPayload>(d).session_id;
    }
    return 0;
  }

 private:
  GhostAddr at_;
  int fd_ = -1;
};

struct Setup {
  const char* name;
  std::vector<std::string> args;
  const char* receivers[2];
};

void PrintTo(const Setup& s, std::ostream* os) { *os << s.name; }

class LargePoses : public ::testing::TestWithParam<Setup> {};

TEST_P(LargePoses, EveryCopyArrivesWhole) {
  std::string why;
  if (!EnterNamespaceWithMtu(1500, why)) GTEST_SKIP() << why;
  std::vector<std::string> argv = {TARNWICK_BIN, "--port", "0"};
  for (const auto& a : GetParam().args) argv.push_back(a);
  ChildProcess relay(argv);
  ASSERT_TRUE(relay.WaitForOutput("\n", 5.0)) << relay.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(relay.out(), m, std::regex("listening on UDP (\\d+)")));
  auto port = static_cast<uint16_t>(std::stoi(m[1].str()));

  Member sender("127.0.0.2");
  Member a(GetParam().receivers[0]), b(GetParam().receivers[1]);
  uint32_t id = sender.Join(port);
  ASSERT_NE(id, 0u);
  ASSERT_NE(a.Join(port), 0u);
  ASSERT_NE(b.Join(port), 0u);

  constexpr int kPoses = 40;
  for (int size : {1200, 2000, 3200}) {
    SCOPED_TRACE("poses of " + std::to_string(size) + " bytes");
    std::vector<PacketBuf> poses;
    relay.Signal(SIGSTOP);
    for (int i = 0; i < kPoses; ++i) {
      std::vector<uint8_t> payload(static_cast<size_t>(size));
      for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(k * 7 + i);
      poses.push_back(Packet(kTypePose, payload));
      sender.SendTo(port, poses.back());
      std::memcpy(poses.back().payload, &id, sizeof id);  // as the relay stamps it
    }
    relay.Signal(SIGCONT);
    for (Member* r : {&a, &b}) {
      for (int i = 0; i < kPoses; ++i) {
        std::vector<uint8_t> got = r->Next();
        const auto* want = reinterpret_cast<const uint8_t*>(&poses[static_cast<size_t>(i)]);
        ASSERT_EQ(got, std::vector<uint8_t>(want, want + 7 + size)) << "copy " << i;
      }
    }
  }
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.WaitExit(5.0), 0);
  EXPECT_EQ(relay.err().find("could not send"), std::string::npos) << relay.err();
}

INSTANTIATE_TEST_SUITE_P(
    Mtu1500, LargePoses,
    ::testing::Values(Setup{"DualStack", {}, {"127.0.0.3", "::1"}},
                      Setup{"Ipv4Socket", {"--bind", "127.0.0.1"}, {"127.0.0.3", "127.0.0.4"}},
                      Setup{"NoSegmentation", {"--no-gso"}, {"127.0.0.3", "::1"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvid::native_ghost::testing
