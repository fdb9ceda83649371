// SPDX-License-Identifier: MIT
// The WebSocket door against a running relay over loopback: browser-like
// clients and UDP clients in one room, and what the door turns away or
// closes, each checked on the wire and in its counter.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "eventually.h"
#include "korvid_native_ghost_websocket.h"
#include "korvid_native_tarnwick.h"
#include "packets.h"
#include "self_signed.h"
#include "tarnwick_client.hpp"
#include "ws_client.h"

namespace korvid::native_ghost::testing {
namespace {

using ghost_client::Client;
using ghost_client::Credentials;
using ghost_client::Message;

class WebSocketRelay : public ::testing::Test {
 protected:
  void Start(WebSocketServer::Options o = {}, bool verify = false,
             ConnectionLimits limits = {}) {
    relay.SetVerifySenders(verify);
    hub = std::make_unique<ConnectionHub>(limits);
    relay.SetConnectionHub(hub.get());
    ASSERT_TRUE(relay.Start());
    server = std::make_unique<WebSocketServer>(*hub, relay.door_metrics());
    if (o.address.empty()) o.address = "127.0.0.1";
    std::string why;
    ASSERT_TRUE(server->Start(o, why)) << why;
    port = server->port();
  }
  void TearDown() override {
    if (server) server->Stop();
    relay.Stop();
  }

  Client Udp() {
    Client c;
    std::string err;
    EXPECT_TRUE(c.Open("127.0.0.1:" + std::to_string(relay.BoundPort()), err)) << err;
    return c;
  }

  // A Join as the browser client sends it: proof 0, its nonce, no cookie.
  static PacketBuf WsJoin(const std::string& room, const std::string& name, uint64_t nonce,
                          uint8_t type = kTypeJoin) {
    PacketBuf p;
    Credentials cred;
    cred.nonce = nonce;
    ghost_client::BuildJoinLike(p, type, room, name, kGhostVersion, cred);
    return p;
  }

  template <bool kTls>
  static Message JoinOver(WsClient<kTls>& ws, const std::string& room, const std::string& name,
                          uint64_t nonce = 77) {
    EXPECT_TRUE(ws.Send(WsJoin(room, name, nonce)));
    auto m = ws.ReadType(kTypeHello);
    if (!m) return Message{};
    return ghost_client::ParseDatagram(m->data(), m->size());
  }

  const RelayMetrics& metrics() const { return relay.metrics(); }

  Tarnwick relay{0};
  std::unique_ptr<ConnectionHub> hub;
  std::unique_ptr<WebSocketServer> server;
  uint16_t port = 0;
};

class MixedRoom : public WebSocketRelay, public ::testing::WithParamInterface<bool> {};

// A browser and a native client meet: each listed in the other's roster,
// each pose delivered once to the other with its sender's id stamped in
// (the WebSocket member's four proof bytes overwritten though it never
// proved anything: the connection did), on an open and a verifying relay.
TEST_P(MixedRoom, PosesCrossBothWaysStampedAndRostersListBoth) {
  Start({}, GetParam());
  Client udp = Udp();
  auto uh = udp.Join("MIX1", "native", 2000);
  ASSERT_TRUE(uh && !uh->refused());

  WsClient<> ws;
  ASSERT_TRUE(ws.Connect(port));
  EXPECT_EQ(ws.protocol(), "tarnwick");
  ASSERT_TRUE(ws.Send(WsJoin("MIX1", "browser", 0x1234)));
  auto first = ws.Read();
  ASSERT_TRUE(first);
  Message wh = ghost_client::ParseDatagram(first->data(), first->size());
  ASSERT_EQ(wh.kind, Message::kHello) << "no Challenge over a connection";
  EXPECT_FALSE(wh.hello.refused());
  EXPECT_EQ(wh.hello.nonce, 0x1234u);
  ASSERT_EQ(wh.hello.roster.size(), 1u);
  EXPECT_EQ(wh.hello.roster[0].name, "native");
  EXPECT_EQ(wh.hello.roster[0].session_id, uh->session_id);

  auto again = udp.Ping("MIX1", "native", 2000);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->roster.size(), 1u);
  EXPECT_EQ(again->roster[0].name, "browser");

  // Browser to native: bytes 0-3 (not a proof) become the browser's id.
  std::vector<uint8_t> body = {0xde, 0xad, 0xbe, 0xef, 'w', 'e', 'b'};
  ASSERT_TRUE(ws.Send(Packet(kTypePose, body)));
  Message got = udp.Receive(2000);
  ASSERT_EQ(got.kind, Message::kPose);
  std::vector<uint8_t> want = body;
  std::memcpy(want.data(), &wh.hello.session_id, 4);
  EXPECT_EQ(got.pose.payload, want);

  // Native to browser, as a PoseChunk of a datagram's full size.
  std::vector<uint8_t> big(kGhostMaxPayload, 0x5a);
  ASSERT_TRUE(udp.SendPoseChunk(big.data(), big.size()));
  auto pose = ws.ReadType(kTypePoseChunk);
  ASSERT_TRUE(pose);
  ASSERT_EQ(pose->size(), sizeof(PacketHeader) + big.size());
  uint32_t stamped;
  std::memcpy(&stamped, pose->data() + sizeof(PacketHeader), 4);
  EXPECT_EQ(stamped, uh->session_id);
  EXPECT_TRUE(std::equal(big.begin() + 4, big.end(), pose->begin() + sizeof(PacketHeader) + 4));

  EXPECT_EQ(udp.Receive(200).kind, Message::kTimeout) << "one copy, not two";
  EXPECT_TRUE(Eventually([&] { return metrics().ws_sent_pose.Get() == 1; }));
  EXPECT_EQ(metrics().ws_received.Get(), 2u);
  EXPECT_EQ(metrics().ws_sent_hello.Get(), 1u);
  EXPECT_EQ(metrics().ws_bytes_pose.Get(), pose->size());
  EXPECT_EQ(metrics().ws_accepted.Get(), 1u);
  EXPECT_EQ(metrics().ws_connections.Get(), 1u);
  EXPECT_EQ(metrics().sent_challenge.Get(), GetParam() ? 1u : 0u) << "the UDP client's only";
}

INSTANTIATE_TEST_SUITE_P(OpenAndVerifying, MixedRoom, ::testing::Bool());

TEST_F(WebSocketRelay, AClosedConnectionLeavesAtOnceAndItsPlaceIsReused) {
  Start({}, false, ConnectionLimits{1, 1 << 20, 64 << 10});
  {
    WsClient<> ws;
    ASSERT_TRUE(ws.Connect(port));
    ASSERT_EQ(JoinOver(ws, "GONE", "brief").kind, Message::kHello);
    EXPECT_EQ(relay.ClientCount(), 1u);
  }
  EXPECT_TRUE(Eventually([&] { return relay.ClientCount() == 0; }, 1.0))
      << "forgotten when the connection ends, not 8 s later";
  EXPECT_TRUE(Eventually([&] { return metrics().ws_connections.Get() == 0; }, 1.0));
  WsClient<> next;
  ASSERT_TRUE(next.Connect(port)) << "its one place is free again";
  EXPECT_EQ(JoinOver(next, "GONE", "next").kind, Message::kHello);
}

TEST_F(WebSocketRelay, TheSubprotocolIsChosenOnlyWhenOffered) {
  Start();
  WsClient<> offered, plain, other;
  ASSERT_TRUE(offered.Connect(port, "", "x-other, tarnwick"));
  EXPECT_EQ(offered.protocol(), "tarnwick");
  ASSERT_TRUE(plain.Connect(port, "", ""));
  EXPECT_EQ(plain.protocol(), "");
  EXPECT_EQ(JoinOver(plain, "SUB", "p").kind, Message::kHello);
  ASSERT_TRUE(other.Connect(port, "", "x-other"));
  EXPECT_EQ(other.protocol(), "") << "none chosen: a browser then fails the connection itself";
}

// What the door turns away before an upgrade, and what ends a connection
// after one: the bytes that come back, and the counter that moved.
TEST_F(WebSocketRelay, JunkAndAbuseAreTurnedAwayOrClosedAndCounted) {
  WebSocketServer::Options o;
  o.origins = {"https://Game.Example"};
  o.upgrade_deadline_sec = 0.5;
  o.idle_sec = 1.5;
  Start(o);
  using M = RelayMetrics;
  std::string join;
  {
    PacketBuf p = WsJoin("RAW", "raw", 5);
    join.assign(reinterpret_cast<const char*>(&p), PacketSize(p));
  }
  struct Case {
    const char* what;
    std::string request;  // before any upgrade
    std::string after;    // frames once upgraded ("" when not upgraded)
    std::string expect;   // the start of what comes back ("" for nothing)
    bool closed;
    Counter M::*counter;
  };
  const std::string close_1003 = std::string("\x88\x02\x03\xeb", 4);
  const std::string close_1009 = std::string("\x88\x02\x03\xf1", 4);
  std::string pings;
  for (int i = 0; i < 40; ++i) pings += RawTcp::Frame(0x9, "p");
  const Case cases[] = {
      {"a plain GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", "HTTP/1.1 426", true,
       &M::ws_rejected_request},
      {"junk bytes", std::string("\x16\x03\x01\x00\xff", 5) + " junk\r\n\r\n", "", "", true,
       &M::ws_rejected_request},
      {"nothing within the deadline", "", "", "", true, &M::ws_rejected_request},
      {"a page from another origin", RawTcp::Upgrade("Origin: https://evil.example\r\n"), "",
       "HTTP/1.1 403", true, &M::ws_rejected_origin},
      {"a text message", RawTcp::Upgrade("Origin: https://game.example\r\n"),
       RawTcp::Frame(0x1, "hello"), close_1003, true, &M::ws_closed_text},
      {"a message over a datagram", RawTcp::Upgrade(),
       RawTcp::Frame(0x2, std::string(sizeof(PacketBuf) + 1, 'x')), close_1009, true,
       &M::ws_closed_oversized},
      {"fragments adding up to more than a datagram", RawTcp::Upgrade(),
       RawTcp::Frame(0x2, std::string(2000, 'x'), false) +
           RawTcp::Frame(0x0, std::string(2000, 'x')),
       close_1009, true, &M::ws_closed_oversized},
      {"an unmasked frame", RawTcp::Upgrade(), RawTcp::Frame(0x2, join, true, false), "", true,
       &M::ws_closed_protocol},
      {"a flood of pings", RawTcp::Upgrade(), pings, "", true, &M::ws_closed_control_flood},
      // The one that is not abuse: a Join in three fragments is one message.
      {"a fragmented Join", RawTcp::Upgrade(),
       RawTcp::Frame(0x2, join.substr(0, 10), false) +
           RawTcp::Frame(0x0, join.substr(10, 20), false) + RawTcp::Frame(0x0, join.substr(30)),
       std::string("\x82\x7e\x02\xc2", 4), false, &M::ws_received},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t before = (metrics().*c.counter).Get();
    RawTcp raw(port);
    ASSERT_TRUE(raw.connected());
    if (!c.request.empty()) {
      ASSERT_TRUE(raw.Write(c.request));
    }
    std::string back;
    if (!c.after.empty()) {
      std::string head = raw.ReadFor(1.0, 12);
      ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
      std::string rest = raw.ReadFor(0.3);  // the rest of the response
      raw.Write(c.after);
      back = raw.ReadFor(1.0, c.expect.size());
    } else {
      back = raw.ReadFor(1.0, c.expect.size());
    }
    EXPECT_EQ(back.substr(0, c.expect.size()), c.expect);
    if (!c.closed) {
      EXPECT_EQ(relay.ClientCount(), 1u) << "it joined";
      EXPECT_FALSE(raw.ClosedWithin(0.3));
    } else {
      EXPECT_TRUE(raw.ClosedWithin(2.0));
    }
    // Counted when the connection is done with, which a peer that keeps
    // its end open delays until the relay lets it go (idle + deadline).
    EXPECT_TRUE(Eventually([&] { return (metrics().*c.counter).Get() == before + 1; }, 4.0))
        << (metrics().*c.counter).Get() - before;
  }
  // A peer that keeps its end open after being closed is let go too.
  EXPECT_TRUE(Eventually([&] { return metrics().ws_connections.Get() == 0; }, 3.0))
      << metrics().ws_connections.Get();
}

// A network gets its share of places, and every place can run out: either
// way the newcomer is upgraded and closed with 1013 ("try again later"),
// which a browser reads, not reset.
TEST_F(WebSocketRelay, ANetworkGetsItsShareAndThePlacesRunOut) {
  WebSocketServer::Options o;
  o.per_network = 2;
  Start(o, false, ConnectionLimits{3, 1 << 20, 64 << 10});
  RawTcp a(port), b(port);
  EXPECT_TRUE(Eventually([&] { return metrics().ws_connections.Get() == 2; }, 1.0));
  RawTcp c(port);
  EXPECT_TRUE(c.UpgradedThenClosedWith(1013)) << "a third from the same address";
  EXPECT_EQ(metrics().ws_rejected_network.Get(), 1u);
  EXPECT_FALSE(a.ClosedWithin(0.1));
  // A second address (a distinct loopback host) gets its own share, until
  // every place is taken.
  RawTcp d(port, "127.0.0.2");
  EXPECT_TRUE(Eventually([&] { return metrics().ws_connections.Get() == 3; }, 1.0));
  RawTcp e(port, "127.0.0.3");
  EXPECT_TRUE(e.UpgradedThenClosedWith(1013)) << "every place taken";
  EXPECT_EQ(metrics().ws_rejected_full.Get(), 1u);
}

// The door cannot be held. Connections that never join are closed at the
// join deadline; a network holds few of them at once; when every place
// for them is taken the oldest gives way to a newcomer; a slow upgrade's
// deadline runs from its accept; and a network that keeps reopening is
// slowed. Each row: what the attacker does, and that an honest browser
// from another network joins, 15 times over.
TEST(WebSocketDoor, NobodyHoldsTheDoor) {
  struct Case {
    const char* what;
    std::function<void(WebSocketServer::Options&)> options;
    // Opens more of the attacker's connections, keeping them in `held`.
    std::function<void(uint16_t port, std::vector<std::unique_ptr<RawTcp>>& held)> attack;
    const Counter RelayMetrics::*counted;
  };
  auto upgraded = [](uint16_t port, const std::string& from) {
    auto r = std::make_unique<RawTcp>(port, from.c_str());
    r->Write(RawTcp::Upgrade());
    return r;
  };
  const Case cases[] = {
      {"4 addresses x 32 upgraded connections that never join",
       [](WebSocketServer::Options&) {},
       [&](uint16_t port, std::vector<std::unique_ptr<RawTcp>>& held) {
         for (int i = 0; i < 128; ++i) {
           held.push_back(upgraded(port, "127.0.3." + std::to_string(1 + i % 4)));
         }
       },
       &RelayMetrics::ws_rejected_network},
      {"slow upgrades from 4 addresses, reopened as fast as they may",
       [](WebSocketServer::Options& o) { o.upgrade_deadline_sec = 1; },
       [](uint16_t port, std::vector<std::unique_ptr<RawTcp>>& held) {
         for (int i = 0; i < 100; ++i) {  // a byte of a request, then nothing
           std::string ip = "127.0.3." + std::to_string(1 + i % 4);
           held.push_back(std::make_unique<RawTcp>(port, ip.c_str()));
           held.back()->Write("G");
         }
       },
       &RelayMetrics::ws_rejected_rate},
      {"every place for newcomers taken, from 8 networks",
       [](WebSocketServer::Options& o) { o.pending_total = 16; },
       [&](uint16_t port, std::vector<std::unique_ptr<RawTcp>>& held) {
         for (int i = 0; i < 32; ++i) {
           held.push_back(upgraded(port, "127.0." + std::to_string(4 + i % 8) + ".1"));
         }
       },
       &RelayMetrics::ws_closed_unjoined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionHub hub(ConnectionLimits{80, 1 << 20, 64 << 10});  // outlives the relay
    Tarnwick relay(0);
    relay.SetConnectionHub(&hub);
    relay.SetMaxClients(64);
    ASSERT_TRUE(relay.Start());
    WebSocketServer server(hub, relay.door_metrics());
    WebSocketServer::Options o;
    o.address = "127.0.0.1";
    o.join_deadline_sec = 2;
    c.options(o);
    std::string why;
    ASSERT_TRUE(server.Start(o, why)) << why;
    std::vector<std::unique_ptr<RawTcp>> held;
    c.attack(server.port(), held);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int joined = 0;
    for (int i = 0; i < 15; ++i) {
      WsClient<> honest;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in self{};
      self.sin_family = AF_INET;
      inet_pton(AF_INET, ("127.0.20." + std::to_string(i + 1)).c_str(), &self.sin_addr);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
      honest.Adopt(fd);
      if (honest.Connect(server.port())) {
        Credentials cred;
        cred.nonce = 500 + i;
        PacketBuf join;
        ghost_client::BuildJoinLike(join, kTypeJoin, "HONEST", "h", kGhostVersion, cred);
        honest.Send(join);
        auto m = honest.ReadType(kTypeHello);
        joined += m && ghost_client::ParseDatagram(m->data(), m->size()).hello.session_id != 0;
      }
      c.attack(server.port(), held);  // the attacker keeps at it
    }
    EXPECT_EQ(joined, 15);
    EXPECT_GT((relay.metrics().*c.counted).Get(), 0u);
    std::printf("%s: an honest browser from another network joined %d of 15 times\n", c.what,
                joined);
    held.clear();
    server.Stop();
    relay.Stop();
  }
}

// At the edges: a message of exactly the largest datagram's size is read,
// one byte more closes the connection (1009); a connection that has not
// joined within the deadline of its upgrade, or of its Leave, is closed
// (1008) and counted, and a member is not.
TEST_F(WebSocketRelay, TheLimitsHoldAtTheirEdges) {
  WebSocketServer::Options o;
  o.join_deadline_sec = 0.5;
  Start(o);
  auto close_code = [](const std::string& bytes) {
    size_t at = bytes.find(std::string("\x88", 1));
    if (at == std::string::npos || bytes.size() < at + 4) return -1;
    return static_cast<uint8_t>(bytes[at + 2]) << 8 | static_cast<uint8_t>(bytes[at + 3]);
  };
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra == 0 ? "exactly the largest" : "one byte more");
    RawTcp raw(port);
    ASSERT_TRUE(raw.Write(RawTcp::Upgrade()));
    ASSERT_EQ(raw.ReadFor(1.0, 12).substr(0, 12), "HTTP/1.1 101");
    raw.ReadFor(0.2);
    uint64_t read = metrics().ws_received.Get();
    PacketBuf pose = Packet(kTypePose, std::vector<uint8_t>(kGhostMaxPayload, 1));
    std::string bytes(reinterpret_cast<const char*>(&pose), PacketSize(pose));
    ASSERT_EQ(bytes.size(), sizeof(PacketBuf));
    ASSERT_TRUE(raw.Write(RawTcp::Frame(0x2, bytes + std::string(extra, 'x'))));
    std::string back = raw.ReadFor(0.3);
    if (extra == 0) {
      EXPECT_EQ(close_code(back), -1);
      EXPECT_TRUE(Eventually([&] { return metrics().ws_received.Get() == read + 1; }, 1.0));
    } else {
      EXPECT_EQ(close_code(back), 1009);
    }
  }
  // Never joined: closed with 1008 at the deadline (checked once a second).
  uint64_t unjoined = metrics().ws_closed_unjoined.Get();
  RawTcp idle(port);
  ASSERT_TRUE(idle.Write(RawTcp::Upgrade()));
  EXPECT_EQ(close_code(idle.ReadFor(2.5, 200)), 1008);
  EXPECT_EQ(metrics().ws_closed_unjoined.Get(), unjoined + 1);
  // A member stays past it; after its Leave it waits again, and goes.
  WsClient<> ws;
  ASSERT_TRUE(ws.Connect(port));
  ASSERT_NE(JoinOver(ws, "EDGE", "m").hello.session_id, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  ASSERT_TRUE(ws.Send(Packet(kTypeLeave, nullptr, 0))) << "still open, a member";
  EXPECT_FALSE(ws.Read(2.5)) << "closed after its Leave";
  EXPECT_TRUE(ws.closed());
  EXPECT_EQ(ws.close_code(), 1008);
  EXPECT_EQ(metrics().ws_closed_unjoined.Get(), unjoined + 2);
}

// Read a server frame's header from raw bytes: opcode and payload length.
bool NextFrame(RawTcp& raw, uint8_t& opcode, std::string& payload, double timeout) {
  std::string h = raw.ReadFor(timeout, 2);
  if (h.size() < 2) return false;
  opcode = static_cast<uint8_t>(h[0]) & 0x0f;
  size_t len = static_cast<uint8_t>(h[1]) & 0x7f;
  payload = h.substr(2);
  if (payload.size() < len) payload += raw.ReadFor(timeout, len - payload.size());
  return true;
}

// Pings keep a quiet connection alive through proxies, and a peer that
// stops answering them is cut.
TEST_F(WebSocketRelay, IdleConnectionsArePingedKeptWhileTheyAnswerAndCutWhenNot) {
  WebSocketServer::Options o;
  o.idle_sec = 0.8;
  Start(o);
  RawTcp raw(port);
  ASSERT_TRUE(raw.Write(RawTcp::Upgrade()));
  std::string head = raw.ReadFor(1.0, 12);
  ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 101");
  raw.ReadFor(0.2);
  auto start = std::chrono::steady_clock::now();
  int pongs = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
    uint8_t op;
    std::string payload;
    if (!NextFrame(raw, op, payload, 1.0)) break;
    if (op == 0x9) {
      ASSERT_TRUE(raw.Write(RawTcp::Frame(0xA, payload)));
      ++pongs;
    }
  }
  EXPECT_GE(pongs, 2) << "pinged every half of the idle time";
  EXPECT_EQ(metrics().ws_closed_idle.Get(), 0u);
  // Silence now: cut within the idle time (and some slack).
  EXPECT_TRUE(raw.ClosedWithin(2.0));
  EXPECT_TRUE(Eventually([&] { return metrics().ws_closed_idle.Get() == 1; }, 1.0));
}

// A member that stops reading: the relay keeps a bounded queue for it,
// drops the oldest poses, counts them, and the newest still arrive.
TEST_F(WebSocketRelay, ASlowReaderLosesItsOldestPosesNotTheRelaysMemory) {
  Start({}, false, ConnectionLimits{4, 1 << 20, 16 << 10});
  WsClient<> ws;
  ASSERT_TRUE(ws.Connect(port, "", "tarnwick", 3, 4096));  // a small window, as a stalled tab
  ASSERT_EQ(JoinOver(ws, "SLOW", "reader").kind, Message::kHello);
  Client udp = Udp();
  ASSERT_TRUE(udp.Join("SLOW", "writer", 2000));
  // Far more than the queue and the sockets' buffers hold, at 1,500 bytes.
  const uint32_t kPoses = 3000;
  std::vector<uint8_t> body(1500 - 7 - 28, 0);
  for (uint32_t i = 1; i <= kPoses; ++i) {
    std::memcpy(body.data() + 4, &i, 4);
    ASSERT_TRUE(udp.SendPose(body.data(), body.size()));
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(Eventually([&] { return metrics().ws_dropped_slow_reader.Get() > 0; }, 2.0));
  uint32_t last = 0, count = 0;
  while (auto m = ws.Read(1.0)) {
    if ((*m)[4] != kTypePose) continue;
    std::memcpy(&last, m->data() + sizeof(PacketHeader) + 4, 4);
    ++count;
  }
  EXPECT_EQ(last, kPoses) << "the newest pose arrived";
  EXPECT_LT(count, kPoses);
  EXPECT_EQ(count + metrics().ws_dropped_slow_reader.Get() + metrics().kernel_drops.Get(),
            kPoses)
      << "every pose either delivered or counted";
}

std::string Temp(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("tarnwick-ws-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

long PeerSerial(WsClient<true>& ws) {
  X509* cert = SSL_get1_peer_certificate(ws.next().native_handle());
  if (cert == nullptr) return -1;
  long serial = ASN1_INTEGER_get(X509_get_serialNumber(cert));
  X509_free(cert);
  return serial;
}

TEST_F(WebSocketRelay, WssServesAndReloadsItsCertificateKeepingOpenConnections) {
  std::string cert = Temp("cert.pem"), key = Temp("key.pem");
  ASSERT_TRUE(WriteSelfSigned(cert, key, 1));
  WebSocketServer::Options o;
  o.cert = cert;
  o.key = key;
  Start(o);
  EXPECT_TRUE(server->tls());
  WsClient<true> first;
  ASSERT_TRUE(first.Connect(port));
  EXPECT_EQ(PeerSerial(first), 1);
  ASSERT_EQ(JoinOver(first, "TLS", "first").kind, Message::kHello);

  ASSERT_TRUE(WriteSelfSigned(cert, key, 2));
  std::string why;
  ASSERT_TRUE(server->ReloadTls(why)) << why;
  WsClient<true> second;
  ASSERT_TRUE(second.Connect(port));
  EXPECT_EQ(PeerSerial(second), 2) << "new connections get the new certificate";
  Message h = JoinOver(second, "TLS", "second");
  ASSERT_EQ(h.kind, Message::kHello);
  ASSERT_EQ(h.hello.roster.size(), 1u);
  EXPECT_EQ(JoinOver(first, "TLS", "first", 78).kind, Message::kHello) << "the old one stays";

  // A broken file: the reload says which, and the current pair stays.
  {
    FILE* f = std::fopen(cert.c_str(), "w");
    std::fputs("not a certificate\n", f);
    std::fclose(f);
  }
  EXPECT_FALSE(server->ReloadTls(why));
  EXPECT_NE(why.find(cert), std::string::npos) << why;
  WsClient<true> third;
  ASSERT_TRUE(third.Connect(port));
  EXPECT_EQ(PeerSerial(third), 2);

  // A client that does not speak TLS to the wss:// port.
  uint64_t before = metrics().ws_rejected_tls.Get();
  RawTcp raw(port);
  raw.Write(RawTcp::Upgrade());
  EXPECT_TRUE(raw.ClosedWithin(2.0));
  EXPECT_TRUE(Eventually([&] { return metrics().ws_rejected_tls.Get() == before + 1; }));
  std::filesystem::remove(cert);
  std::filesystem::remove(key);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
