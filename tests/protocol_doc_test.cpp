// docs/protocol.md's test vectors against a running relay: each request is
// sent as written there and each reply compared byte for byte, so the
// document cannot drift from the program.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "korvid_native_tarnwick.h"
#include "packets.h"

namespace korvid::native_ghost::testing {
namespace {

// ```vector NAME blocks: hex bytes, "00*N" for N zero bytes.
std::map<std::string, std::vector<uint8_t>> Vectors() {
  std::ifstream doc(std::string(TARNWICK_SOURCE_DIR) + "/docs/protocol.md");
  std::map<std::string, std::vector<uint8_t>> out;
  std::string line, name;
  while (std::getline(doc, line)) {
    if (line.rfind("```vector ", 0) == 0) {
      name = line.substr(10);
      out[name];
    } else if (line.rfind("```", 0) == 0) {
      name.clear();
    } else if (!name.empty()) {
      std::istringstream words(line);
      std::string w;
      while (words >> w) {
        size_t star = w.find('*');
        int count = star == std::string::npos ? 1 : std::stoi(w.substr(star + 1));
        auto byte = static_cast<uint8_t>(std::stoul(w.substr(0, star), nullptr, 16));
        out[name].insert(out[name].end(), static_cast<size_t>(count), byte);
      }
    }
  }
  return out;
}

struct Peer {
  explicit Peer(const char* ip) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    GhostAddr a = Addr(ip, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { ::close(fd); }
  void Send(const std::vector<uint8_t>& d, uint16_t port) {
    GhostSockSendTo(fd, Addr("127.0.0.1", port), d.data(), static_cast<int>(d.size()));
  }
  std::vector<uint8_t> Receive() {
    uint8_t buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(buf, buf + n);
  }
  int fd;
};

TEST(ProtocolDoc, VectorsMatchTheRelay) {
  auto v = Vectors();
  for (const char* name : {"join", "hello", "pose_sent", "pose_forwarded", "list", "rooms"}) {
    ASSERT_FALSE(v[name].empty()) << "no vector '" << name << "' in docs/protocol.md";
  }
  EXPECT_EQ(v["hello"].size(), 694u);
  EXPECT_EQ(v["rooms"].size(), 1273u);

  Tarnwick relay(0);
  ASSERT_TRUE(relay.Start());
  uint16_t port = relay.BoundPort();
  Peer alice("127.0.1.1"), bob("127.0.1.2");
  alice.Send(v["join"], port);
  EXPECT_EQ(alice.Receive(), v["hello"]);
  PacketBuf join = JoinPacket("AB12", "bob");
  bob.Send(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&join),
                                reinterpret_cast<uint8_t*>(&join) + PacketSize(join)),
           port);
  ASSERT_EQ(bob.Receive().size(), 694u);
  alice.Send(v["pose_sent"], port);
  EXPECT_EQ(bob.Receive(), v["pose_forwarded"]);
  alice.Send(v["list"], port);
  EXPECT_EQ(alice.Receive(), v["rooms"]);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
