// SPDX-License-Identifier: MIT
// The C library against a running relay, as a game loop uses it: open,
// join, poll, send, list, leave; and what it does with silence and junk.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "korvid_native_tarnwick.h"
#include "fake_relay.h"
#include "packets.h"
#include "process.h"
#include "tarnwick_client.h"

namespace korvid::native_ghost::testing {
namespace {

// Polls (waiting a little between) until an event of `type` comes, or 3 s.
bool Next(tarnwick_client* c, int type, tarnwick_event& ev) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    int r = tarnwick_client_poll(c, &ev);
    if (r == 1 && ev.type == type) return true;
    if (r == 0) tarnwick_client_wait(c, 20);
  }
  return false;
}

class CApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay.Start()); }
  tarnwick_client* Open() {
    tarnwick_client* c = nullptr;
    EXPECT_EQ(tarnwick_client_open(&c, "localhost", relay.BoundPort()), 0);
    return c;
  }
  Tarnwick relay{0};
};

TEST_F(CApi, TwoPlayersExchangePosesWithTheirIds) {
  tarnwick_client* a = Open();
  tarnwick_client* b = Open();
  tarnwick_event ev;
  ASSERT_EQ(tarnwick_client_join(a, "ab-12", "alice"), 0);  // read as AB12
  ASSERT_TRUE(Next(a, TARNWICK_EVENT_HELLO, ev));
  EXPECT_STREQ(ev.room, "AB12");
  uint32_t alice = ev.session_id;
  EXPECT_EQ(tarnwick_client_session(a), alice);
  ASSERT_EQ(tarnwick_client_join(b, "AB12", "bob"), 0);
  ASSERT_TRUE(Next(b, TARNWICK_EVENT_HELLO, ev));
  ASSERT_EQ(ev.roster_count, 1);
  EXPECT_EQ(ev.roster[0].session_id, alice);
  EXPECT_STREQ(ev.roster[0].name, "alice");

  const uint8_t pose[6] = {9, 9, 9, 9, 'x', 'y'};
  ASSERT_EQ(tarnwick_client_send_pose(a, pose, sizeof pose), 0);
  ASSERT_TRUE(Next(b, TARNWICK_EVENT_POSE, ev));
  EXPECT_EQ(ev.session_id, alice);
  ASSERT_EQ(ev.size, 6u);
  EXPECT_EQ(std::vector<uint8_t>(ev.data, ev.data + 6),
            (std::vector<uint8_t>{static_cast<uint8_t>(alice), static_cast<uint8_t>(alice >> 8),
                                  static_cast<uint8_t>(alice >> 16),
                                  static_cast<uint8_t>(alice >> 24), 'x', 'y'}));

  ASSERT_EQ(tarnwick_client_list(b), 0);
  ASSERT_TRUE(Next(b, TARNWICK_EVENT_ROOMS, ev));
  ASSERT_EQ(ev.room_count, 1);
  EXPECT_STREQ(ev.rooms[0].code, "AB12");
  EXPECT_EQ(ev.rooms[0].members, 2u);
  EXPECT_EQ(ev.rooms[0].shown, 2);

  ASSERT_EQ(tarnwick_client_leave(a), 0);
  EXPECT_EQ(tarnwick_client_session(a), 0u);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (relay.ClientCount() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(relay.ClientCount(), 1u);
  tarnwick_client_close(a);
  tarnwick_client_close(b);
}

double FakeNow(void* t) { return *static_cast<double*>(t); }

// On a verifying relay the Join is challenged and asked again with the
// cookie inside one poll loop: one HELLO, and the keep-alive Ping every
// 2 s of the client's clock after it.
TEST_F(CApi, PollAnswersTheChallengeAndKeepsTheClientAlive) {
  relay.Stop();
  relay.SetVerifySenders(true);
  ASSERT_TRUE(relay.Start());
  tarnwick_client* watcher = Open();
  double now = 1000.0;
  tarnwick_client_set_clock(watcher, &FakeNow, &now);
  tarnwick_event ev;
  ASSERT_EQ(tarnwick_client_join(watcher, nullptr, "w"), 0);
  ASSERT_TRUE(Next(watcher, TARNWICK_EVENT_HELLO, ev));
  EXPECT_EQ(relay.metrics().sent_challenge.Get(), 1u);
  EXPECT_EQ(tarnwick_client_poll(watcher, &ev), 0);
  now += 1.99;  // not yet due: no Ping, so no Hello
  EXPECT_EQ(tarnwick_client_poll(watcher, &ev), 0);
  EXPECT_EQ(tarnwick_client_wait(watcher, 100), 0);
  now += 0.01;
  ASSERT_TRUE(Next(watcher, TARNWICK_EVENT_HELLO, ev));  // the first keep-alive
  EXPECT_EQ(relay.metrics().admissions.Get(), 1u);
  EXPECT_EQ(relay.metrics().sent_challenge.Get(), 1u);  // the proof needs no cookie
  tarnwick_client_close(watcher);
}

// A watch-only player on a verifying relay that restarts: the keep-alive
// Ping names its room, so once challenged it lands back with its friends
// and hears their poses.
TEST_F(CApi, AfterARestartTheClientComesBackToItsRoomAndHears) {
  relay.Stop();
  relay.SetVerifySenders(true);
  ASSERT_TRUE(relay.Start());
  uint16_t port = relay.BoundPort();
  tarnwick_client* watcher = Open();
  double now = 1000.0;
  tarnwick_client_set_clock(watcher, &FakeNow, &now);
  tarnwick_event ev;
  ASSERT_EQ(tarnwick_client_join(watcher, nullptr, "w"), 0);  // a fresh random room
  ASSERT_TRUE(Next(watcher, TARNWICK_EVENT_HELLO, ev));
  std::string room = ev.room;
  ASSERT_FALSE(room.empty());

  relay.Stop();
  Tarnwick again(port);
  again.SetVerifySenders(true);
  ASSERT_TRUE(again.Start());
  tarnwick_client* friend_ = nullptr;
  ASSERT_EQ(tarnwick_client_open(&friend_, "127.0.0.1", port), 0);
  ASSERT_EQ(tarnwick_client_join(friend_, room.c_str(), "f"), 0);
  ASSERT_TRUE(Next(friend_, TARNWICK_EVENT_HELLO, ev));

  now += 2.0;  // the keep-alive: the new relay challenges, then admits it afresh
  ASSERT_TRUE(Next(watcher, TARNWICK_EVENT_HELLO, ev));
  EXPECT_EQ(ev.room, room);
  ASSERT_EQ(ev.roster_count, 1);
  uint32_t friend_id = ev.roster[0].session_id;
  const uint8_t pose[8] = {};
  ASSERT_EQ(tarnwick_client_send_pose(friend_, pose, sizeof pose), 0);
  ASSERT_TRUE(Next(watcher, TARNWICK_EVENT_POSE, ev));
  EXPECT_EQ(ev.session_id, friend_id);
  tarnwick_client_close(friend_);
  tarnwick_client_close(watcher);
}

// What a hostile network can send: junk from other hosts never arrives (the
// socket is connected); an empty datagram, a flood and a refusal forged
// with the relay's address are read and counted, at most 64 per call, so a
// frame is never held; the refusal behind them, with our nonce, comes
// through with its reason.
TEST(CApiHostile, JunkNeitherWedgesNorStallsAndOnlyOurRefusalCounts) {
  FakeRelay relay;
  tarnwick_client* c = nullptr;
  ASSERT_EQ(tarnwick_client_open(&c, "127.0.0.1", relay.port()), 0);
  ASSERT_EQ(tarnwick_client_join(c, "AB12", "x"), 0);
  std::vector<uint8_t> join = relay.Next();  // learns the client's address
  ASSERT_EQ(join.size(), 7u + kRequestPayload);
  Trailer asked = RequestTrailerOf(join);
  EXPECT_NE(asked.nonce, 0u);

  HelloPayload hello{};
  hello.session_id = 7;
  hello.version = kGhostVersion;
  PacketBuf fake = Packet(kTypeHello, &hello, sizeof hello);
  int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(::sendto(stranger, &fake, PacketSize(fake), 0,
                     reinterpret_cast<const sockaddr*>(&relay.client()), sizeof(sockaddr_in)),
            PacketSize(fake));
  ::close(stranger);
  ASSERT_TRUE(relay.Send({}));  // an empty datagram first
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(relay.Send({'j', 'u', 'n', 'k'}));
  auto refusal = [](const HelloTrailer& t) {
    std::vector<uint8_t> body(sizeof(HelloPayload) + sizeof t, 0);
    body[4] = kGhostVersion;
    body[kRefusalReasonOffset] = kRefusedFull;
    std::memcpy(body.data() + sizeof(HelloPayload), &t, sizeof t);
    PacketBuf p = Packet(kTypeHello, body);
    auto* b = reinterpret_cast<const uint8_t*>(&p);
    return std::vector<uint8_t>(b, b + PacketSize(p));
  };
  ASSERT_TRUE(relay.Send(refusal({0, asked.nonce + 1})));  // forged: a guessed nonce
  ASSERT_TRUE(relay.Send(refusal({0, asked.nonce})));

  tarnwick_event ev;
  ASSERT_EQ(tarnwick_client_wait(c, 2000), 1);
  EXPECT_EQ(tarnwick_client_poll(c, &ev), 0);  // the cap, not the end of the queue
  EXPECT_EQ(tarnwick_client_junk(c), 64u);
  ASSERT_EQ(tarnwick_client_poll(c, &ev), 1);
  EXPECT_EQ(tarnwick_client_junk(c), 101u);
  EXPECT_EQ(ev.type, TARNWICK_EVENT_REFUSED);
  EXPECT_EQ(ev.reason, TARNWICK_REFUSED_FULL);
  EXPECT_STREQ(tarnwick_refusal_text(ev.reason), "relay full");
  EXPECT_EQ(tarnwick_client_session(c), 0u);  // the stranger's Hello never counted
  EXPECT_EQ(tarnwick_client_poll(c, &ev), 0);
  tarnwick_client_close(c);
}

TEST_F(CApi, ErrorsAndSilence) {
  tarnwick_client* c = nullptr;
  EXPECT_EQ(tarnwick_client_open(nullptr, "localhost", 1), TARNWICK_E_INVALID);
  EXPECT_EQ(tarnwick_client_open(&c, "no.such.host.invalid", 1), TARNWICK_E_RESOLVE);
  EXPECT_EQ(c, nullptr);
  EXPECT_STREQ(tarnwick_strerror(TARNWICK_E_ROOM), "room code has no letter or digit");

  // A socket that never answers stands in for a relay that is down.
  GhostSock silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  GhostAddr any = Addr("127.0.0.1", 0);
  ::bind(silent, reinterpret_cast<sockaddr*>(&any.ss), any.len);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(tarnwick_client_open(&c, "127.0.0.1", ntohs(a.sin_port)), 0);
  double now = 50.0;
  tarnwick_client_set_clock(c, &FakeNow, &now);
  EXPECT_EQ(tarnwick_client_join(c, "!!!", "x"), TARNWICK_E_ROOM);
  std::vector<uint8_t> big(3201);
  EXPECT_EQ(tarnwick_client_send_pose(c, big.data(), big.size()), TARNWICK_E_TOO_BIG);
  ASSERT_EQ(tarnwick_client_join(c, "AB12", "x"), 0);

  // Junk from the "relay" address is counted, never an event.
  char buf[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ASSERT_GT(::recvfrom(silent, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                       &from_len), 0);
  ::sendto(silent, "junk", 4, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  tarnwick_event ev;
  ASSERT_EQ(tarnwick_client_wait(c, 2000), 1);
  EXPECT_EQ(tarnwick_client_poll(c, &ev), 0);
  EXPECT_EQ(tarnwick_client_junk(c), 1u);

  // Unanswered for 5 s of the client's clock: one TIMEOUT, not before.
  now = 54.99;
  EXPECT_EQ(tarnwick_client_poll(c, &ev), 0);
  now = 55.0;
  ASSERT_EQ(tarnwick_client_poll(c, &ev), 1);
  EXPECT_EQ(ev.type, TARNWICK_EVENT_TIMEOUT);
  EXPECT_EQ(tarnwick_client_poll(c, &ev), 0);
  tarnwick_client_close(c);
  tarnwick_client_close(nullptr);
  ::close(silent);
}

// A relay that went away (its port closed: every datagram draws an ICMP
// error) while the game sends a pose every frame: the poses and polls go
// on without errors, and TIMEOUT comes once, 5 s after the unanswered
// request, as documented.
TEST(CApiHostile, AClosedPortStillEndsInTimeoutWhileTheGameSendsPoses) {
  tarnwick_client* c = nullptr;  // a free port: nobody listens there
  ASSERT_EQ(tarnwick_client_open(&c, "127.0.0.1", FreeUdpPort()), 0);
  double now = 100.0;
  tarnwick_client_set_clock(c, &FakeNow, &now);
  ASSERT_EQ(tarnwick_client_join(c, "AB12", "x"), 0);
  uint8_t pose[16] = {};
  tarnwick_event ev;
  int timeouts = 0, errors = 0;
  double first_timeout = 0;
  for (int frame = 0; frame < 7 * 60; ++frame) {  // 7 s at 60 Hz
    now += 1.0 / 60;
    if (tarnwick_client_send_pose(c, pose, sizeof pose) != 0) ++errors;
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the ICMP error lands
    for (int r; (r = tarnwick_client_poll(c, &ev)) != 0;) {
      if (r < 0) {
        ++errors;
        break;
      }
      if (ev.type == TARNWICK_EVENT_TIMEOUT && timeouts++ == 0) first_timeout = now;
    }
  }
  EXPECT_EQ(errors, 0);
  EXPECT_GE(timeouts, 1);
  EXPECT_NEAR(first_timeout, 105.0, 0.05) << "5 s after the Join";
  tarnwick_client_close(c);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
