// SPDX-License-Identifier: MIT
// The C library over the C++ core: a game loop's view of one relay session
// (non-blocking poll, keep-alive, time-outs). No exception crosses into C.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_times.h"
#include "korvid_native_ghost_token.h"
#include "tarnwick_client.h"
#include "tarnwick_client.hpp"

namespace ng = korvid::native_ghost;
using korvid::ghost_client::Client;
using korvid::ghost_client::Message;
using korvid::ghost_client::RelayAddress;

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
#ifdef TARNWICK_SOVERSION
static_assert(TARNWICK_CLIENT_VERSION_MAJOR == TARNWICK_SOVERSION, "the header's major is the SONAME");
#endif
static_assert(TARNWICK_MAX_NAME == ng::kGhostMaxNameLen);
static_assert(TARNWICK_MAX_POSE == ng::kGhostMaxPayload);
#ifndef TARNWICK_NO_SEAL
static_assert(TARNWICK_MAX_SEALED_POSE == ng::kSealedPoseMax);
static_assert(TARNWICK_KEY_SIZE == ng::kX25519Bytes);
#endif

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
// How long each of a host's addresses gets to answer a Join before the
// next is tried: long enough for a far relay, short enough that a broken
// IPv6 route costs a second, not the time-out.
constexpr double kAddressTrySec = 1.0;
// Asking again after a refusal that may pass: 1 s, doubling to 8 s, so a
// full relay is not hammered by everyone waiting for a slot.
constexpr double kRefusedRetrySec = 1.0;
constexpr double kRefusedRetryMaxSec = 8.0;
// What a program built against 2.0's header hands in at least.
constexpr size_t kMinEventSize = sizeof(tarnwick_event);
// A socket that failed is replaced at most this often (a network that is
// down fails every send).
constexpr double kRebindSec = 0.5;

double SteadySeconds(void*) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CopyText(char* out, size_t cap, const char* text, size_t len) {
  if (cap == 0) return;
  size_t n = len < cap - 1 ? len : cap - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// At most `max` bytes of `text`, never ending inside a UTF-8 character.
size_t Utf8Cut(const char* text, size_t max) {
  size_t len = std::strlen(text);
  if (len <= max) return len;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

bool Retryable(int reason) {
  return reason == TARNWICK_REFUSED_BUSY || reason == TARNWICK_REFUSED_FULL ||
         reason == TARNWICK_REFUSED_DRAINING;
}

struct Member {
  uint32_t id = 0;
  char name[TARNWICK_MAX_NAME + 1] = {};
  uint8_t len = 0;
};

// An event waiting to be handed out: one Hello can make several.
struct Note {
  int type = 0;
  uint32_t id = 0, previous = 0;
  int reason = 0;
  Member member;
};

thread_local std::string open_error;

}  // namespace

struct tarnwick_client {
  Client core;
  Message last;  // the event's payload lives here until the next call
  std::vector<RelayAddress> addresses;  // the host's, tried in turn until one answers
  size_t address = 0;
  double address_since = 0;
  bool answered = false;  // the current address has answered something
  std::string bind_ip;

  int state = TARNWICK_STATE_IDLE;
  std::string room, name;  // what the requests ask for
  bool admitted = false;   // a Hello has come since the join: keep-alives are Pings
  double next_request = 0;
  double retry_gap = kJoinRetrySec;
  bool awaiting = false;   // a request not yet answered
  double awaiting_since = 0;
  int challenged = 0;      // re-sends answering Challenges since the last Hello
  bool proven = false;     // answered a Challenge since the last admission
  uint32_t had_id = 0;     // the id of the last admission, kept through LOST
  // Who admitted it: the relay's instance (sealed sessions, resumable
  // requests) or, without one, the proof; another is another relay (a
  // restart that lost its state), whatever the id.
  uint64_t had_instance = 0;
  uint32_t had_proof = 0;
  double rebound_at = -1;  // when the socket was last replaced
  uint64_t player = 0;     // the token's player id: one seat per player
  bool listing = false;    // a List not yet answered
  uint64_t junk = 0;

  // Round trips: the request out, and whether its answer may be timed
  // (not when it was sent again: which copy was answered is unknown).
  bool pending = false, timed = false;
  double sent_at = 0;
  double rtt_last = -1, srtt = -1, rttvar = 0;
  // The relay's clock: its time in a Hello, against the middle of the
  // request's round trip; the sample with the shortest round trip of the
  // last few wins (the least room for asymmetry), as NTP does.
  static constexpr int kClockSamples = 8;
  struct ClockSample {
    double offset, rtt;
  } clock_samples[kClockSamples] = {};
  int clock_count = 0, clock_next = 0;
  double clock_offset = 0;
  bool clock_known = false;
  uint32_t history = 0;  // 1 bits: answered; newest lowest
  int history_len = 0;

  Member roster[TARNWICK_MAX_ROSTER];
  int roster_count = 0;
  std::vector<korvid::ghost_client::RoomInfo> rooms;

  Note queue[2 * TARNWICK_MAX_ROSTER + 8];
  int queue_head = 0, queue_count = 0;
  Member current;  // the member named by the event just handed out

  std::string error;
  double (*clock)(void*) = &SteadySeconds;
  void* clock_ctx = nullptr;

  tarnwick_client() {
    // The largest a relay sends, so no datagram after the join allocates.
    last.pose.payload.reserve(ng::kGhostMaxPayload);
    last.raw.reserve(sizeof(ng::PacketBuf));
  }

  double Now() const { return clock(clock_ctx); }

  void Push(const Note& n) {
    constexpr int cap = static_cast<int>(sizeof queue / sizeof queue[0]);
    if (queue_count == cap) return;  // cannot happen: one Hello's worth fits
    queue[(queue_head + queue_count++) % cap] = n;
  }
  bool Pop(Note& n) {
    constexpr int cap = static_cast<int>(sizeof queue / sizeof queue[0]);
    if (queue_count == 0) return false;
    n = queue[queue_head];
    queue_head = (queue_head + 1) % cap;
    --queue_count;
    return true;
  }

  void Record(bool answered_one) {
    history = (history << 1) | (answered_one ? 1u : 0u);
    if (history_len < 32) ++history_len;
  }

  // The request that is waiting for its Hello: the Join until one came,
  // then the keep-alive Ping; both ask for the room we are in. One that
  // could not be sent counts as lost, like one the network dropped.
  void Request(double now, bool may_time) {
    if (pending) Record(false);
    bool sent = admitted ? core.SendPing(room, name) : core.SendJoin(room, name);
    if (!sent && Rebind(now)) {
      sent = admitted ? core.SendPing(room, name) : core.SendJoin(room, name);
    }
    if (!sent) error = "cannot send to " + core.relay().text() + ": " + korvid::ghost_client::SocketError();
    timed = may_time && !pending;
    pending = true;
    sent_at = now;
    if (!awaiting) awaiting_since = now;
    awaiting = true;
  }

  void TakeRelayTime(uint64_t relay_us, uint64_t instance, double arrived) {
    if (!pending || !timed || relay_us == 0) return;
    // Another relay (restarted without its state) has a clock of its own.
    if (instance != 0 && had_instance != 0 && instance != had_instance) clock_count = 0;
    double rtt = arrived - sent_at;
    clock_samples[clock_next] = {relay_us / 1e6 - (sent_at + arrived) / 2, rtt};
    clock_next = (clock_next + 1) % kClockSamples;
    if (clock_count < kClockSamples) ++clock_count;
    const ClockSample* best = &clock_samples[0];
    for (int i = 1; i < clock_count; ++i) {
      if (clock_samples[i].rtt < best->rtt) best = &clock_samples[i];
    }
    clock_offset = best->offset;
    clock_known = true;
  }

  void Answered(double now) {
    if (pending) {
      Record(true);
      if (timed) {
        rtt_last = (now - sent_at) * 1000.0;
        if (srtt < 0) {
          srtt = rtt_last;
          rttvar = rtt_last / 2;
        } else {
          double d = srtt - rtt_last;
          rttvar = 0.75 * rttvar + 0.25 * (d < 0 ? -d : d);
          srtt = 0.875 * srtt + 0.125 * rtt_last;
        }
      }
    }
    pending = false;
    awaiting = false;
    challenged = 0;
    answered = true;
  }

  // A socket whose sends fail (its local address went away: a laptop that
  // moved to another network) is replaced by a new one; a sealed session
  // goes on from it, the relay moving it once the new address answers.
  // Refusals from the network are lost datagrams, not a failed socket.
  bool Rebind(double now) {
    if (core.TakeRefused() || (rebound_at >= 0 && now - rebound_at < kRebindSec)) return false;
    rebound_at = now;
    std::string e;
    if (!core.Rebind(e)) {
      error = e;
      return false;
    }
    return true;
  }

  // Moves to the host's next address while none has answered yet.
  void NextAddress(double now) {
    address = (address + 1) % addresses.size();
    std::string e;
    if (!core.Open(addresses[address], e, bind_ip)) error = e;
    address_since = now;
    pending = false;
  }

  void Start(double now) {
    state = TARNWICK_STATE_JOINING;
    admitted = false;
    challenged = 0;
    proven = false;
    awaiting = false;
    pending = false;
    retry_gap = kJoinRetrySec;
    queue_count = 0;
    roster_count = 0;
    address_since = now;
    Request(now, true);
    next_request = now + retry_gap;
  }

  // A Hello that admits us: state, ids and the roster's changes, queued.
  void Admitted(const korvid::ghost_client::Hello& h, double now) {
    uint32_t before = had_id;
    int was = state;
    // A relay that told another instance is another relay (one restarted
    // without its state): its ids mean nothing of the old one's, so the
    // roster starts over. Without an instance, another proof is another
    // session (forgotten, or another relay) even under the same id: never
    // JOINED under an id that may now be someone else's.
    bool other_relay = h.instance != 0 && had_instance != 0 && h.instance != had_instance;
    bool other_session = other_relay || h.session_id != before ||
                         (h.instance == 0 && h.proof != 0 && had_proof != 0 &&
                          h.proof != had_proof);
    state = TARNWICK_STATE_JOINED;
    admitted = true;
    if (other_relay) ForgetRoster();
    if (before == 0 || !other_session) {
      if (was != TARNWICK_STATE_JOINED) Push({TARNWICK_EVENT_JOINED, h.session_id, 0, 0, {}});
    } else {
      // Forgotten while we kept asking in time: with a player's token the
      // likeliest cause is another client of that player taking the seat.
      bool in_time = was == TARNWICK_STATE_JOINED && !other_relay;
      Push({player != 0 && in_time ? TARNWICK_EVENT_SEAT_TAKEN : TARNWICK_EVENT_READMITTED,
            h.session_id, before, 0, {}});
    }
    if (proven) Push({TARNWICK_EVENT_VERIFIED, h.session_id, 0, 0, {}});
    proven = false;
    had_id = h.session_id;
    if (h.instance != 0) had_instance = h.instance;
    if (h.proof != 0) had_proof = h.proof;
    room = h.room;
    retry_gap = kJoinRetrySec;
    next_request = now + kKeepAliveSec;
    Push({TARNWICK_EVENT_HELLO, h.session_id, 0, 0, {}});
    TakeRoster(h);
  }

  // The room's members as a Hello or a pushed roster has them: who left
  // and who came, queued.
  void TakeRoster(const korvid::ghost_client::Hello& h) {
    Member fresh[TARNWICK_MAX_ROSTER];
    int count = 0;
    for (const auto& r : h.roster) {
      if (count == TARNWICK_MAX_ROSTER) break;
      Member& m = fresh[count++];
      m.id = r.session_id;
      m.len = static_cast<uint8_t>(r.name.size());
      CopyText(m.name, sizeof m.name, r.name.data(), r.name.size());
    }
    // A member is its id and its name: an id that now names someone else
    // (a relay that restarted and counts from 1 again) is one member gone
    // and another come, never a ghost with the wrong name.
    auto has = [](const Member* rows, int n, const Member& m) {
      for (int i = 0; i < n; ++i) {
        if (rows[i].id == m.id && rows[i].len == m.len &&
            std::memcmp(rows[i].name, m.name, m.len) == 0) {
          return true;
        }
      }
      return false;
    };
    for (int i = 0; i < roster_count; ++i) {
      if (!has(fresh, count, roster[i])) Push({TARNWICK_EVENT_MEMBER_LEFT, roster[i].id, 0, 0, roster[i]});
    }
    for (int i = 0; i < count; ++i) {
      if (!has(roster, roster_count, fresh[i])) Push({TARNWICK_EVENT_MEMBER_JOINED, fresh[i].id, 0, 0, fresh[i]});
    }
    std::copy(fresh, fresh + count, roster);
    roster_count = count;
  }

  // Every member is gone, as far as a new relay's roster is concerned.
  void ForgetRoster() {
    for (int i = 0; i < roster_count; ++i) {
      Push({TARNWICK_EVENT_MEMBER_LEFT, roster[i].id, 0, 0, roster[i]});
    }
    roster_count = 0;
  }

  void Refused(int reason, double now) {
    admitted = false;
    if (Retryable(reason)) {
      bool again = state == TARNWICK_STATE_RETRYING;
      state = TARNWICK_STATE_RETRYING;
      retry_gap = again ? std::min(retry_gap * 2, kRefusedRetryMaxSec) : kRefusedRetrySec;
      next_request = now + retry_gap;
    } else {
      state = TARNWICK_STATE_REFUSED;
      roster_count = 0;
      had_id = 0;
    }
    Push({TARNWICK_EVENT_REFUSED, 0, 0, reason, {}});
  }

  // Fills *ev from a note, writing no more than the caller's record holds.
  void Hand(const Note& n, tarnwick_event* ev) {
    tarnwick_event e{};
    e.type = n.type;
    e.session_id = n.id;
    e.previous_id = n.previous;
    e.reason = n.reason;
    if (n.type == TARNWICK_EVENT_MEMBER_JOINED || n.type == TARNWICK_EVENT_MEMBER_LEFT) {
      current = n.member;
      e.name = current.name;
      e.name_len = current.len;
    }
    if (n.type == TARNWICK_EVENT_HELLO || n.type == TARNWICK_EVENT_JOINED ||
        n.type == TARNWICK_EVENT_READMITTED || n.type == TARNWICK_EVENT_SEAT_TAKEN) {
      CopyText(e.room, sizeof e.room, room.data(), room.size());
    }
    Give(e, ev);
  }
  void Give(tarnwick_event& e, tarnwick_event* ev) const {
    e.state = state;
    e.struct_size = ev->struct_size;
    std::memcpy(ev, &e, std::min<size_t>(ev->struct_size, sizeof e));
  }
};

namespace {

int Fail(tarnwick_client* c, int code, std::string why) {
  if (c != nullptr) c->error = std::move(why);
  return code;
}

int Open(tarnwick_client** out, const char* host, uint16_t port, const char* bind_ip) {
  if (out == nullptr || host == nullptr) {
    open_error = "no client pointer or no host";
    return TARNWICK_E_INVALID;
  }
  *out = nullptr;
  try {
    std::string bind = bind_ip != nullptr ? bind_ip : "";
    int family = AF_UNSPEC;
    if (!bind.empty()) {
      korvid::ghost_client::Endpoint local;
      if (!korvid::ghost_client::ParseNumeric(bind, 0, local)) {
        open_error = "'" + bind + "' is not a numeric local address";
        return TARNWICK_E_INVALID;
      }
      family = local.ss.ss_family;
    }
    auto* c = new tarnwick_client;
    std::string error;
    if (!korvid::ghost_client::ResolveHostAll(host, port, family, c->addresses, error)) {
      delete c;
      open_error = error;
      return TARNWICK_E_RESOLVE;
    }
    c->bind_ip = bind;
#ifndef TARNWICK_NO_SEAL
    c->core.SetSealed(true);
#endif
    if (!c->core.Open(c->addresses[0], error, bind)) {
      delete c;
      open_error = error;
      return TARNWICK_E_SOCKET;
    }
    open_error.clear();
    *out = c;
    return 0;
  } catch (const std::bad_alloc&) {
    open_error = "out of memory";
    return TARNWICK_E_NOMEM;
  } catch (...) {
    open_error = "unexpected failure";
    return TARNWICK_E_SOCKET;
  }
}

bool ReadyEvent(const tarnwick_event* ev) {
  return ev != nullptr && ev->struct_size >= kMinEventSize;
}

}  // namespace

extern "C" {

uint32_t tarnwick_client_version(void) { return TARNWICK_CLIENT_VERSION; }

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
    case TARNWICK_E_NOT_JOINED: return "not joined yet";
    default: return "unknown error";
  }
}

const char* tarnwick_client_last_error(const tarnwick_client* c) {
  return c != nullptr ? c->error.c_str() : open_error.c_str();
}

int tarnwick_refusal_retryable(int reason) { return Retryable(reason) ? 1 : 0; }

int tarnwick_client_open(tarnwick_client** out, const char* host, uint16_t port) {
  return Open(out, host, port, nullptr);
}

int tarnwick_client_open_bind(tarnwick_client** out, const char* host, uint16_t port,
                              const char* bind_ip) {
  return Open(out, host, port, bind_ip);
}

int tarnwick_client_join(tarnwick_client* c, const char* room, const char* name) {
  if (c == nullptr) return TARNWICK_E_INVALID;
  try {
    char code[ng::kGhostMaxRoomLen];
    uint8_t len = 0;
    if (room != nullptr && room[0] != '\0') {
      ng::RoomSet(code, len, room);
      if (len == 0) return Fail(c, TARNWICK_E_ROOM, std::string("room code '") + room + "' has no letter or digit");
    }
    c->room.assign(code, len);
    if (name != nullptr) {
      c->name.assign(name, Utf8Cut(name, ng::kGhostMaxNameLen));
    } else {
      c->name.clear();
    }
    c->had_id = 0;
    c->Start(c->Now());
    return 0;
  } catch (...) {
    return Fail(c, TARNWICK_E_NOMEM, "out of memory");
  }
}

static int SendPoseKind(tarnwick_client* c, const void* data, size_t size, bool chunk) {
  if (c == nullptr || (data == nullptr && size != 0)) return Fail(c, TARNWICK_E_INVALID, "no pose data");
  size_t most = c->core.sealed() ? TARNWICK_MAX_SEALED_POSE : TARNWICK_MAX_POSE;
  if (size > most) {
    return Fail(c, TARNWICK_E_TOO_BIG, "a pose of " + std::to_string(size) + " bytes, over " +
                                           std::to_string(most));
  }
  // Nothing to send it in before a Hello admitted us (nor before a sealed
  // session is open): said, never lost in silence.
  bool joined = c->state == TARNWICK_STATE_JOINED || c->state == TARNWICK_STATE_LOST;
  if (!joined || (c->core.sealed() && !c->core.established())) {
    return Fail(c, TARNWICK_E_NOT_JOINED,
                "not joined yet: a pose goes once a Hello has admitted this client (wait for "
                "JOINED); this one was not sent");
  }
  auto send = [&] { return chunk ? c->core.SendPoseChunk(data, size) : c->core.SendPose(data, size); };
  if (send()) return 0;
  int why = errno;
  // A datagram the network refused is lost, not a broken socket: LOST
  // tells of a relay that stays away. A socket that failed is replaced.
  if (c->core.TakeRefused()) return 0;
  if (c->Rebind(c->Now()) && send()) return 0;
  if (c->core.sealed()) return 0;  // the session goes on from the next socket that works
  return Fail(c, TARNWICK_E_SOCKET, "cannot send a pose to " + c->core.relay().text() + ": " +
                                        std::strerror(why));
}

int tarnwick_client_send_pose(tarnwick_client* c, const void* data, size_t size) {
  return SendPoseKind(c, data, size, false);
}

int tarnwick_client_send_pose_chunk(tarnwick_client* c, const void* data, size_t size) {
  return SendPoseKind(c, data, size, true);
}

int tarnwick_client_list(tarnwick_client* c) {
  if (c == nullptr) return TARNWICK_E_INVALID;
  c->listing = true;
  if (c->core.SendList() || c->core.TakeRefused()) return 0;
  return Fail(c, TARNWICK_E_SOCKET, "cannot send a List: " + korvid::ghost_client::SocketError());
}

int tarnwick_client_leave(tarnwick_client* c) {
  if (c == nullptr) return TARNWICK_E_INVALID;
  c->state = TARNWICK_STATE_IDLE;
  c->awaiting = false;
  c->pending = false;
  c->admitted = false;
  c->had_id = 0;
  c->roster_count = 0;
  c->queue_count = 0;
  if (c->core.Leave() || c->core.TakeRefused()) return 0;
  return Fail(c, TARNWICK_E_SOCKET, "cannot send a Leave: " + korvid::ghost_client::SocketError());
}

uint32_t tarnwick_client_session(const tarnwick_client* c) {
  bool member = c != nullptr && (c->state == TARNWICK_STATE_JOINED || c->state == TARNWICK_STATE_LOST);
  return member ? c->core.session_id() : 0;
}

int tarnwick_client_state(const tarnwick_client* c) {
  return c != nullptr ? c->state : TARNWICK_STATE_IDLE;
}

int tarnwick_client_poll(tarnwick_client* c, tarnwick_event* ev) {
  if (c == nullptr || !ReadyEvent(ev)) {
    return Fail(c, TARNWICK_E_INVALID, "no event record, or its struct_size is not set");
  }
  try {
    Note note;
    if (c->Pop(note)) {
      c->Hand(note, ev);
      return 1;
    }
    double now = c->Now();
    bool asking = c->state == TARNWICK_STATE_JOINING || c->state == TARNWICK_STATE_JOINED ||
                  c->state == TARNWICK_STATE_LOST || c->state == TARNWICK_STATE_RETRYING;
    // Until some address answered, a refusal from the network or a second
    // of silence moves on to the host's next address.
    if (asking && !c->answered && c->addresses.size() > 1 &&
        (c->core.TakeRefused() || now - c->address_since >= kAddressTrySec)) {
      c->NextAddress(now);
      c->Request(now, true);
      c->next_request = now + kJoinRetrySec;
    } else if (asking && now >= c->next_request) {
      c->Request(now, true);
      if (c->state == TARNWICK_STATE_JOINED) {
        c->next_request = now + kKeepAliveSec;
      } else if (c->state == TARNWICK_STATE_RETRYING) {
        c->next_request = now + c->retry_gap;
      } else {
        // A lost Join costs a fraction of a second, not a keep-alive period.
        c->retry_gap = std::min(c->retry_gap * 2, kKeepAliveSec);
        c->next_request = now + c->retry_gap;
      }
    }
    for (int read = 0; read < kDatagramsPerPoll; ++read) {
      c->core.Receive(0, c->last);
      Message& m = c->last;
      if (m.kind == Message::kTimeout) break;
      switch (m.kind) {
        case Message::kChallenge:
          // The core keeps the cookie; the request goes again with it.
          if (m.nonce == c->core.request_credentials().nonce) {
            c->answered = true;
            if (c->awaiting && c->challenged++ < kChallengeResends) {
              c->proven = true;
              if (c->pending) c->Record(true);  // a round trip, if not the Hello
              c->pending = false;
              c->Request(now, false);
            }
          } else if (c->listing) {
            c->listing = false;  // once per List: a second Challenge means it failed
            (void)c->core.SendList();
          }
          continue;
        case Message::kRoster:
          // Ours only while we are in that room under that id; a push
          // is no answer to a request, so nothing is timed by it.
          if ((c->state == TARNWICK_STATE_JOINED || c->state == TARNWICK_STATE_LOST) &&
              m.hello.session_id == c->had_id && m.hello.room == c->room) {
            c->TakeRoster(m.hello);
            if (c->Pop(note)) {
              c->Hand(note, ev);
              return 1;
            }
          }
          continue;
        case Message::kHello:
          // Timed from its arrival: a game that polls at 60 Hz must not
          // read its poll interval as the round trip.
          // (The age runs to the read just done, so the clock is read again.)
          {
            double arrived = std::max(m.age > 0 ? c->Now() - m.age : now, c->sent_at);
            c->TakeRelayTime(m.hello.relay_time_us, m.hello.instance, arrived);
            c->Answered(arrived);
          }
          if (c->state == TARNWICK_STATE_IDLE || c->state == TARNWICK_STATE_REFUSED) {
            continue;  // an answer to a request we no longer stand by
          } else if (m.hello.refused()) {
            c->Refused(m.hello.refusal, now);
          } else {
            c->Admitted(m.hello, now);
          }
          if (c->Pop(note)) {
            c->Hand(note, ev);
            return 1;
          }
          continue;
        case Message::kPose: {
          tarnwick_event e{};
          e.type = TARNWICK_EVENT_POSE;
          e.session_id = m.pose.sender;
          e.data = m.pose.payload.data();
          e.size = m.pose.payload.size();
          e.chunk = m.pose.chunk ? 1 : 0;
          c->Give(e, ev);
          return 1;
        }
        case Message::kReset:
          // The relay no longer knows our session (it restarted without its
          // state, or forgot us): a new handshake asks for it back, and
          // READMITTED follows if it cannot give it.
          c->answered = true;
          c->core.StartOver(true);
          c->admitted = false;
          c->pending = false;
          c->Request(now, false);
          c->next_request = now + kJoinRetrySec;
          continue;
        case Message::kWrongKey:
          c->error = "refused the relay at " + c->core.relay().text() + ": " + m.problem;
          c->awaiting = false;
          c->pending = false;
          c->admitted = false;
          c->state = TARNWICK_STATE_REFUSED;
          c->roster_count = 0;
          c->had_id = 0;
          c->Push({TARNWICK_EVENT_REFUSED, 0, 0, TARNWICK_REFUSED_RELAY_KEY, {}});
          if (c->Pop(note)) {
            c->Hand(note, ev);
            return 1;
          }
          continue;
        case Message::kControl:
          continue;  // handled by the core (a path check answered)
        case Message::kRooms: {
          c->listing = false;
          c->rooms = m.rooms;
          tarnwick_event e{};
          e.type = TARNWICK_EVENT_ROOMS;
          c->Give(e, ev);
          return 1;
        }
        default:
          ++c->junk;  // malformed, or not from the relay: counted, not trusted
          continue;
      }
    }
    if (c->awaiting && now - c->awaiting_since >= kHelloTimeoutSec &&
        c->state != TARNWICK_STATE_LOST) {
      c->state = TARNWICK_STATE_LOST;
      // Asked again soon, doubling to the keep-alive: a relay back after
      // a blip hears from us within a fraction of a second.
      c->retry_gap = kJoinRetrySec;
      c->next_request = now + c->retry_gap;
      c->error = "no answer from " + c->core.relay().text() + " for 5 s";
      tarnwick_event e{};
      e.type = TARNWICK_EVENT_LOST;
      c->Give(e, ev);
      return 1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return Fail(c, TARNWICK_E_NOMEM, "out of memory");
  } catch (...) {
    return Fail(c, TARNWICK_E_SOCKET, "unexpected failure");
  }
}

int tarnwick_client_wait(tarnwick_client* c, int timeout_ms) {
  if (c == nullptr) return TARNWICK_E_INVALID;
  if (c->queue_count > 0) return 1;
  int r = c->core.Wait(timeout_ms);
  if (r < 0) return Fail(c, TARNWICK_E_SOCKET, "cannot wait: " + korvid::ghost_client::SocketError());
  return r;
}

intptr_t tarnwick_client_socket(const tarnwick_client* c) {
  if (c == nullptr || c->core.handle() == korvid::ghost_client::kNoSocket) return -1;
  return static_cast<intptr_t>(c->core.handle());
}

int tarnwick_client_local_address(const tarnwick_client* c, char* buf, size_t cap) {
  if (c == nullptr || buf == nullptr || cap == 0) return TARNWICK_E_INVALID;
  korvid::ghost_client::Endpoint e;
  if (!c->core.LocalAddress(e)) return TARNWICK_E_SOCKET;
  std::string text = e.text();
  if (text.size() + 1 > cap) return TARNWICK_E_INVALID;
  CopyText(buf, cap, text.data(), text.size());
  return static_cast<int>(text.size());
}

double tarnwick_client_relay_time(const tarnwick_client* c) {
  if (c == nullptr || !c->clock_known) return -1;
  return c->Now() + c->clock_offset;
}

double tarnwick_client_rtt_ms(const tarnwick_client* c, int smoothed) {
  if (c == nullptr) return -1;
  return smoothed ? c->srtt : c->rtt_last;
}

double tarnwick_client_loss(const tarnwick_client* c) {
  if (c == nullptr || c->history_len == 0) return 0;
  uint32_t mask = c->history_len == 32 ? 0xFFFFFFFFu : ((1u << c->history_len) - 1);
  int answered = 0;
  for (uint32_t h = c->history & mask; h != 0; h &= h - 1) ++answered;
  return 1.0 - static_cast<double>(answered) / c->history_len;
}

int tarnwick_client_roster_count(const tarnwick_client* c) {
  return c != nullptr ? c->roster_count : 0;
}

int tarnwick_client_roster_member(const tarnwick_client* c, int i, uint32_t* session_id, char* name,
                                  size_t cap) {
  if (c == nullptr || i < 0 || i >= c->roster_count) return TARNWICK_E_INVALID;
  const Member& m = c->roster[i];
  if (session_id != nullptr) *session_id = m.id;
  if (name != nullptr) CopyText(name, cap, m.name, m.len);
  return m.len;
}

int tarnwick_client_room_count(const tarnwick_client* c) {
  return c != nullptr ? static_cast<int>(c->rooms.size()) : 0;
}

int tarnwick_client_room(const tarnwick_client* c, int i, char code[9], uint32_t* members,
                         int* names) {
  if (c == nullptr || i < 0 || i >= static_cast<int>(c->rooms.size())) return TARNWICK_E_INVALID;
  const auto& r = c->rooms[static_cast<size_t>(i)];
  if (code != nullptr) CopyText(code, 9, r.code.data(), r.code.size());
  if (members != nullptr) *members = r.members;
  if (names != nullptr) *names = static_cast<int>(r.names.size());
  return 0;
}

int tarnwick_client_room_name(const tarnwick_client* c, int i, int n, char* name, size_t cap) {
  if (c == nullptr || i < 0 || i >= static_cast<int>(c->rooms.size())) return TARNWICK_E_INVALID;
  const auto& r = c->rooms[static_cast<size_t>(i)];
  if (n < 0 || n >= static_cast<int>(r.names.size())) return TARNWICK_E_INVALID;
  if (name != nullptr) CopyText(name, cap, r.names[n].data(), r.names[n].size());
  return static_cast<int>(r.names[n].size());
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
    c->player = 0;
    if (size == sizeof(ng::JoinToken)) {
      ng::JoinToken t;
      std::memcpy(&t, token, sizeof t);
      c->player = t.player;
    }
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

int tarnwick_client_set_relay_key(tarnwick_client* c, const uint8_t* key) {
  if (c == nullptr || key == nullptr) return TARNWICK_E_INVALID;
#ifdef TARNWICK_NO_SEAL
  return Fail(c, TARNWICK_E_UNSUPPORTED, "this build has no sealed sessions");
#else
  c->core.PinRelayKey(key);
  return 0;
#endif
}

int tarnwick_client_relay_key(const tarnwick_client* c, uint8_t* out) {
  if (c == nullptr || out == nullptr || !c->core.RelayKey(out)) return TARNWICK_E_INVALID;
  return 0;
}

int tarnwick_key_from_hex(const char* hex, uint8_t* out) {
  if (hex == nullptr || out == nullptr || std::strlen(hex) != 2 * TARNWICK_KEY_SIZE) {
    return TARNWICK_E_INVALID;
  }
  uint8_t key[TARNWICK_KEY_SIZE];
  for (size_t i = 0; i < TARNWICK_KEY_SIZE; ++i) {
    auto digit = [](char d) {
      return d >= '0' && d <= '9' ? d - '0'
             : d >= 'a' && d <= 'f' ? d - 'a' + 10
             : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                    : -1;
    };
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return TARNWICK_E_INVALID;
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  std::memcpy(out, key, sizeof key);
  return 0;
}

int tarnwick_client_set_sealed(tarnwick_client* c, int on) {
  if (c == nullptr) return TARNWICK_E_INVALID;
#ifdef TARNWICK_NO_SEAL
  if (on) return Fail(c, TARNWICK_E_UNSUPPORTED, "this build has no sealed sessions");
#else
  c->core.SetSealed(on != 0);
#endif
  return 0;
}

int tarnwick_client_sealed(const tarnwick_client* c) {
  return c != nullptr && c->core.sealed() && c->core.established() ? 1 : 0;
}

void tarnwick_client_close(tarnwick_client* c) { delete c; }

}  // extern "C"
