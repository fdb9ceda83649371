// SPDX-License-Identifier: MIT
/* tarnwick client library: the whole public surface, in C.
 *
 * One tarnwick_client is one UDP socket talking to one relay. Two calls may
 * block: tarnwick_client_open while it looks a host name up (open before
 * the game loop, or pass a numeric address, which never blocks), and
 * tarnwick_client_wait. Everything else returns at once: call
 * tarnwick_client_poll each frame until it returns 0 and handle the events
 * it gives. The library has no threads of its own and a client is not
 * thread-safe: use each one from one thread at a time.
 *
 * Builds on Linux and other POSIX systems, and on Windows (Winsock 2).
 *
 * Usable from C99, C++ and any language's foreign-function interface: plain
 * integers, fixed-size arrays and pointers, and no callbacks but an optional
 * clock.
 */
#ifndef TARNWICK_CLIENT_H
#define TARNWICK_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the Windows DLL exports, and what a program using the DLL imports
 * (define TARNWICK_STATIC when linking the static library instead). */
#if defined(_WIN32) && defined(TARNWICK_BUILDING)
#define TARNWICK_API __declspec(dllexport)
#elif defined(_WIN32) && !defined(TARNWICK_STATIC)
#define TARNWICK_API __declspec(dllimport)
#else
#define TARNWICK_API
#endif

/* The version of this header; tarnwick_client_version() gives the
 * library's. The major is the shared library's SONAME. It moves only when
 * a function is removed or changes meaning: records grow at their end, the
 * caller says in struct_size how much of one it has, and lists (rosters,
 * rooms) are read through functions, so adding a field or an event type
 * needs no new SONAME. Unknown event types are for a program to skip. */
#define TARNWICK_CLIENT_VERSION_MAJOR 2
#define TARNWICK_CLIENT_VERSION_MINOR 2
#define TARNWICK_CLIENT_VERSION_PATCH 0
#define TARNWICK_CLIENT_VERSION                                             \
  ((TARNWICK_CLIENT_VERSION_MAJOR << 16) | (TARNWICK_CLIENT_VERSION_MINOR << 8) | \
   TARNWICK_CLIENT_VERSION_PATCH)

#define TARNWICK_DEFAULT_PORT 40001
#define TARNWICK_MAX_ROSTER 32
#define TARNWICK_MAX_ROOMS 16
#define TARNWICK_MAX_SHOWN 4
#define TARNWICK_MAX_NAME 16 /* bytes of a player name */
#define TARNWICK_MAX_POSE 3200
/* The largest pose of a sealed session: the seal takes 33 bytes of the
 * datagram's 3200. */
#define TARNWICK_MAX_SEALED_POSE 3167
#define TARNWICK_KEY_SIZE 32 /* a relay's public key */

/* Error codes: every call that can fail returns 0 or one of these;
 * tarnwick_client_last_error says more. */
#define TARNWICK_E_INVALID -1  /* a null pointer or a value out of range */
#define TARNWICK_E_RESOLVE -2  /* the host name did not resolve */
#define TARNWICK_E_SOCKET -3   /* the socket could not be made or used */
#define TARNWICK_E_ROOM -4     /* a room code with no letter or digit */
#define TARNWICK_E_TOO_BIG -5  /* a pose of more than 3200 bytes */
#define TARNWICK_E_NOMEM -6
#define TARNWICK_E_UNSUPPORTED -7 /* not built into this library */
#define TARNWICK_E_NOT_JOINED -8  /* a pose before a Hello admitted us: not sent */

/* Where a client stands (tarnwick_client_state). The library moves between
 * them by itself; events say when. */
#define TARNWICK_STATE_IDLE 0     /* not joined: opened, or after leave */
#define TARNWICK_STATE_JOINING 1  /* a Join is out, no answer yet */
#define TARNWICK_STATE_JOINED 2   /* in a room: poses flow, keep-alives answered */
#define TARNWICK_STATE_RETRYING 3 /* refused for now (busy, full, draining): the
                                     library asks again, 1 s then doubling to 8 s */
#define TARNWICK_STATE_REFUSED 4  /* refused for good (version, token): join again
                                     to try once more */
#define TARNWICK_STATE_LOST 5     /* no answer for 5 s: the library keeps asking,
                                     and JOINED or READMITTED follows if one comes */

/* Event types. An event a program does not know is for it to skip. */
#define TARNWICK_EVENT_HELLO 1     /* every Hello that admits us: room, roster (read it
                                      with tarnwick_client_roster_*) */
#define TARNWICK_EVENT_POSE 2      /* another member's pose: sender's id, payload */
#define TARNWICK_EVENT_ROOMS 3     /* the answer to tarnwick_client_list (read it
                                      with tarnwick_client_room_*) */
#define TARNWICK_EVENT_REFUSED 4   /* the relay did not take us: reason; state says
                                      RETRYING or REFUSED */
#define TARNWICK_EVENT_LOST 5      /* no Hello for 5 s after a Join or Ping: the relay is
                                      gone or unreachable (asking goes on) */
#define TARNWICK_EVENT_TIMEOUT TARNWICK_EVENT_LOST
#define TARNWICK_EVENT_JOINED 6    /* in a room: after a join, or back after LOST
                                      with the same id */
#define TARNWICK_EVENT_READMITTED 7 /* in again under a new id (the relay had
                                       forgotten us: a restart, a long outage);
                                       previous_id was ours */
#define TARNWICK_EVENT_MEMBER_JOINED 8 /* a member appeared: session_id, name */
#define TARNWICK_EVENT_MEMBER_LEFT 9   /* a member is gone: session_id, name */
#define TARNWICK_EVENT_VERIFIED 10 /* the relay verifies senders and has seen that we
                                      receive at our address (once per admission) */
#define TARNWICK_EVENT_SEAT_TAKEN 11 /* readmitted while holding a player's token and
                                        not silent: most likely another client of the
                                        same player took the seat, and this one took it
                                        back. A game usually leaves here. */

/* Why a relay refused (the REFUSED event's reason). */
#define TARNWICK_REFUSED_UNKNOWN 0       /* an older relay, which does not say */
#define TARNWICK_REFUSED_VERSION 1       /* it speaks another protocol version */
#define TARNWICK_REFUSED_FULL 2          /* every slot is taken */
#define TARNWICK_REFUSED_DRAINING 3      /* it is shutting down or being replaced */
#define TARNWICK_REFUSED_TOKEN_MISSING 4 /* it admits holders of a join token only */
#define TARNWICK_REFUSED_TOKEN_INVALID 5 /* the token is malformed or not signed by its keys */
#define TARNWICK_REFUSED_TOKEN_EXPIRED 6
#define TARNWICK_REFUSED_TOKEN_ROOM 7    /* the token does not allow that room */
#define TARNWICK_REFUSED_BUSY 8          /* from relays before Challenges only: retry soon */
/* Said by this library, not by a relay: the relay offered another key than
 * the one the client holds it to (tarnwick_client_set_relay_key), or than
 * the one it first showed; a man in the middle, or the wrong relay. The
 * last error names both keys. */
#define TARNWICK_REFUSED_RELAY_KEY 64

typedef struct tarnwick_client tarnwick_client;

/* One event. Set struct_size before polling (TARNWICK_EVENT_INIT does);
 * the library fills only that much, so a program built against an older,
 * shorter record keeps working with a newer library. */
typedef struct tarnwick_event {
  uint32_t struct_size; /* sizeof(tarnwick_event), set by the caller */
  int type;             /* a TARNWICK_EVENT_* value */
  uint32_t session_id;  /* HELLO, JOINED, READMITTED, SEAT_TAKEN: yours;
                           POSE: the sender's; MEMBER_*: the member's */
  uint32_t previous_id; /* READMITTED, SEAT_TAKEN: the id you had */
  const uint8_t* data;  /* POSE: the payload as received, bytes 0-3 the sender's
                           session id; valid until the next call on this client */
  size_t size;          /* POSE: payload bytes */
  int chunk;            /* POSE: 1 when sent as PoseChunk */
  int reason;           /* REFUSED: a TARNWICK_REFUSED_* value */
  int state;            /* every event: tarnwick_client_state after it */
  const char* name;     /* MEMBER_*: the member's name, NUL-terminated (names may
                           hold any bytes); valid until the next call */
  size_t name_len;
  char room[9];         /* HELLO, JOINED, READMITTED: your room code */
} tarnwick_event;

#define TARNWICK_EVENT_INIT {sizeof(tarnwick_event), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {0}}

/* The library's version, as TARNWICK_CLIENT_VERSION encodes it. */
TARNWICK_API uint32_t tarnwick_client_version(void);

/* A text for an error code (never NULL). */
TARNWICK_API const char* tarnwick_strerror(int code);

/* What went wrong in the last failed call on `c`, with the system's reason,
 * such as "cannot resolve 'relay.example': Name or service not known"
 * (never NULL; "" when nothing failed). With c NULL: the last failed
 * tarnwick_client_open on this thread. Valid until the next call. */
TARNWICK_API const char* tarnwick_client_last_error(const tarnwick_client* c);

/* Words for a refusal reason a player can be shown, such as "relay full"
 * (never NULL). */
TARNWICK_API const char* tarnwick_refusal_text(int reason);

/* 1 when the library asks again by itself after this refusal (busy, full,
 * draining), 0 when only a new join or token can help. */
TARNWICK_API int tarnwick_refusal_retryable(int reason);

/* Opens a client for the relay at `host` (a name, an IPv4 address, or an
 * IPv6 one such as "::1", without brackets) and `port`. On success *out is
 * the client and 0 is returned. Blocks while a name is looked up. Every
 * address the name has is tried in turn, a second each, until one answers
 * a Join. */
TARNWICK_API int tarnwick_client_open(tarnwick_client** out, const char* host, uint16_t port);

/* The same, from the local address `bind_ip` (numeric; NULL or "" for any):
 * only the host's addresses of its family are tried. */
TARNWICK_API int tarnwick_client_open_bind(tarnwick_client** out, const char* host, uint16_t port,
                                           const char* bind_ip);

/* Joins `room` (NULL or "" for a fresh random room) as `name` (NULL for
 * none; cut to 16 bytes on a UTF-8 character's boundary). The code is read
 * as the relay reads it: letters uppercased, anything but A-Z and 0-9
 * dropped, at most 8 kept; a code with nothing left is TARNWICK_E_ROOM. The
 * state becomes JOINING; JOINED, REFUSED or LOST follows. While joined,
 * poll sends a keep-alive Ping every 2 seconds. */
TARNWICK_API int tarnwick_client_join(tarnwick_client* c, const char* room, const char* name);

/* Sends a pose of `size` bytes (0 to 3167 in a sealed session, 0 to 3200
 * without). The relay stamps your session id over bytes 0-3 for the other
 * members (without a sealed session, the library first puts the proof
 * your Hello carried there, which shows a relay that verifies senders that
 * the pose is yours). Only while JOINED or LOST: before a Hello has
 * admitted the client (or after a leave or a final refusal) it returns
 * TARNWICK_E_NOT_JOINED and sends nothing. Poses are not queued: one that
 * waits is one the game has already replaced. */
TARNWICK_API int tarnwick_client_send_pose(tarnwick_client* c, const void* data, size_t size);

/* The same as a PoseChunk: one piece of something larger, which receivers
 * see with the event's chunk set. */
TARNWICK_API int tarnwick_client_send_pose_chunk(tarnwick_client* c, const void* data, size_t size);

/* Asks for the rooms in use; a ROOMS event follows. */
TARNWICK_API int tarnwick_client_list(tarnwick_client* c);

/* Leaves the room; the relay forgets this client. The state becomes IDLE. */
TARNWICK_API int tarnwick_client_leave(tarnwick_client* c);

/* Your session id while JOINED or LOST; 0 otherwise. */
TARNWICK_API uint32_t tarnwick_client_session(const tarnwick_client* c);

/* A TARNWICK_STATE_* value. */
TARNWICK_API int tarnwick_client_state(const tarnwick_client* c);

/* Never blocks: returns 1 with one event in *ev, 0 when none is waiting, or
 * a negative error. Sends the keep-alive Ping when it is due. Every
 * datagram that arrives becomes an event or is counted as junk; one call
 * reads at most 64 datagrams, so a flood cannot hold up a frame (the rest
 * wait for the next call). The socket takes datagrams from the relay's
 * address only. Errors the network reports (a closed port, an unreachable
 * host) are lost datagrams, never a failed poll: LOST tells of them. */
TARNWICK_API int tarnwick_client_poll(tarnwick_client* c, tarnwick_event* ev);

/* Blocks up to timeout_ms (-1: no limit) until poll may have something:
 * 1 when a datagram is waiting, 0 on time-out, or a negative error. For
 * tools and tests; a game loop just polls. */
TARNWICK_API int tarnwick_client_wait(tarnwick_client* c, int timeout_ms);

/* The socket, for an engine's own poll, epoll, kqueue or IOCP loop: readable
 * means poll has something (-1 when none). It is a SOCKET on Windows. It
 * changes while the library tries the host's addresses in turn: read it
 * again after each poll until the state is JOINED. */
TARNWICK_API intptr_t tarnwick_client_socket(const tarnwick_client* c);

/* The local address and port in use, as "192.0.2.1:50000" or
 * "[2001:db8::1]:50000"; the length written, or a negative error. */
TARNWICK_API int tarnwick_client_local_address(const tarnwick_client* c, char* buf, size_t cap);

/* Round trips of the Joins and keep-alive Pings, in milliseconds: the last
 * one and a smoothed one (RFC 6298's weights); -1 before the first. A
 * resent request is not timed. */
TARNWICK_API double tarnwick_client_rtt_ms(const tarnwick_client* c, int smoothed);

/* The relay's clock now, in seconds (its own monotonic clock: the origin
 * means nothing, the rate is real time), as estimated from the keep-alives:
 * the relay's time in each Hello against the middle of its round trip,
 * the shortest of the last 8 round trips kept. -1 before a Hello told it
 * (relays before this library's sessions do not). Every member of a room
 * shares it: stamp your poses with it (as u32 milliseconds, say) and a
 * receiver that reads its own tarnwick_client_relay_time knows each pose's
 * age; pass such stamps to tarnwick_ghosts_push as the sender's clock. */
TARNWICK_API double tarnwick_client_relay_time(const tarnwick_client* c);

/* The share of the last 32 Joins and Pings (or fewer, since the join) that
 * got no Hello before the next was sent: 0 to 1. */
TARNWICK_API double tarnwick_client_loss(const tarnwick_client* c);

/* The roster of the last HELLO: the other members of your room, join order.
 * tarnwick_client_roster_member gives member i's id and copies its name
 * (NUL-terminated, cut to cap) into name; it returns the name's length, or
 * a negative error for i out of range. */
TARNWICK_API int tarnwick_client_roster_count(const tarnwick_client* c);
TARNWICK_API int tarnwick_client_roster_member(const tarnwick_client* c, int i, uint32_t* session_id,
                                               char* name, size_t cap);

/* The rooms of the last ROOMS event. tarnwick_client_room gives room i's
 * code (NUL-terminated, 9 bytes), its member count (capped at 255 by the
 * relay) and how many of its members' names tarnwick_client_room_name
 * gives (0 to 4). */
TARNWICK_API int tarnwick_client_room_count(const tarnwick_client* c);
TARNWICK_API int tarnwick_client_room(const tarnwick_client* c, int i, char code[9], uint32_t* members,
                                      int* names);
TARNWICK_API int tarnwick_client_room_name(const tarnwick_client* c, int i, int n, char* name,
                                           size_t cap);

/* The clock the client's keep-alive and time-outs follow: `now(ctx)` gives
 * seconds on any scale that never goes back. NULL restores the default,
 * the system's monotonic clock. Set it right after opening. For games that
 * run on a clock of their own and for tests that must not wait real
 * seconds. */
TARNWICK_API void tarnwick_client_set_clock(tarnwick_client* c, double (*now)(void* ctx), void* ctx);

/* Join tokens, for relays started with --join-keys: a game's backend mints
 * one per player with a key it shares with its relays (32 bytes, lines
 * "ID HEX" in the relay's key file); the relay admits only holders of a
 * valid one. */
#define TARNWICK_TOKEN_SIZE 38
#define TARNWICK_TOKEN_KEY_SIZE 32

/* Mints a token into out[38]: signed with `key` (32 bytes) under `key_id`,
 * valid until `expires` (Unix seconds), for `room` (NULL or "" for any
 * room; normalised as the relay normalises codes) and `player` (an id of
 * the backend's, 0 for anonymous: a non-zero one holds one seat at a
 * time). Returns 0, TARNWICK_E_INVALID or TARNWICK_E_ROOM, and
 * TARNWICK_E_UNSUPPORTED from the Windows build, which has no minting.
 * For backends; keep keys off the players' machines. */
TARNWICK_API int tarnwick_token_mint(uint8_t* out, const uint8_t* key, uint8_t key_id, uint32_t expires,
                        const char* room, uint64_t player);

/* The token sent with every Join and Ping of this client from now on
 * (size TARNWICK_TOKEN_SIZE; NULL and 0 for none). Call it before
 * tarnwick_client_join, and again with a fresh token before moving to a
 * room the old one does not allow. */
TARNWICK_API int tarnwick_client_set_token(tarnwick_client* c, const uint8_t* token, size_t size);

/* Sealed sessions, on by default: the client proves the relay holds its
 * key, every datagram both ways is sealed (ChaCha20-Poly1305 under keys
 * only the two ends have), and the session is found by a connection id,
 * not by the address, so it survives a new address (a NAT's rebinding, a
 * laptop moving to another network: the library opens a new socket when
 * the old one fails) and a relay's restart that keeps its state. The
 * relay's key: without one, the first key the relay shows is trusted and
 * kept (a later one that differs is refused), as SSH does; with one (from
 * the game's backend, with the join token, or the game's configuration),
 * only the relay that holds it is spoken to. Set it before joining. */
TARNWICK_API int tarnwick_client_set_relay_key(tarnwick_client* c, const uint8_t* key);
/* The relay's key in use (held to, or first seen) into out[32]: 0, or
 * TARNWICK_E_INVALID before one is known. */
TARNWICK_API int tarnwick_client_relay_key(const tarnwick_client* c, uint8_t* out);
/* 64 hex digits into out[32] (the form a relay prints its key in): 0, or
 * TARNWICK_E_INVALID. */
TARNWICK_API int tarnwick_key_from_hex(const char* hex, uint8_t* out);
/* 0 speaks the protocol before sealed sessions (relays older than this
 * library; nothing is sealed), 1 (the default) sealed sessions. Set it
 * before joining. TARNWICK_E_UNSUPPORTED from a build without them (the
 * MinGW build for Windows). */
TARNWICK_API int tarnwick_client_set_sealed(tarnwick_client* c, int on);
/* 1 while the session is sealed and open, 0 otherwise. */
TARNWICK_API int tarnwick_client_sealed(const tarnwick_client* c);

/* Datagrams that were not a well-formed packet from the relay. */
TARNWICK_API uint64_t tarnwick_client_junk(const tarnwick_client* c);

/* Closes the socket and frees the client (NULL is fine). Does not send
 * Leave: call tarnwick_client_leave first to leave at once. */
TARNWICK_API void tarnwick_client_close(tarnwick_client* c);

/* Smooth ghosts: a small buffer of each member's recent poses, drawn a
 * fixed delay behind, blended between the two poses around that moment
 * and, past the newest, carried on for a bounded time; the same rules in
 * the C, C# and JavaScript clients. Independent of any client: feed it the
 * POSE events' payloads. It never allocates after it is made, and never
 * reads the pose bytes itself: `blend` does.
 *
 * Times are seconds on the game's clock. Each pose has the time it was
 * sent, on the sender's clock (a stamp the game puts in its pose bytes;
 * pass a negative one for none, and the arrival time stands in): the
 * buffer maps each sender's clock onto the receiver's by the fastest
 * arrival among the poses it holds (stamp + the least arrival - stamp),
 * so network jitter does not show, and a pose older than the newest it
 * holds (one overtaken on the way) is dropped and counted. It holds a
 * member's last 32 poses. */
typedef struct tarnwick_ghosts tarnwick_ghosts;

/* Writes into `out` the pose `t` of the way from `a` to `b` (size bytes
 * each): t in [0, 1] between them, above 1 carried on past b (at most
 * the extrapolation limit's worth). */
typedef void (*tarnwick_blend_fn)(void* out, const void* a, const void* b, double t, size_t size,
                                  void* ctx);

/* What was drawn for a member (tarnwick_ghosts_draw). */
typedef struct tarnwick_ghost_info {
  double behind;     /* seconds the drawn moment is behind the newest pose held (negative:
                        carried on past it) */
  double age;        /* seconds since the newest pose held was sent, as mapped onto this
                        clock: how stale the ghost's information is */
  int extrapolated;  /* 1 when drawn past the newest pose */
  uint32_t poses;    /* poses taken for this member */
  uint32_t dropped;  /* of them, dropped: older than one already held */
} tarnwick_ghost_info;

#define TARNWICK_GHOSTS_MAX_POSE 256  /* bytes of a pose the buffer keeps */

/* A buffer for up to `members` ghosts (1 to 64) of `pose_size` bytes each
 * (1 to 256), drawn `delay` seconds behind (0.1 suits 60 Hz on the
 * internet: a few poses' worth), carried on at most `max_extrapolate`
 * seconds past the newest pose, then held. 0 or an error. */
TARNWICK_API int tarnwick_ghosts_create(tarnwick_ghosts** out, int members, size_t pose_size,
                                        double delay, double max_extrapolate,
                                        tarnwick_blend_fn blend, void* ctx);
TARNWICK_API void tarnwick_ghosts_destroy(tarnwick_ghosts* g);

/* Takes member `id`'s pose (`size` bytes; the first pose_size are kept,
 * a shorter one is zero-filled), sent at `stamp` on its clock (negative:
 * none) and arrived at `arrived` on ours. 1 taken, 0 dropped (older than
 * what is held), TARNWICK_E_NOMEM when `members` ghosts are held already
 * (forget one), or TARNWICK_E_INVALID. */
TARNWICK_API int tarnwick_ghosts_push(tarnwick_ghosts* g, uint32_t id, const void* pose, size_t size,
                                      double stamp, double arrived);

/* Member `id`'s ghost at `now` into `out` (pose_size bytes) and, if given,
 * `info`: 1 drawn, 0 when nothing is held for it. */
TARNWICK_API int tarnwick_ghosts_draw(tarnwick_ghosts* g, uint32_t id, double now, void* out,
                                      tarnwick_ghost_info* info);

/* Forgets a member (MEMBER_LEFT), making room for another. */
TARNWICK_API void tarnwick_ghosts_forget(tarnwick_ghosts* g, uint32_t id);

/* A blend for poses that are arrays of little-endian floats (`size` / 4
 * of them): each moved linearly from a to b by t. */
TARNWICK_API void tarnwick_blend_floats(void* out, const void* a, const void* b, double t,
                                        size_t size, void* ctx);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_CLIENT_H */
