// SPDX-License-Identifier: MIT
// The C library over the C++ core: a game loop's view of one relay session
// (non-blocking poll, keep-alive, time-outs). No exception crosses into C.
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_times.h"
#include "korvid_native_ghost_token.h"
#include "tarnwick_client.h"
#include "tarnwick_client.hpp"

namespace ng = korvid::native_ghost;
using korvid::ghost_client::Client;
using korvid::ghost_client::Message;

// The C header cannot include the protocol's; it must agree with it.
static_assert(TARNWICK_DEFAULT_PORT == ng::kGhostDefaultPort);
static_assert(TARNWICK_MAX_ROSTER == ng::kGhostMaxRoster);
static_assert(TARNWICK_MAX_ROOMS == ng::kGhostMaxRooms);
static_assert(TARNWICK_MAX_SHOWN == ng::kGhostMaxRoomMembers);
static_assert(TARNWICK_TOKEN_SIZE == sizeof(ng::JoinToken));
// Two swapped values would tell a player the wrong thing and pass every
// test that only round-trips them.
static_assert(TARNWICK_REFUSED_UNKNOWN == ng::kRefusedUnknown);
static_assert(TARNWICK_REFUSED_VERSION == ng::kRefusedVersion);
static_assert(TARNWICK_REFUSED_FULL == ng::kRefusedFull);
static_assert(TARNWICK_REFUSED_DRAINING == ng::kRefusedDraining);
static_assert(TARNWICK_REFUSED_TOKEN_MISSING == ng::kRefusedTokenMissing);
static_assert(TARNWICK_REFUSED_TOKEN_INVALID == ng::kRefusedTokenInvalid);
static_assert(TARNWICK_REFUSED_TOKEN_EXPIRED == ng::kRefusedTokenExpired);
static_assert(TARNWICK_REFUSED_TOKEN_ROOM == ng::kRefusedTokenRoom);
static_assert(TARNWICK_REFUSED_BUSY == ng::kRefusedBusy);
static_assert(TARNWICK_TOKEN_KEY_SIZE == ng::kTokenKeyBytes);
static_assert(TARNWICK_REFUSED_BUSY == ng::kRefusedBusy);

namespace {

using ng::kHelloTimeoutSec;
using ng::kJoinRetrySec;
using ng::kKeepAliveSec;
// A relay that keeps challenging (a clock gone wrong, a forged Challenge
// that slipped through) is asked again this many times per request, then
// left to the retry timer.
constexpr int kChallengeResends = 4;
// Datagrams one poll call reads at most, so a flood (junk forged with the
// relay's address gets past the connected socket) cannot hold a frame.
constexpr int kDatagramsPerPoll = 64;

double SteadySeconds(void*) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CopyText(char* out, size_t cap, const std::string& text) {
  size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

struct tarnwick_client {
  Client core;
  Message last;  // the event's payload lives here until the next call
  bool joined = false;
  std::string room, name;  // what the keep-alive Pings ask for
  double next_ping = 0;
  bool awaiting = false;  // a Join or Ping not yet answered
  bool admitted = false;  // a Hello has come since the last join
  double awaiting_since = 0;
  double next_retry = 0, retry_gap = kJoinRetrySec;  // for the Join, until admitted
  int challenged = 0;     // re-sends answering Challenges since the last Hello
  bool listing = false;   // a List not yet answered
  uint64_t junk = 0;
  double (*clock)(void*) = &SteadySeconds;
  void* clock_ctx = nullptr;

  double Now() const { return clock(clock_ctx); }
  void Asked(double now) {
    if (!awaiting) awaiting_since = now;
    awaiting = true;
    next_ping = now + kKeepAliveSec;
  }
  // The request that is waiting for its Hello: the Join until one came,
  // then the keep-alive Ping; both ask for the room we are in.
  bool Request() {
    return admitted ? core.SendPing(room, name) : core.SendJoin(room, name);
  }
};

extern "C" {

const char* tarnwick_strerror(int code) {
  switch (code) {
    case 0: return "no error";
    case TARNWICK_E_INVALID: return "invalid argument";
    case TARNWICK_E_RESOLVE: return "host name did not resolve";
    case TARNWICK_E_SOCKET: return "socket error";
    case TARNWICK_E_ROOM: return "room code has no letter or digit";
    case TARNWICK_E_TOO_BIG: return "pose larger than 3200 bytes";
    case TARNWICK_E_NOMEM: return "out of memory";
    case TARNWICK_E_UNSUPPORTED: return "not built into this library";
    default: return "unknown error";
  }
}

int tarnwick_client_open(tarnwick_client** out, const char* host, uint16_t port) {
  if (out == nullptr || host == nullptr) return TARNWICK_E_INVALID;
  *out = nullptr;
  try {
    korvid::ghost_client::RelayAddress relay;
    std::string error;
    if (!korvid::ghost_client::ResolveHost(host, port, relay, error)) return TARNWICK_E_RESOLVE;
    auto* c = new tarnwick_client;
    if (!c->core.Open(relay, error)) {
      delete c;
      return TARNWICK_E_SOCKET;
    }
    *out = c;
    return 0;
  } catch (const std::bad_alloc&) {
    return TARNWICK_E_NOMEM;
  } catch (...) {
    return TARNWICK_E_SOCKET;
  }
}

int tarnwick_client_join(tarnwick_client* c, const char* room, const char* name) {
  if (c == nullptr) return TARNWICK_E_INVALID;
  try {
    char code[ng::kGhostMaxRoomLen];
    uint8_t len = 0;
    if (room != nullptr && room[0] != '\0') {
      ng::RoomSet(code, len, room);
      if (len == 0) return TARNWICK_E_ROOM;
    }
    c->room.assign(code, len);
    c->name = name != nullptr ? std::string(name).substr(0, ng::kGhostMaxNameLen) : "";
    if (!c->core.SendJoin(c->room, c->name)) return TARNWICK_E_SOCKET;
    c->joined = true;
    c->admitted = false;
    c->challenged = 0;
    double now = c->Now();
    c->Asked(now);
    c->retry_gap = kJoinRetrySec;
    c->next_retry = now + c->retry_gap;
    return 0;
  } catch (...) {
    return TARNWICK_E_NOMEM;
  }
}

int tarnwick_client_send_pose(tarnwick_client* c, const void* data, size_t size) {
  if (c == nullptr || (data == nullptr && size != 0)) return TARNWICK_E_INVALID;
  if (size > ng::kGhostMaxPayload) return TARNWICK_E_TOO_BIG;
  return c->core.SendPose(data, size) ? 0 : TARNWICK_E_SOCKET;
}

int tarnwick_client_list(tarnwick_client* c) {
  if (c == nullptr) return TARNWICK_E_INVALID;
  c->listing = true;
  return c->core.SendList() ? 0 : TARNWICK_E_SOCKET;
}

int tarnwick_client_leave(tarnwick_client* c) {
  if (c == nullptr) return TARNWICK_E_INVALID;
  c->joined = false;
  c->awaiting = false;
  c->admitted = false;
  return c->core.Leave() ? 0 : TARNWICK_E_SOCKET;
}

uint32_t tarnwick_client_session(const tarnwick_client* c) {
  return c != nullptr ? c->core.session_id() : 0;
}

int tarnwick_client_poll(tarnwick_client* c, tarnwick_event* ev) {
  if (c == nullptr || ev == nullptr) return TARNWICK_E_INVALID;
  try {
    double now = c->Now();
    // A request that could not be sent counts as lost, like one the
    // network dropped: the schedule moves on and the time-out below still
    // comes, rather than every poll failing before it gets there.
    if (c->joined && !c->admitted && now >= c->next_retry) {
      // A lost Join or Challenge costs a fraction of a second, not a
      // keep-alive period.
      (void)c->Request();
      c->retry_gap = c->retry_gap * 2 < kKeepAliveSec ? c->retry_gap * 2 : kKeepAliveSec;
      c->next_retry = now + c->retry_gap;
    }
    if (c->joined && now >= c->next_ping) {
      // Asks for the room the relay gave us, so a random room is kept.
      (void)c->Request();
      c->Asked(now);
    }
    for (int read = 0; read < kDatagramsPerPoll; ++read) {
      c->last = c->core.Receive(0);
      Message& m = c->last;
      if (m.kind == Message::kTimeout) break;
      std::memset(ev, 0, sizeof *ev);
      switch (m.kind) {
        case Message::kChallenge:
          // The core keeps the cookie; the request goes again with it.
          if (m.nonce == c->core.request_credentials().nonce) {
            if (c->joined && c->awaiting && c->challenged++ < kChallengeResends &&
                !c->Request()) {
              return TARNWICK_E_SOCKET;
            }
          } else if (c->listing) {
            c->listing = false;  // once per List: a second Challenge means it failed
            if (!c->core.SendList()) return TARNWICK_E_SOCKET;
          }
          continue;
        case Message::kHello:
          c->awaiting = false;
          c->challenged = 0;
          if (m.hello.refused()) {
            c->joined = false;
            ev->type = TARNWICK_EVENT_REFUSED;
            ev->reason = m.hello.refusal;
            return 1;
          }
          c->admitted = true;
          ev->type = TARNWICK_EVENT_HELLO;
          ev->session_id = m.hello.session_id;
          CopyText(ev->room, sizeof ev->room, m.hello.room);
          if (c->joined) c->room = m.hello.room;
          for (const auto& r : m.hello.roster) {
            tarnwick_member& row = ev->roster[ev->roster_count++];
            row.session_id = r.session_id;
            row.name_len = static_cast<uint8_t>(r.name.size());
            CopyText(row.name, sizeof row.name, r.name);
          }
          return 1;
        case Message::kPose:
          ev->type = TARNWICK_EVENT_POSE;
          ev->session_id = m.pose.sender;
          ev->data = m.pose.payload.data();
          ev->size = m.pose.payload.size();
          ev->chunk = m.pose.chunk ? 1 : 0;
          return 1;
        case Message::kRooms:
          c->listing = false;
          ev->type = TARNWICK_EVENT_ROOMS;
          for (const auto& r : m.rooms) {
            tarnwick_room_info& row = ev->rooms[ev->room_count++];
            CopyText(row.code, sizeof row.code, r.code);
            row.members = r.members;
            for (const auto& n : r.names) CopyText(row.names[row.shown++], 17, n);
          }
          return 1;
        default:
          ++c->junk;  // malformed, or not from the relay: counted, not trusted
          continue;
      }
    }
    if (c->awaiting && now - c->awaiting_since >= kHelloTimeoutSec) {
      c->awaiting = false;
      std::memset(ev, 0, sizeof *ev);
      ev->type = TARNWICK_EVENT_TIMEOUT;
      return 1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return TARNWICK_E_NOMEM;
  } catch (...) {
    return TARNWICK_E_SOCKET;
  }
}

int tarnwick_client_wait(tarnwick_client* c, int timeout_ms) {
  if (c == nullptr) return TARNWICK_E_INVALID;
  int r = c->core.Wait(timeout_ms);
  return r < 0 ? TARNWICK_E_SOCKET : r;
}

const char* tarnwick_refusal_text(int reason) {
  return ng::RefusalText(static_cast<uint8_t>(reason));
}

int tarnwick_token_mint(uint8_t* out, const uint8_t* key, uint8_t key_id, uint32_t expires,
                        const char* room, uint64_t player) {
  if (out == nullptr || key == nullptr) return TARNWICK_E_INVALID;
#ifdef TARNWICK_NO_TOKEN_MINT  // built without libsodium: backends mint
  (void)key_id;
  (void)expires;
  (void)room;
  (void)player;
  return TARNWICK_E_UNSUPPORTED;
#else
  ng::TokenKey k;
  std::memcpy(k.data(), key, k.size());
  ng::JoinToken t;
  if (!ng::TokenMint(k, key_id, expires, room, player, t)) return TARNWICK_E_ROOM;
  std::memcpy(out, &t, sizeof t);
  return 0;
#endif
}

int tarnwick_client_set_token(tarnwick_client* c, const uint8_t* token, size_t size) {
  if (c == nullptr || (token == nullptr && size != 0) ||
      (size != 0 && size != TARNWICK_TOKEN_SIZE)) {
    return TARNWICK_E_INVALID;
  }
  try {
    c->core.SetToken(std::vector<uint8_t>(token, token + size));
    return 0;
  } catch (...) {
    return TARNWICK_E_NOMEM;
  }
}

void tarnwick_client_set_clock(tarnwick_client* c, double (*now)(void* ctx), void* ctx) {
  if (c == nullptr) return;
  c->clock = now != nullptr ? now : &SteadySeconds;
  c->clock_ctx = now != nullptr ? ctx : nullptr;
}

uint64_t tarnwick_client_junk(const tarnwick_client* c) { return c != nullptr ? c->junk : 0; }

void tarnwick_client_close(tarnwick_client* c) { delete c; }

}  // extern "C"
