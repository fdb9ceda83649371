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

/* What the Windows DLL exports; nothing elsewhere. */
#if defined(_WIN32) && defined(TARNWICK_BUILDING)
#define TARNWICK_API __declspec(dllexport)
#else
#define TARNWICK_API
#endif

#define TARNWICK_DEFAULT_PORT 40001
#define TARNWICK_MAX_ROSTER 32
#define TARNWICK_MAX_ROOMS 16
#define TARNWICK_MAX_SHOWN 4

/* Error codes: every call that can fail returns 0 or one of these. */
#define TARNWICK_E_INVALID -1  /* a null pointer or a value out of range */
#define TARNWICK_E_RESOLVE -2  /* the host name did not resolve */
#define TARNWICK_E_SOCKET -3   /* the socket could not be made or used */
#define TARNWICK_E_ROOM -4     /* a room code with no letter or digit */
#define TARNWICK_E_TOO_BIG -5  /* a pose of more than 3200 bytes */
#define TARNWICK_E_NOMEM -6
#define TARNWICK_E_UNSUPPORTED -7 /* not built into this library */

/* Event types. */
#define TARNWICK_EVENT_HELLO 1   /* joined, or a keep-alive answered: id, room, roster */
#define TARNWICK_EVENT_POSE 2    /* another member's pose: sender's id, payload */
#define TARNWICK_EVENT_ROOMS 3   /* the answer to tarnwick_client_list */
#define TARNWICK_EVENT_REFUSED 4 /* the relay did not take us: see reason */
#define TARNWICK_EVENT_TIMEOUT 5 /* a Join or Ping got no Hello for 5 seconds */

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

typedef struct tarnwick_client tarnwick_client;

typedef struct tarnwick_member {
  uint32_t session_id;
  char name[17]; /* NUL-terminated; names may hold any bytes, NUL included */
  uint8_t name_len;
} tarnwick_member;

typedef struct tarnwick_room_info {
  char code[9]; /* NUL-terminated room code */
  uint32_t members; /* capped at 255 by the relay */
  int shown;        /* names in names[], 0 to 4 */
  char names[TARNWICK_MAX_SHOWN][17];
} tarnwick_room_info;

typedef struct tarnwick_event {
  int type;            /* a TARNWICK_EVENT_* value */
  uint32_t session_id; /* HELLO: yours; POSE: the sender's */
  const uint8_t* data; /* POSE: the payload as received, bytes 0-3 the sender's
                          id; valid until the next call on this client */
  size_t size;         /* POSE: payload bytes */
  int chunk;           /* POSE: 1 when sent as PoseChunk */
  char room[9];        /* HELLO: your room code, NUL-terminated */
  int roster_count;    /* HELLO: the other members of your room */
  tarnwick_member roster[TARNWICK_MAX_ROSTER];
  int room_count; /* ROOMS */
  tarnwick_room_info rooms[TARNWICK_MAX_ROOMS];
  int reason; /* REFUSED: a TARNWICK_REFUSED_* value */
} tarnwick_event;

/* A text for an error code (never NULL). */
TARNWICK_API const char* tarnwick_strerror(int code);

/* Words for a refusal reason a player can be shown, such as "relay full"
 * (never NULL). */
TARNWICK_API const char* tarnwick_refusal_text(int reason);

/* Opens a client for the relay at `host` (a name, an IPv4 address, or an
 * IPv6 one such as "::1", without brackets) and `port`. On success *out is
 * the client and 0 is returned. Blocks while a name is looked up. */
TARNWICK_API int tarnwick_client_open(tarnwick_client** out, const char* host, uint16_t port);

/* Joins `room` (NULL or "" for a fresh random room) as `name` (NULL for
 * none; at most 16 bytes are sent). The code is read as the relay reads
 * it: letters uppercased, anything but A-Z and 0-9 dropped, at most 8 kept;
 * a code with nothing left is TARNWICK_E_ROOM. A HELLO event follows. While
 * joined, poll sends a keep-alive Ping every 2 seconds. */
TARNWICK_API int tarnwick_client_join(tarnwick_client* c, const char* room, const char* name);

/* Sends a pose of `size` bytes (0 to 3200). Bytes 0-3 are overwritten with
 * the proof your Hello carried, which shows a relay that verifies senders
 * that the pose is yours; the relay stamps your session id over the same
 * bytes for the other members, so nobody else ever sees the proof. */
TARNWICK_API int tarnwick_client_send_pose(tarnwick_client* c, const void* data, size_t size);

/* Asks for the rooms in use; a ROOMS event follows. */
TARNWICK_API int tarnwick_client_list(tarnwick_client* c);

/* Leaves the room; the relay forgets this client. */
TARNWICK_API int tarnwick_client_leave(tarnwick_client* c);

/* Your session id (0 until the first HELLO, and after a leave). */
TARNWICK_API uint32_t tarnwick_client_session(const tarnwick_client* c);

/* Never blocks: returns 1 with one event in *ev, 0 when none is waiting, or
 * a negative error. Sends the keep-alive Ping when it is due. Every
 * datagram that arrives becomes an event or is counted as junk; one call
 * reads at most 64 datagrams, so a flood cannot hold up a frame (the rest
 * wait for the next call). The socket takes datagrams from the relay's
 * address only. */
TARNWICK_API int tarnwick_client_poll(tarnwick_client* c, tarnwick_event* ev);

/* Blocks up to timeout_ms (-1: no limit) until poll may have something:
 * 1 when a datagram is waiting, 0 on time-out, or a negative error. For
 * tools and tests; a game loop just polls. */
TARNWICK_API int tarnwick_client_wait(tarnwick_client* c, int timeout_ms);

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

/* Datagrams that were not a well-formed packet from the relay. */
TARNWICK_API uint64_t tarnwick_client_junk(const tarnwick_client* c);

/* Closes the socket and frees the client (NULL is fine). Does not send
 * Leave: call tarnwick_client_leave first to leave at once. */
TARNWICK_API void tarnwick_client_close(tarnwick_client* c);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_CLIENT_H */
