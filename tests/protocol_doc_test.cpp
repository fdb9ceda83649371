// SPDX-License-Identifier: MIT
// docs/protocol.md's test vectors against a running relay: each request is
// sent as written there and each reply compared byte for byte, and its
// table of times against the relay's, so the document cannot drift from
// the program.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "korvid_native_ghost_times.h"
#include "korvid_native_tarnwick.h"
#include "packets.h"

namespace korvid::native_ghost::testing {
namespace {

// One byte of a vector, or a wildcard: "??" a byte of the proof, "##" a
// byte of a random session id, "cc" a byte of a cookie.
using Vector = std::vector<int>;
constexpr int kProofByte = -1, kIdByte = -2, kCookieByte = -3;

std::ifstream Doc() { return std::ifstream(std::string(TARNWICK_SOURCE_DIR) + "/docs/protocol.md"); }

// ```vector NAME blocks: hex bytes, "00*N" for N zero bytes, and wildcards.
std::map<std::string, Vector> Vectors() {
  std::ifstream doc = Doc();
  std::map<std::string, Vector> out;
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
        int byte = w == "??"   ? kProofByte
                   : w == "##" ? kIdByte
                   : w == "cc" ? kCookieByte
                               : static_cast<int>(std::stoul(w.substr(0, star), nullptr, 16));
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
  void Send(const std::vector<uint8_t>& d, uint16_t port) const {
    GhostSockSendTo(fd, Addr("127.0.0.1", port), d.data(), static_cast<int>(d.size()));
  }
  std::vector<uint8_t> Receive() {
    uint8_t buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(buf, buf + n);
  }
  int fd;
};

// A request's bytes, with the proof and the cookie filled in where the
// vector has wildcards.
std::vector<uint8_t> Fill(const Vector& v, const std::vector<uint8_t>& proof,
                          const std::vector<uint8_t>& cookie = {}) {
  std::vector<uint8_t> out;
  size_t p = 0, c = 0;
  for (int b : v) {
    out.push_back(b >= 0 ? static_cast<uint8_t>(b)
                  : b == kProofByte ? proof.at(p++ % 4)
                                    : cookie.at(c++));
  }
  return out;
}

// The bytes a reply has where `want` has the wildcard `which`.
std::vector<uint8_t> Wild(const std::vector<uint8_t>& got, const Vector& want, int which) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (want[i] == which) out.push_back(got[i]);
  }
  return out;
}

// Whether a reply matches, wildcards matching any byte.
bool Matches(const std::vector<uint8_t>& got, const Vector& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (want[i] >= 0 && got[i] != want[i]) return false;
  }
  return true;
}

std::vector<uint8_t> Bytes(const PacketBuf& p) {
  auto* b = reinterpret_cast<const uint8_t*>(&p);
  return std::vector<uint8_t>(b, b + PacketSize(p));
}

TEST(ProtocolDoc, VectorsMatchTheRelay) {
  auto v = Vectors();
  for (const char* name : {"join", "hello", "pose_sent", "pose_forwarded", "list", "rooms",
                           "join_plain", "hello_plain"}) {
    ASSERT_FALSE(v[name].empty()) << "no vector '" << name << "' in docs/protocol.md";
  }
  EXPECT_EQ(v["join"].size(), 7u + kRequestPayload);
  EXPECT_EQ(v["hello"].size(), 706u);
  EXPECT_EQ(v["hello_plain"].size(), 694u);
  EXPECT_EQ(v["rooms"].size(), 1281u);

  Tarnwick relay(0);
  ASSERT_TRUE(relay.Start());
  uint16_t port = relay.BoundPort();
  Peer alice("127.0.1.1"), bob("127.0.1.2"), carl("127.0.1.3");
  alice.Send(Fill(v["join"], {}), port);
  std::vector<uint8_t> hello = alice.Receive();
  EXPECT_TRUE(Matches(hello, v["hello"]));
  std::vector<uint8_t> proof = Wild(hello, v["hello"], kProofByte);
  ASSERT_EQ(proof.size(), 4u);
  bob.Send(Bytes(Request(kTypeJoin, "AB12", "bob", 0, 99)), port);
  ASSERT_EQ(bob.Receive().size(), 706u);
  alice.Send(Fill(v["pose_sent"], proof), port);
  EXPECT_TRUE(Matches(bob.Receive(), v["pose_forwarded"]));
  alice.Send(Fill(v["list"], proof), port);
  EXPECT_TRUE(Matches(alice.Receive(), v["rooms"]));
  carl.Send(Fill(v["join_plain"], proof), port);
  EXPECT_TRUE(Matches(carl.Receive(), v["hello_plain"]));
}

// The walkthrough on a verifying relay: the Challenge, the Join with its
// cookie, the Hello with a random id; poses that count; the List the same
// way; and the refusals, for an older client and at a full relay.
TEST(ProtocolDoc, VerifyingRelayVectors) {
  auto v = Vectors();
  for (const char* name : {"challenge", "join_cookie", "hello_verifying", "challenge_list",
                           "list_cookie", "refusal_outdated", "refusal_full"}) {
    ASSERT_FALSE(v[name].empty()) << "no vector '" << name << "' in docs/protocol.md";
  }
  Tarnwick relay(0);
  relay.SetVerifySenders(true);
  ASSERT_TRUE(relay.Start());
  uint16_t port = relay.BoundPort();
  Peer alice("127.0.1.1"), bob("127.0.2.1"), carl("127.0.3.1");
  alice.Send(Fill(v["join"], {}), port);
  std::vector<uint8_t> challenge = alice.Receive();
  ASSERT_TRUE(Matches(challenge, v["challenge"]));
  EXPECT_EQ(relay.ClientCount(), 0u);
  std::vector<uint8_t> cookie = Wild(challenge, v["challenge"], kCookieByte);
  alice.Send(Fill(v["join_cookie"], {}, cookie), port);
  std::vector<uint8_t> hello = alice.Receive();
  ASSERT_TRUE(Matches(hello, v["hello_verifying"]));
  std::vector<uint8_t> proof = Wild(hello, v["hello_verifying"], kProofByte);
  std::vector<uint8_t> id = Wild(hello, v["hello_verifying"], kIdByte);
  // Bob the same way (his Hellos list Alice, so they are not the vector's).
  bob.Send(Bytes(Request(kTypeJoin, "AB12", "bob", 0, 5)), port);
  challenge = bob.Receive();
  ASSERT_EQ(challenge.size(), 31u);
  Cookie bob_cookie;
  std::memcpy(bob_cookie.data(), challenge.data() + 15, bob_cookie.size());
  bob.Send(Bytes(Request(kTypeJoin, "AB12", "bob", 0, 5, bob_cookie)), port);
  ASSERT_EQ(bob.Receive().size(), 706u);
  alice.Send(Fill(v["pose_sent"], {0, 0, 0, 0}), port);  // no proof: dropped
  alice.Send(Fill(v["pose_sent"], proof), port);
  std::vector<uint8_t> got = bob.Receive();
  ASSERT_EQ(got.size(), v["pose_forwarded"].size());
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 7, got.begin() + 11), id);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 11, got.end()),
            (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(relay.metrics().dropped_bad_proof.Get(), 1u);

  alice.Send(Fill(v["list"], {}), port);
  challenge = alice.Receive();
  ASSERT_TRUE(Matches(challenge, v["challenge_list"]));
  alice.Send(Fill(v["list_cookie"], {}, Wild(challenge, v["challenge_list"], kCookieByte)),
             port);
  EXPECT_TRUE(Matches(alice.Receive(), v["rooms"]));

  carl.Send(Fill(v["join_plain"], {}), port);
  EXPECT_TRUE(Matches(carl.Receive(), v["refusal_outdated"]));

  Tarnwick full(0);
  full.SetMaxClients(0);
  full.SetVerifySenders(true);
  ASSERT_TRUE(full.Start());
  Peer dora("127.0.4.1");
  dora.Send(Fill(v["join"], {}), full.BoundPort());
  challenge = dora.Receive();
  ASSERT_TRUE(Matches(challenge, v["challenge"]));
  dora.Send(Fill(v["join_cookie"], {}, Wild(challenge, v["challenge"], kCookieByte)),
            full.BoundPort());
  EXPECT_TRUE(Matches(dora.Receive(), v["refusal_full"]));
}

// The table of times is the relay's: every row, and nothing missing.
TEST(ProtocolDoc, TimesAreTheRelays) {
  const std::map<std::string, double> want = {
      {"expiry", kClientTimeoutSec},          {"keep-alive", kKeepAliveSec},
      {"hello time-out", kHelloTimeoutSec},   {"join retry", kJoinRetrySec},
      {"cookie lifetime", kCookieLifetimeSec}, {"cookie key", kCookieKeySec},
      {"proof mute", kProofMuteSec},
  };
  std::ifstream doc = Doc();
  std::string line;
  bool in_table = false;
  std::map<std::string, double> got;
  while (std::getline(doc, line)) {
    if (line == "| time | seconds | meaning |") in_table = true;
    else if (in_table && line.empty()) break;
    else if (in_table && line.rfind("|---", 0) != 0) {
      std::istringstream cells(line);
      std::string blank, name, seconds;
      std::getline(cells, blank, '|');
      std::getline(cells, name, '|');
      std::getline(cells, seconds, '|');
      got[name.substr(1, name.size() - 2)] = std::stod(seconds);
    }
  }
  EXPECT_EQ(got, want);
  // The mute's rates, as the table's last row states them.
  EXPECT_EQ(kWrongProofsPerSec, 2.0);
  EXPECT_EQ(kWrongProofBurst, 6.0);
}

int64_t Year2099() { return 4102444700; }

// The token vector is what TokenMint makes of its inputs, and the Join that
// carries it admits Alice to a relay with that key.
TEST(ProtocolDoc, JoinTokenVectors) {
  auto v = Vectors();
  ASSERT_EQ(v["token"].size(), 38u);
  TokenKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  JoinToken t;
  ASSERT_TRUE(TokenMint(key, 7, 4102444800u, "AB12", 42, t));
  const auto* b = reinterpret_cast<const uint8_t*>(&t);
  EXPECT_TRUE(Matches(std::vector<uint8_t>(b, b + sizeof t), v["token"]));

  Tarnwick relay(0);
  auto keys = std::make_shared<JoinKeys>();
  keys->Add(7, key);
  relay.SetJoinKeys(keys);
  relay.SetWallClock(&Year2099);
  ASSERT_TRUE(relay.Start());
  Peer alice("127.0.1.1"), mallory("127.0.1.2");
  alice.Send(Fill(v["join_with_token"], {}), relay.BoundPort());
  std::vector<uint8_t> hello = alice.Receive();
  ASSERT_EQ(hello.size(), 706u);
  HelloPayload h;
  std::memcpy(&h, hello.data() + 7, sizeof h);
  EXPECT_NE(h.session_id, 0u);
  EXPECT_EQ(RoomOf(h), "AB12");
  mallory.Send(Fill(v["join"], {}), relay.BoundPort());  // no token: refused
  std::vector<uint8_t> refusal = mallory.Receive();
  ASSERT_EQ(refusal.size(), 706u);
  EXPECT_EQ(refusal[7] | refusal[8] | refusal[9] | refusal[10], 0);
  EXPECT_EQ(refusal[7 + kRefusalReasonOffset], kRefusedTokenMissing);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
