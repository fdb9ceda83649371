// SPDX-License-Identifier: MIT
// docs/protocol.md's test vectors against a running relay: each request is
// sent as written there and each reply compared byte for byte, and its
// table of times against the relay's, so the document cannot drift from
// the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <unistd.h>

#include "korvid_native_ghost_connections.h"
#include "korvid_native_ghost_relay_key.h"
#include "korvid_native_ghost_seal.h"
#include "korvid_native_ghost_times.h"
#include "korvid_native_ghost_websocket.h"
#include "eventually.h"
#include "korvid_native_tarnwick.h"
#include "packets.h"
#include "ws_client.h"

namespace korvid::native_ghost::testing {
namespace {

// One byte of a vector, or a wildcard: "??" a byte of the proof, "##" a
// byte of a random session id, "cc" a byte of a cookie, "ss" of a
// resumption secret, "ii" of a relay's instance, "tt" of the relay's clock.
using Vector = std::vector<int>;
constexpr int kProofByte = -1, kIdByte = -2, kCookieByte = -3, kSecretByte = -4,
              kInstanceByte = -5, kTimeByte = -6;

std::ifstream Doc() { return std::ifstream(std::string(TARNWICK_SOURCE_DIR) + "/docs/protocol.md"); }

// ```vector NAME blocks: hex bytes, "00*N" for N zero bytes, and
// wildcards; ```bytes NAME blocks (`fence`): hex bytes alone.
std::map<std::string, Vector> Vectors(const std::string& fence = "```vector ") {
  std::ifstream doc = Doc();
  std::map<std::string, Vector> out;
  std::string line, name;
  while (std::getline(doc, line)) {
    if (line.rfind(fence, 0) == 0) {
      name = line.substr(fence.size());
      out[name];
    } else if (line.rfind("```", 0) == 0) {
      name.clear();
    } else if (!name.empty()) {
      std::istringstream words(line);
      std::string w;
      while (words >> w) {
        size_t star = w.find('*');
        int count = star == std::string::npos ? 1 : std::stoi(w.substr(star + 1));
        std::string t = w.substr(0, star);
        bool wild = fence == "```vector ";
        int byte = wild && t == "??"   ? kProofByte
                   : wild && t == "##" ? kIdByte
                   : wild && t == "cc" ? kCookieByte
                   : wild && t == "ss" ? kSecretByte
                   : wild && t == "ii" ? kInstanceByte
                   : wild && t == "tt" ? kTimeByte
                                       : static_cast<int>(std::stoul(t, nullptr, 16));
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
                          const std::vector<uint8_t>& cookie = {},
                          const std::vector<uint8_t>& secret = {}) {
  std::vector<uint8_t> out;
  size_t p = 0, c = 0, k = 0;
  for (int b : v) {
    out.push_back(b >= 0 ? static_cast<uint8_t>(b)
                  : b == kProofByte ? proof.at(p++ % 4)
                  : b == kSecretByte ? secret.at(k++)
                                    : cookie.at(c++));
  }
  return out;
}

std::vector<uint8_t> Plain(const Vector& v) { return std::vector<uint8_t>(v.begin(), v.end()); }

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
      {"suspect", kSuspectSec},               {"flood hold", kFloodHoldSec},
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
  // The budget of wrong proofs, as the suspect row states it.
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

// A browser's resumable Join over WebSocket gets the resumption secret;
// over a new connection, the Join with its session id and secret takes the
// session back, and a wrong secret is a newcomer.
TEST(ProtocolDoc, ResumableVectorsOverWebSocket) {
  auto v = Vectors();
  for (const char* name : {"join_resumable", "hello_resumable", "join_resume"}) {
    ASSERT_FALSE(v[name].empty()) << "no vector '" << name << "' in docs/protocol.md";
  }
  EXPECT_EQ(v["join_resumable"].size(), 7u + kRequestResumePayload);
  EXPECT_EQ(v["hello_resumable"].size(), 738u);
  ConnectionHub hub;  // outlives the relay's thread, which wakes on it
  Tarnwick relay(0);
  relay.SetConnectionHub(&hub);
  ASSERT_TRUE(relay.Start());
  WebSocketServer server(hub, relay.door_metrics());
  WebSocketServer::Options o;
  o.address = "127.0.0.1";
  std::string why;
  ASSERT_TRUE(server.Start(o, why)) << why;
  std::vector<uint8_t> secret;
  {
    WsClient<> alice;
    ASSERT_TRUE(alice.Connect(server.port()));
    std::vector<uint8_t> join = Fill(v["join_resumable"], {});
    ASSERT_TRUE(alice.Send(join.data(), join.size()));
    auto hello = alice.ReadType(kTypeHello);
    ASSERT_TRUE(hello);
    EXPECT_TRUE(Matches(*hello, v["hello_resumable"]));
    secret = Wild(*hello, v["hello_resumable"], kSecretByte);
  }  // the connection drops
  ASSERT_EQ(secret.size(), 16u);
  Eventually([&] { return relay.ClientCount() == 1; });
  for (bool right : {false, true}) {
    std::vector<uint8_t> s = secret;
    if (!right) s[15] ^= 0x80;
    WsClient<> again;
    ASSERT_TRUE(again.Connect(server.port()));
    std::vector<uint8_t> join = Fill(v["join_resume"], {}, {}, s);
    ASSERT_TRUE(again.Send(join.data(), join.size()));
    auto hello = again.ReadType(kTypeHello);
    ASSERT_TRUE(hello);
    uint32_t id;
    std::memcpy(&id, hello->data() + 7, 4);
    EXPECT_EQ(id == 1, right) << "session " << id;
  }
  EXPECT_EQ(relay.metrics().resumed.Get(), 1u);
  EXPECT_EQ(relay.metrics().resume_refused.Get(), 1u);
  server.Stop();
}

// Every sealed session vector is what the library makes of its inputs:
// the key schedule, the handshake's records, the boxes each way.
TEST(ProtocolDoc, SealedVectorsAreTheLibrarys) {
  auto v = Vectors("```bytes ");
  auto b = [&](const char* name) {
    EXPECT_FALSE(v[name].empty()) << "no bytes '" << name << "' in docs/protocol.md";
    return Plain(v[name]);
  };
  auto hex = [](const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); };
  std::vector<uint8_t> s = b("sealed_relay_secret"), e = b("sealed_client_secret"),
                       r = b("sealed_relay_ephemeral_secret");
  uint8_t S[32], E[32], R[32];
  PublicKeyOf(s.data(), S);
  PublicKeyOf(e.data(), E);
  PublicKeyOf(r.data(), R);
  EXPECT_EQ(hex(S, 32), b("sealed_relay_key"));
  EXPECT_EQ(hex(E, 32), b("sealed_client_key"));
  EXPECT_EQ(hex(R, 32), b("sealed_relay_ephemeral"));
  const uint64_t nonce = 0x0807060504030201ull;
  uint8_t h0[32], es[32], es_relay[32], ee[32];
  HandshakeHash(S, E, nonce, h0);
  ASSERT_TRUE(SharedSecret(e.data(), S, es));
  ASSERT_TRUE(SharedSecret(s.data(), E, es_relay));
  ASSERT_TRUE(SharedSecret(e.data(), R, ee));
  EXPECT_EQ(hex(h0, 32), b("sealed_h0"));
  EXPECT_EQ(hex(es, 32), b("sealed_es"));
  EXPECT_EQ(hex(es_relay, 32), b("sealed_es"));
  EXPECT_EQ(hex(ee, 32), b("sealed_ee"));
  DirectionKeys request;
  RequestKey(h0, es, request);
  EXPECT_EQ(hex(request.key, 32), b("sealed_request_key"));
  SessionKeys keys;
  SessionKeysFrom(h0, R, es, ee, keys);
  EXPECT_EQ(hex(keys.up.key, 44), b("sealed_up_key"));
  EXPECT_EQ(hex(keys.down.key, 44), b("sealed_down_key"));

  // The handshake's records.
  SealedJoin j{};
  j.record.version = kSealedVersion;
  std::memcpy(j.ephemeral, E, 32);
  j.nonce = nonce;
  PacketBuf p;
  BuildPacket(p, kTypeJoin, &j, sizeof j);
  EXPECT_EQ(Bytes(p), b("sealed_join_first"));
  SealedChallenge c;
  c.nonce = nonce;
  for (int i = 0; i < 16; ++i) c.cookie[i] = static_cast<uint8_t>(0xd0 + i);
  std::memcpy(c.relay_key, S, 32);
  BuildPacket(p, kTypeChallenge, &c, sizeof c);
  EXPECT_EQ(Bytes(p), b("sealed_challenge"));
  SealedRequest req{};
  req.room_len = 4;
  std::memcpy(req.room, "AB12", 4);
  req.name_len = 5;
  std::memcpy(req.name, "alice", 5);
  std::memcpy(j.cookie, c.cookie, sizeof j.cookie);
  BuildPacket(p, kTypeJoin, &j, sizeof j);
  SealBox(request, 0, p.payload, kSealedJoinBound, reinterpret_cast<const uint8_t*>(&req),
          sizeof req, p.payload + offsetof(SealedJoin, request));
  EXPECT_EQ(Bytes(p), b("sealed_join"));

  // The reset key, and the Accept: the Welcome, then a resumable Hello.
  RelayKey relay = RelayKey::FromSecret(s.data());
  EXPECT_EQ(hex(relay.reset_key, 32), b("sealed_reset_key"));
  const uint64_t connection_id = 0x1817161514131211ull;
  Welcome w;
  w.connection_id = connection_id;
  ResetToken(relay.reset_key, connection_id, w.reset_token);
  HelloPayload hello{};
  hello.session_id = 1;
  hello.version = kGhostVersion;
  hello.room_len = 4;
  std::memcpy(hello.room, "AB12", 4);
  HelloTrailer trailer{0, nonce};
  HelloResume resume;
  for (int i = 0; i < 16; ++i) resume.secret[i] = static_cast<uint8_t>(0xa0 + i);
  resume.instance = 0x2827262524232221ull;
  const uint64_t relay_time = 0x3837363534333231ull;
  std::vector<uint8_t> plain = hex(reinterpret_cast<const uint8_t*>(&w), sizeof w);
  for (auto [ptr, n] : {std::pair<const void*, size_t>{&hello, sizeof hello},
                        {&trailer, sizeof trailer}, {&resume, sizeof resume},
                        {&relay_time, sizeof relay_time}}) {
    const auto* q = static_cast<const uint8_t*>(ptr);
    plain.insert(plain.end(), q, q + n);
  }
  AcceptHead head{nonce, {}, 1};
  std::memcpy(head.ephemeral, R, 32);
  p.h = {kGhostMagic, kTypeAccept,
         static_cast<uint16_t>(sizeof head + plain.size() + kTagBytes)};
  std::memcpy(p.payload, &head, sizeof head);
  SealBox(keys.down, 1, reinterpret_cast<const uint8_t*>(&p), sizeof p.h + sizeof head,
          plain.data(), plain.size(), p.payload + sizeof head);
  EXPECT_EQ(Bytes(p), b("sealed_accept"));
  if (std::getenv("TARNWICK_PRINT_VECTORS") != nullptr) {
    std::vector<uint8_t> got = Bytes(p);
    for (size_t i = 0; i < got.size(); ++i) std::printf("%02x%s", got[i], i % 16 == 15 ? "\n" : " ");
    std::printf("\n");
  }
  DirectionKeys refusal;
  RefusalKey(h0, es, refusal);
  AcceptHead refused{nonce, {}, kRefusedFull};
  p.h = {kGhostMagic, kTypeAccept, static_cast<uint16_t>(sizeof refused + 1 + kTagBytes)};
  std::memcpy(p.payload, &refused, sizeof refused);
  uint8_t reason = kRefusedFull;
  SealBox(refusal, kRefusedFull, reinterpret_cast<const uint8_t*>(&p),
          sizeof p.h + sizeof refused, &reason, 1, p.payload + sizeof refused);
  EXPECT_EQ(Bytes(p), b("sealed_refusal"));

  // Poses each way, and a Reset.
  const uint8_t up[] = {kTypePose, 0, 0, 0, 0, 1, 2, 3, 4};
  p.h = {kGhostMagic, kTypeSealed, static_cast<uint16_t>(kSealedUpHead + sizeof up + kTagBytes)};
  std::memcpy(p.payload, &connection_id, 8);
  uint64_t pn = 1;
  std::memcpy(p.payload + 8, &pn, 8);
  SealBox(keys.up, 1, reinterpret_cast<const uint8_t*>(&p), sizeof p.h + kSealedUpHead, up,
          sizeof up, p.payload + kSealedUpHead);
  EXPECT_EQ(Bytes(p), b("sealed_pose_up"));
  const uint8_t down[] = {kTypePose, 2, 0, 0, 0, 1, 2, 3, 4};
  p.h = {kGhostMagic, kTypeSealed,
         static_cast<uint16_t>(kSealedDownHead + sizeof down + kTagBytes)};
  pn = 2;
  std::memcpy(p.payload, &pn, 8);
  SealBox(keys.down, 2, reinterpret_cast<const uint8_t*>(&p), sizeof p.h + kSealedDownHead, down,
          sizeof down, p.payload + kSealedDownHead);
  EXPECT_EQ(Bytes(p), b("sealed_pose_down"));
  BuildPacket(p, kTypeReset, w.reset_token, sizeof w.reset_token);
  EXPECT_EQ(Bytes(p), b("sealed_reset"));
}

// A client written from docs/protocol.md's sealed sessions alone, in
// Python with the `cryptography` package, against a relay: the handshake,
// its own pose to a sealed member of the C++ core, one from it, a moved
// address, and a refusal.
TEST(ProtocolDoc, AClientWrittenFromThePageSpeaksIt) {
  if (std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs Debian's python3-cryptography";
  }
  Tarnwick relay(0);
  relay.SetVerifySenders(true);
  relay.SetMaxClients(2);  // the third player is refused
  ASSERT_TRUE(relay.Start());
  std::string cmd = std::string("/usr/bin/python3 ") + TARNWICK_SOURCE_DIR +
                    "/tests/sealed_client.py 127.0.0.1 " + std::to_string(relay.BoundPort()) + " " +
                    relay.RelayPublicKey();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// docs/operators.md's ```keyfile NAME examples, "\\r" read as a carriage
// return.
std::map<std::string, std::string> KeyFiles() {
  std::ifstream doc(std::string(TARNWICK_SOURCE_DIR) + "/docs/operators.md");
  std::map<std::string, std::string> out;
  std::string line, name;
  while (std::getline(doc, line)) {
    if (line.rfind("```keyfile ", 0) == 0) {
      name = line.substr(11);
    } else if (line.rfind("```", 0) == 0) {
      name.clear();
    } else if (!name.empty()) {
      for (size_t at; (at = line.find("\\r")) != std::string::npos;) line.replace(at, 2, "\r");
      out[name] += line + "\n";
    }
  }
  return out;
}

// The key files' syntax as the operators' guide gives it is what the
// relay's parsers read: every case the text names is in its example.
TEST(OperatorsDoc, KeyFileExamplesReadAsTheTextSays) {
  auto files = KeyFiles();
  ASSERT_EQ(files.count("join-keys"), 1u) << "no join-keys example in docs/operators.md";
  ASSERT_EQ(files.count("relay-key"), 1u) << "no relay-key example in docs/operators.md";
  char path[] = "/tmp/tarnwick-doc-keys-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string& text = files["join-keys"];
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  JoinKeys keys;
  std::string why;
  EXPECT_TRUE(keys.Load(path, why)) << why;
  ::unlink(path);
  EXPECT_EQ(keys.size(), 3u);
  for (auto [id, first, last] : {std::tuple{1, 0x00, 0x1f}, {7, 0xa0, 0xbf}, {255, 0xff, 0xff}}) {
    const TokenKey* k = keys.Find(static_cast<uint8_t>(id));
    ASSERT_NE(k, nullptr) << "key id " << id;
    EXPECT_EQ((*k)[0], first) << "key id " << id;
    EXPECT_EQ((*k)[31], last) << "key id " << id;
  }
  RelayKey relay;
  EXPECT_TRUE(ParseRelayKey(files["relay-key"], relay, why)) << why;
  EXPECT_EQ(relay.secret[0], 0x5d);
  EXPECT_EQ(relay.secret[31], 0xeb);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
