// SPDX-License-Identifier: MIT
// The C library against a running relay, as a game loop uses it: open,
// join, poll, send, list, leave; and what it does with silence and junk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "alloc_counter.h"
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
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  ASSERT_EQ(tarnwick_client_join(a, "ab-12", "alice"), 0);  // read as AB12
  ASSERT_TRUE(Next(a, TARNWICK_EVENT_HELLO, ev));
  EXPECT_STREQ(ev.room, "AB12");
  uint32_t alice = ev.session_id;
  EXPECT_EQ(tarnwick_client_session(a), alice);
  EXPECT_EQ(tarnwick_client_state(a), TARNWICK_STATE_JOINED);
  ASSERT_EQ(tarnwick_client_join(b, "AB12", "bob"), 0);
  ASSERT_TRUE(Next(b, TARNWICK_EVENT_MEMBER_JOINED, ev));
  EXPECT_EQ(ev.session_id, alice);
  EXPECT_STREQ(ev.name, "alice");
  ASSERT_EQ(tarnwick_client_roster_count(b), 1);
  uint32_t id = 0;
  char name[17];
  EXPECT_EQ(tarnwick_client_roster_member(b, 0, &id, name, sizeof name), 5);
  EXPECT_EQ(id, alice);
  EXPECT_STREQ(name, "alice");
  EXPECT_EQ(tarnwick_client_roster_member(b, 1, &id, name, sizeof name), TARNWICK_E_INVALID);

  const uint8_t pose[6] = {9, 9, 9, 9, 'x', 'y'};
  ASSERT_EQ(tarnwick_client_send_pose(a, pose, sizeof pose), 0);
  ASSERT_TRUE(Next(b, TARNWICK_EVENT_POSE, ev));
  EXPECT_EQ(ev.session_id, alice);
  ASSERT_EQ(ev.size, 6u);
  EXPECT_EQ(std::vector<uint8_t>(ev.data, ev.data + 6),
            (std::vector<uint8_t>{static_cast<uint8_t>(alice), static_cast<uint8_t>(alice >> 8),
                                  static_cast<uint8_t>(alice >> 16),
                                  static_cast<uint8_t>(alice >> 24), 'x', 'y'}));

  ASSERT_EQ(tarnwick_client_send_pose_chunk(a, pose, sizeof pose), 0);
  ASSERT_TRUE(Next(b, TARNWICK_EVENT_POSE, ev));
  EXPECT_EQ(ev.chunk, 1);

  ASSERT_EQ(tarnwick_client_list(b), 0);
  ASSERT_TRUE(Next(b, TARNWICK_EVENT_ROOMS, ev));
  ASSERT_EQ(tarnwick_client_room_count(b), 1);
  char code[9];
  uint32_t members = 0;
  int names = 0;
  ASSERT_EQ(tarnwick_client_room(b, 0, code, &members, &names), 0);
  EXPECT_STREQ(code, "AB12");
  EXPECT_EQ(members, 2u);
  ASSERT_EQ(names, 2);
  EXPECT_EQ(tarnwick_client_room_name(b, 0, 1, name, sizeof name), 3);
  EXPECT_STREQ(name, "bob");

  ASSERT_EQ(tarnwick_client_leave(a), 0);
  EXPECT_EQ(tarnwick_client_session(a), 0u);
  EXPECT_EQ(tarnwick_client_state(a), TARNWICK_STATE_IDLE);
  ASSERT_TRUE(Next(b, TARNWICK_EVENT_MEMBER_LEFT, ev));  // at b's next keep-alive
  EXPECT_EQ(ev.session_id, alice);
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
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  ASSERT_EQ(tarnwick_client_join(watcher, nullptr, "w"), 0);
  ASSERT_TRUE(Next(watcher, TARNWICK_EVENT_VERIFIED, ev));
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
  uint8_t secret[32] = {7};  // the key a restarted relay reads from its file
  relay.SetRelayKey(secret);
  ASSERT_TRUE(relay.Start());
  uint16_t port = relay.BoundPort();
  tarnwick_client* watcher = Open();
  double now = 1000.0;
  tarnwick_client_set_clock(watcher, &FakeNow, &now);
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  ASSERT_EQ(tarnwick_client_join(watcher, nullptr, "w"), 0);  // a fresh random room
  ASSERT_TRUE(Next(watcher, TARNWICK_EVENT_HELLO, ev));
  std::string room = ev.room;
  ASSERT_FALSE(room.empty());

  relay.Stop();
  Tarnwick again(port);
  again.SetVerifySenders(true);
  again.SetRelayKey(secret);
  ASSERT_TRUE(again.Start());
  tarnwick_client* friend_ = nullptr;
  ASSERT_EQ(tarnwick_client_open(&friend_, "127.0.0.1", port), 0);
  ASSERT_EQ(tarnwick_client_join(friend_, room.c_str(), "f"), 0);
  ASSERT_TRUE(Next(friend_, TARNWICK_EVENT_HELLO, ev));

  uint32_t before = tarnwick_client_session(watcher);
  now += 2.0;  // the keep-alive: the new relay resets the session, then admits it afresh
  ASSERT_TRUE(Next(watcher, TARNWICK_EVENT_READMITTED, ev));
  EXPECT_EQ(ev.previous_id, before);
  EXPECT_EQ(ev.room, room);
  ASSERT_TRUE(Next(watcher, TARNWICK_EVENT_MEMBER_JOINED, ev));
  uint32_t friend_id = ev.session_id;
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
  ASSERT_EQ(tarnwick_client_set_sealed(c, 0), 0);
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

  tarnwick_event ev = TARNWICK_EVENT_INIT;
  ASSERT_EQ(tarnwick_client_wait(c, 2000), 1);
  EXPECT_EQ(tarnwick_client_poll(c, &ev), 0);  // the cap, not the end of the queue
  EXPECT_EQ(tarnwick_client_junk(c), 64u);
  ASSERT_EQ(tarnwick_client_poll(c, &ev), 1);
  EXPECT_EQ(tarnwick_client_junk(c), 101u);
  EXPECT_EQ(ev.type, TARNWICK_EVENT_REFUSED);
  EXPECT_EQ(ev.reason, TARNWICK_REFUSED_FULL);
  EXPECT_EQ(ev.state, TARNWICK_STATE_RETRYING);  // a slot may free up: asked again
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
  EXPECT_NE(std::string(tarnwick_client_last_error(nullptr)).find("cannot resolve 'no.such.host.invalid'"),
            std::string::npos);
  EXPECT_EQ(tarnwick_client_open_bind(&c, "127.0.0.1", 1, "::1"), TARNWICK_E_RESOLVE)
      << "no address of the local address's family";
  tarnwick_event unsized{};
  EXPECT_EQ(tarnwick_client_poll(c, &unsized), TARNWICK_E_INVALID);
  EXPECT_STREQ(tarnwick_strerror(TARNWICK_E_ROOM), "room code has no letter or digit");

  // A socket that never answers stands in for a relay that is down.
  GhostSock silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  GhostAddr any = Addr("127.0.0.1", 0);
  ::bind(silent, reinterpret_cast<sockaddr*>(&any.ss), any.len);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(tarnwick_client_open_bind(&c, "127.0.0.1", ntohs(a.sin_port), "127.0.0.2"), 0);
  char local[64];
  ASSERT_GT(tarnwick_client_local_address(c, local, sizeof local), 0);
  EXPECT_EQ(std::string(local).rfind("127.0.0.2:", 0), 0u) << local;
  EXPECT_GE(tarnwick_client_socket(c), 0);
  EXPECT_EQ(tarnwick_client_poll(c, &unsized), TARNWICK_E_INVALID) << "struct_size unset";
  double now = 50.0;
  tarnwick_client_set_clock(c, &FakeNow, &now);
  EXPECT_EQ(tarnwick_client_join(c, "!!!", "x"), TARNWICK_E_ROOM);
  // The largest a sealed session carries, and one past it.
  std::vector<uint8_t> big(TARNWICK_MAX_SEALED_POSE + 1);
  EXPECT_EQ(tarnwick_client_send_pose(c, big.data(), big.size()), TARNWICK_E_TOO_BIG);
  EXPECT_STREQ(tarnwick_client_last_error(c), "a pose of 3168 bytes, over 3167");
  // The largest is not too big, but nothing has admitted us yet.
  EXPECT_EQ(tarnwick_client_send_pose(c, big.data(), big.size() - 1), TARNWICK_E_NOT_JOINED);
  ASSERT_EQ(tarnwick_client_join(c, "AB12", "x"), 0);

  // Junk from the "relay" address is counted, never an event.
  char buf[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ASSERT_GT(::recvfrom(silent, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                       &from_len), 0);
  ::sendto(silent, "junk", 4, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  ASSERT_EQ(tarnwick_client_wait(c, 2000), 1);
  EXPECT_EQ(tarnwick_client_poll(c, &ev), 0);
  EXPECT_EQ(tarnwick_client_junk(c), 1u);

  // Unanswered for 5 s of the client's clock: one LOST, not before, and
  // the Joins go on.
  now = 54.99;
  EXPECT_EQ(tarnwick_client_poll(c, &ev), 0);
  now = 55.0;
  ASSERT_EQ(tarnwick_client_poll(c, &ev), 1);
  EXPECT_EQ(ev.type, TARNWICK_EVENT_LOST);
  EXPECT_EQ(ev.state, TARNWICK_STATE_LOST);
  EXPECT_EQ(tarnwick_client_poll(c, &ev), 0);
  EXPECT_NE(std::string(tarnwick_client_last_error(c)).find("no answer from 127.0.0.1:"), std::string::npos);
  EXPECT_DOUBLE_EQ(tarnwick_client_loss(c), 1.0);
  EXPECT_EQ(tarnwick_client_rtt_ms(c, 1), -1.0);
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
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  int timeouts = 0, errors = 0;
  double first_timeout = 0;
  for (int frame = 0; frame < 7 * 60; ++frame) {  // 7 s at 60 Hz
    now += 1.0 / 60;
    // Never admitted: each pose is refused as such, never a socket error.
    if (tarnwick_client_send_pose(c, pose, sizeof pose) != TARNWICK_E_NOT_JOINED) ++errors;
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the ICMP error lands
    for (int r; (r = tarnwick_client_poll(c, &ev)) != 0;) {
      if (r < 0) {
        ++errors;
        break;
      }
      if (ev.type == TARNWICK_EVENT_LOST && timeouts++ == 0) first_timeout = now;
    }
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(timeouts, 1) << "LOST once, however long it lasts";
  EXPECT_NEAR(first_timeout, 105.0, 0.05) << "5 s after the Join";
  tarnwick_client_close(c);
}


// A Hello as a relay answers a request: record, proof, the request's nonce.
std::vector<uint8_t> HelloFor(uint64_t nonce, uint32_t id,
                              const std::vector<std::pair<uint32_t, std::string>>& roster,
                              uint8_t refusal = 0) {
  HelloPayload h{};
  h.session_id = id;
  h.version = kGhostVersion;
  h.room_len = 4;
  std::memcpy(h.room, "AB12", 4);
  h.roster_count = static_cast<uint8_t>(roster.size());
  for (size_t i = 0; i < roster.size(); ++i) {
    h.roster[i].session_id = roster[i].first;
    h.roster[i].name_len = static_cast<uint8_t>(roster[i].second.size());
    std::memcpy(h.roster[i].name, roster[i].second.data(), roster[i].second.size());
  }
  std::vector<uint8_t> body(sizeof h + sizeof(HelloTrailer));
  std::memcpy(body.data(), &h, sizeof h);
  if (id == 0) body[kRefusalReasonOffset] = refusal;
  HelloTrailer t{id == 0 ? 0u : 0xC0FFEEu + id, nonce};
  std::memcpy(body.data() + sizeof h, &t, sizeof t);
  PacketBuf p = Packet(kTypeHello, body);
  auto* b = reinterpret_cast<const uint8_t*>(&p);
  return std::vector<uint8_t>(b, b + PacketSize(p));
}

// The same record pushed as a Roster: no proof, never an answer.
std::vector<uint8_t> RosterFor(uint64_t nonce, uint32_t id,
                               const std::vector<std::pair<uint32_t, std::string>>& roster) {
  std::vector<uint8_t> d = HelloFor(nonce, id, roster);
  d[4] = kTypeRoster;
  std::memset(d.data() + 7 + sizeof(HelloPayload), 0, 4);
  return d;
}

struct Seen {
  int type;
  uint32_t id, previous;
  int reason, state;
  std::string name;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << "{" << s.type << " id " << s.id << " prev " << s.previous << " reason " << s.reason
           << " state " << s.state << " '" << s.name << "'}";
}

// What the next datagram brings: every event, until poll has no more.
std::vector<Seen> Drain(tarnwick_client* c) {
  std::vector<Seen> seen;
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  tarnwick_client_wait(c, 1000);
  while (tarnwick_client_poll(c, &ev) == 1) {
    seen.push_back({ev.type, ev.session_id, ev.previous_id, ev.reason, ev.state,
                    ev.name != nullptr ? ev.name : ""});
  }
  return seen;
}

// A client on its own clock, joined to AB12 at a relay the test plays:
// the Join has been read, and its nonce is what answers must carry. The
// relay the test plays speaks the protocol before sealed sessions, whose
// states and events are the sealed ones' too.
class CApiStates : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tarnwick_client_open(&c, "127.0.0.1", relay.port()), 0);
    ASSERT_EQ(tarnwick_client_set_sealed(c, 0), 0);
    tarnwick_client_set_clock(c, &FakeNow, &now);
    ASSERT_EQ(tarnwick_client_join(c, "AB12", "me"), 0);
    nonce = RequestTrailerOf(relay.Next()).nonce;
    ASSERT_NE(nonce, 0u);
  }
  void TearDown() override { tarnwick_client_close(c); }
  FakeRelay relay;
  tarnwick_client* c = nullptr;
  double now = 10.0;
  uint64_t nonce = 0;
};

// The connection's whole life against a relay whose every answer the test
// writes: each step lets the client's clock run, checks what it asked,
// answers, and checks the events and state that follow.
TEST_F(CApiStates, EveryTransitionAndItsEvents) {
  EXPECT_EQ(tarnwick_client_state(c), TARNWICK_STATE_JOINING);
  const uint8_t kNone = 0;
  enum { J = TARNWICK_STATE_JOINED, R = TARNWICK_STATE_RETRYING, L = TARNWICK_STATE_LOST };
  uint8_t player_token[TARNWICK_TOKEN_SIZE] = {};
  player_token[0] = 1;
  player_token[14] = 42;  // player 42: one seat

  struct Step {
    const char* what;
    double advance;            // the client's clock moves this far, then one poll
    uint8_t asks;              // the request it must send then (kNone: already sent)
    std::vector<uint8_t> say;  // the relay's answer
    std::vector<Seen> expect;
  };
  using P = std::vector<std::pair<uint32_t, std::string>>;
  std::vector<Step> steps = {
      {"busy: retried by the library after 1 s", 0, kNone, HelloFor(nonce, 0, {}, kRefusedBusy),
       {{TARNWICK_EVENT_REFUSED, 0, 0, kRefusedBusy, R, ""}}},
      {"admitted among one member", 1.0, kTypeJoin, HelloFor(nonce, 5, P{{7, "bob"}}),
       {{TARNWICK_EVENT_JOINED, 5, 0, 0, J, ""},
        {TARNWICK_EVENT_HELLO, 5, 0, 0, J, ""},
        {TARNWICK_EVENT_MEMBER_JOINED, 7, 0, 0, J, "bob"}}},
      {"a pushed roster: dan came (no Hello event, nothing timed)", 0.5, kNone,
       RosterFor(nonce, 5, P{{7, "bob"}, {12, "dan"}}),
       {{TARNWICK_EVENT_MEMBER_JOINED, 12, 0, 0, J, "dan"}}},
      {"a pushed roster for another id is not ours", 0.1, kNone,
       RosterFor(nonce, 6, P{{7, "bob"}}), {}},
      {"a pushed roster with another nonce is not believed", 0.1, kNone,
       RosterFor(nonce ^ (uint64_t{1} << 63), 5, P{{7, "bob"}}), {}},
      {"a keep-alive: bob left, carol came", 1.4, kTypePing,
       HelloFor(nonce, 5, P{{8, "carol"}}),
       {{TARNWICK_EVENT_HELLO, 5, 0, 0, J, ""},
        {TARNWICK_EVENT_MEMBER_LEFT, 7, 0, 0, J, "bob"},
        {TARNWICK_EVENT_MEMBER_LEFT, 12, 0, 0, J, "dan"},
        {TARNWICK_EVENT_MEMBER_JOINED, 8, 0, 0, J, "carol"}}},
      {"forgotten and let in again under a new id", 2.0, kTypePing,
       HelloFor(nonce, 9, P{{8, "carol"}}),
       {{TARNWICK_EVENT_READMITTED, 9, 5, 0, J, ""}, {TARNWICK_EVENT_HELLO, 9, 0, 0, J, ""}}},
      {"the same with a player's token: the seat was taken", 2.0, kTypePing,
       HelloFor(nonce, 11, P{{8, "carol"}}),
       {{TARNWICK_EVENT_SEAT_TAKEN, 11, 9, 0, J, ""}, {TARNWICK_EVENT_HELLO, 11, 0, 0, J, ""}}},
      {"the relay went quiet: LOST 5 s after the unanswered Ping", 2.0, kTypePing, {}, {}},
      {"the keep-alive still goes", 4.99, kTypePing, {}, {}},
      {"", 0.01, kNone, {}, {{TARNWICK_EVENT_LOST, 0, 0, 0, L, ""}}},
      {"back with the same id", 0.25, kTypePing, HelloFor(nonce, 11, P{{8, "carol"}}),
       {{TARNWICK_EVENT_JOINED, 11, 0, 0, J, ""}, {TARNWICK_EVENT_HELLO, 11, 0, 0, J, ""}}},
      {"refused for good: no more asking", 2.0, kTypePing,
       HelloFor(nonce, 0, {}, kRefusedTokenInvalid),
       {{TARNWICK_EVENT_REFUSED, 0, 0, kRefusedTokenInvalid, TARNWICK_STATE_REFUSED, ""}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (std::string(step.what).find("player's token") != std::string::npos) {
      ASSERT_EQ(tarnwick_client_set_token(c, player_token, sizeof player_token), 0);
    }
    now += step.advance;
    tarnwick_event ev = TARNWICK_EVENT_INIT;
    std::vector<Seen> seen;
    if (tarnwick_client_poll(c, &ev) == 1) {
      seen.push_back({ev.type, ev.session_id, ev.previous_id, ev.reason, ev.state, ""});
    }
    if (step.asks != kNone) {
      std::vector<uint8_t> asked = relay.Next();
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(HeaderOf(asked).type, step.asks);
    }
    if (!step.say.empty()) {
      now += 0.05;  // a 50 ms round trip
      ASSERT_TRUE(relay.Send(step.say));
      for (const Seen& s : Drain(c)) seen.push_back(s);
    }
    EXPECT_EQ(seen, step.expect);
  }
  EXPECT_EQ(tarnwick_client_session(c), 0u);
  now += 10;
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  EXPECT_EQ(tarnwick_client_poll(c, &ev), 0);
}

// While LOST it asks again a quarter of a second after LOST, then after
// 0.5, 1 and 2 s, and every 2 s from then on: counted on its own clock in
// 10 ms steps, so a schedule off by one step or one doubling shows.
TEST_F(CApiStates, WhileLostItAsksOnASchedule) {
  ASSERT_TRUE(relay.Send(HelloFor(nonce, 5, {})));
  Drain(c);
  ASSERT_EQ(tarnwick_client_state(c), TARNWICK_STATE_JOINED);
  double lost_at = 0;
  std::vector<double> asked;  // after LOST, since the one before
  for (int step = 0; step < 2000 && asked.size() < 7; ++step) {
    now += 0.01;
    tarnwick_event ev = TARNWICK_EVENT_INIT;
    while (tarnwick_client_poll(c, &ev) == 1) {
      if (ev.type == TARNWICK_EVENT_LOST) lost_at = now;
    }
    size_t sent = relay.Waiting();
    if (lost_at > 0 && sent > 0) {
      EXPECT_EQ(sent, 1u);
      asked.push_back(now);
    }
  }
  ASSERT_GT(lost_at, 0) << "never LOST";
  ASSERT_EQ(asked.size(), 7u);
  const double gaps[] = {0.25, 0.5, 1.0, 2.0, 2.0, 2.0, 2.0};
  double last = lost_at;
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_NEAR(asked[i] - last, gaps[i], 0.015) << "request " << i + 1 << " after LOST";
    last = asked[i];
  }
}

// Every reason a relay gives: those that may pass (busy, full, draining)
// are asked again by the library, the rest are final, and a reason this
// library does not know yet is final too.
TEST(CApiRefusals, RetryableOverEveryReason) {
  for (int reason = -1; reason <= 256; ++reason) {
    bool passes = reason == TARNWICK_REFUSED_BUSY || reason == TARNWICK_REFUSED_FULL ||
                  reason == TARNWICK_REFUSED_DRAINING;
    EXPECT_EQ(tarnwick_refusal_retryable(reason), passes ? 1 : 0) << "reason " << reason;
  }
  EXPECT_EQ(tarnwick_refusal_retryable(TARNWICK_REFUSED_BUSY | 0x100), 0) << "a high bit";
}

// Round trips and loss from the keep-alives, and a Challenge that ends in
// VERIFIED; the resent request is not timed.
TEST_F(CApiStates, RoundTripsLossAndVerification) {
  ChallengePayload ch{};
  ch.nonce = nonce;
  ch.cookie[0] = 0xAB;
  PacketBuf challenge = Packet(kTypeChallenge, &ch, sizeof ch);
  auto* cb = reinterpret_cast<const uint8_t*>(&challenge);
  ASSERT_TRUE(relay.Send(std::vector<uint8_t>(cb, cb + PacketSize(challenge))));
  EXPECT_TRUE(Drain(c).empty());
  std::vector<uint8_t> again = relay.Next();
  EXPECT_EQ(RequestTrailerOf(again).cookie[0], 0xAB) << "asked again with the cookie";
  now += 0.03;
  ASSERT_TRUE(relay.Send(HelloFor(nonce, 5, {})));
  std::vector<Seen> seen = Drain(c);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, TARNWICK_EVENT_JOINED);
  EXPECT_EQ(seen[1].type, TARNWICK_EVENT_VERIFIED);
  EXPECT_EQ(tarnwick_client_rtt_ms(c, 0), -1.0) << "an answer to a resent request";
  for (int ping = 0; ping < 4; ++ping) {  // answered in 20 ms, but the third not at all
    now += 2.0;
    tarnwick_event ev = TARNWICK_EVENT_INIT;
    tarnwick_client_poll(c, &ev);
    ASSERT_EQ(HeaderOf(relay.Next()).type, kTypePing);
    if (ping == 2) continue;
    now += 0.02;
    ASSERT_TRUE(relay.Send(HelloFor(nonce, 5, {})));
    Drain(c);
  }
  // Less the (real) moment each Hello waited in the socket.
  EXPECT_NEAR(tarnwick_client_rtt_ms(c, 0), 20.0, 0.5);
  EXPECT_NEAR(tarnwick_client_rtt_ms(c, 1), 20.0, 0.5);
  EXPECT_DOUBLE_EQ(tarnwick_client_loss(c), 1.0 / 6) << "6 requests: the Join, its resend, 4 Pings";
}

// The relay's clock from the Hellos' time (after the instance) against
// the middle of each round trip; the shortest round trip of the last few
// wins, and a slow one does not move it.
TEST_F(CApiStates, TheRelaysClockComesFromTheKeepAlives) {
  auto at = [&](double relay_s) {  // a Hello of a resumable session, with the relay's clock
    std::vector<uint8_t> d = HelloFor(nonce, 5, {});
    d.resize(d.size() + 16 + 8 + 8, 0x33);
    uint64_t us = static_cast<uint64_t>(relay_s * 1e6);
    std::memcpy(d.data() + d.size() - 8, &us, 8);
    uint16_t size = static_cast<uint16_t>(d.size() - 7);
    std::memcpy(d.data() + 5, &size, 2);
    return d;
  };
  EXPECT_EQ(tarnwick_client_relay_time(c), -1.0);
  now += 0.04;  // a 40 ms round trip: the relay said 500 at its middle
  ASSERT_TRUE(relay.Send(at(500)));
  Drain(c);
  EXPECT_NEAR(tarnwick_client_relay_time(c), 500.02, 1e-3);
  struct Step {
    double rtt, relay, expect;  // at the answer
  };
  for (const Step& s : {Step{0.01, 502.03, 502.035}, Step{0.09, 600, 504.125}}) {
    now += 2.0;
    tarnwick_event ev = TARNWICK_EVENT_INIT;
    tarnwick_client_poll(c, &ev);  // the keep-alive goes
    ASSERT_EQ(HeaderOf(relay.Next()).type, kTypePing);
    now += s.rtt;
    ASSERT_TRUE(relay.Send(at(s.relay)));
    Drain(c);
    EXPECT_NEAR(tarnwick_client_relay_time(c), s.expect, 1e-3) << "a round trip of " << s.rtt;
  }
}

// A pose before the Hello, or after a leave, is refused with a code and
// sends nothing; once joined, it goes.
TEST_F(CApiStates, APoseBeforeTheHelloIsRefusedNotLost) {
  const uint8_t pose[8] = {};
  EXPECT_EQ(tarnwick_client_send_pose(c, pose, sizeof pose), TARNWICK_E_NOT_JOINED);
  EXPECT_NE(std::string(tarnwick_client_last_error(c)).find("not joined yet"), std::string::npos);
  EXPECT_EQ(relay.Waiting(), 0u) << "nothing sent";
  ASSERT_TRUE(relay.Send(HelloFor(nonce, 5, {})));
  Drain(c);
  EXPECT_EQ(tarnwick_client_send_pose_chunk(c, pose, sizeof pose), 0);
  EXPECT_EQ(HeaderOf(relay.Next()).type, kTypePoseChunk);
  ASSERT_EQ(tarnwick_client_leave(c), 0);
  relay.Next();
  EXPECT_EQ(tarnwick_client_send_pose(c, pose, sizeof pose), TARNWICK_E_NOT_JOINED);
  EXPECT_EQ(relay.Waiting(), 0u);
  EXPECT_STREQ(tarnwick_strerror(TARNWICK_E_NOT_JOINED), "not joined yet");
}

// A game that polls seldom reads the round trip, not its poll interval:
// the Hello is timed from when it arrived. Answered at once, read 50 ms
// later.
TEST(CApiRtt, IsTimedFromTheArrivalNotThePoll) {
  FakeRelay relay;
  tarnwick_client* c = nullptr;
  ASSERT_EQ(tarnwick_client_open(&c, "127.0.0.1", relay.port()), 0);
  ASSERT_EQ(tarnwick_client_set_sealed(c, 0), 0);
  // The kernel starts stamping arrivals a moment after the first socket of
  // a process asks it to (until then the library times from the read).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(tarnwick_client_join(c, "AB12", "me"), 0);
  uint64_t nonce = RequestTrailerOf(relay.Next()).nonce;
  ASSERT_TRUE(relay.Send(HelloFor(nonce, 5, {})));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  while (tarnwick_client_poll(c, &ev) == 1) {
  }
  ASSERT_EQ(tarnwick_client_state(c), TARNWICK_STATE_JOINED);
  double rtt = tarnwick_client_rtt_ms(c, 0);
  std::printf("round trip read 50 ms after the Hello arrived: %.3f ms\n", rtt);
  EXPECT_GE(rtt, 0.0);
  EXPECT_LT(rtt, 10.0) << "the poll's delay counted in";
  tarnwick_client_close(c);
}

// A name is cut on a character's boundary, never inside one.
TEST_F(CApiStates, NamesAreCutOnAUtf8Boundary) {
  struct {
    const char* name;
    size_t sent;
  } cases[] = {
      {"0123456789abcdef", 16},
      {"0123456789abcdefg", 16},
      {"012345678901234\xc3\xa4", 15},       // a two-byte character across the limit
      {"0123456789abcd\xe2\x82\xac", 14},   // three bytes
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", 16},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(tarnwick_client_join(c, "AB12", k.name), 0);
    JoinPayload j = PayloadAs<JoinPayload>(relay.Next());
    EXPECT_EQ(j.name_len, k.sent) << k.name;
  }
}

// Once joined, a steady room costs no allocation: 1,000 poses each way and
// the keep-alives' Hellos with a full-length name in the roster.
TEST_F(CApiStates, NoAllocationPerDatagramOnceJoined) {
  std::vector<uint8_t> hello = HelloFor(nonce, 5, {{7, "a-name-of-16-byt"}, {8, "b"}});
  ASSERT_TRUE(relay.Send(hello));
  Drain(c);
  PacketBuf pose = Packet(kTypePose, std::vector<uint8_t>(64, 1));
  auto* pb = reinterpret_cast<const uint8_t*>(&pose);
  std::vector<uint8_t> pose_bytes(pb, pb + PacketSize(pose));
  uint8_t mine[64] = {};
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  int poses = 0;
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 1000; ++i) {
    if (i % 100 == 99) {  // a keep-alive and its Hello every 100 frames
      now += 2.0;
      tarnwick_client_poll(c, &ev);
      relay.Send(hello);
    }
    tarnwick_client_send_pose(c, mine, sizeof mine);
    relay.Send(pose_bytes);
    tarnwick_client_wait(c, 100);
    while (tarnwick_client_poll(c, &ev) == 1) poses += ev.type == TARNWICK_EVENT_POSE;
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_GE(poses, 990);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
