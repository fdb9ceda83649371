// SPDX-License-Identifier: MIT
/* Two players in one process, in the style of a game loop: each frame
 * both send their pose and handle whatever arrived. Alice joins ROOM (or a
 * fresh room); Bob joins hers once she knows its code. Run another example
 * with the same ROOM and all four players meet.
 *
 *   cc -std=c99 ghosts.c $(pkg-config --cflags --libs tarnwick-client) -o ghosts
 *   ./ghosts [HOST [PORT [ROOM]]]
 *
 * A pose: bytes 4-11 x and y (floats), bytes 12-15 the sender's clock in
 * milliseconds, which each player's ghost buffer draws the others on,
 * 100 ms behind, blended between poses (tarnwick_ghosts).
 *
 * Exits 0 when each saw the other's poses with the right session id. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "tarnwick_client.h"

static const char* host;
static uint16_t port;

typedef struct player {
  const char* name;
  tarnwick_client* client;
  uint32_t id;
  char room[9];
  int poses_seen;         /* from anyone in the room */
  int from_partner;       /* from the other player of this process */
  const struct player* partner;
  tarnwick_ghosts* ghosts; /* the others, drawn smoothly */
} player;

/* Milliseconds on a clock that never goes back. */
static uint32_t now_ms(void) {
#ifdef _WIN32
  return (uint32_t)GetTickCount64();
#else
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
#endif
}

static void sleep_ms(long ms) {
#ifdef _WIN32
  Sleep((DWORD)ms);
#else
  struct timespec t = {0, ms * 1000000L};
  nanosleep(&t, NULL);
#endif
}

/* Everything that arrived since the last frame. */
static void handle_events(player* p) {
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  while (tarnwick_client_poll(p->client, &ev) == 1) {
    switch (ev.type) {
      case TARNWICK_EVENT_JOINED:
      case TARNWICK_EVENT_READMITTED:
        p->id = ev.session_id;
        memcpy(p->room, ev.room, sizeof p->room);
        break;
      case TARNWICK_EVENT_MEMBER_JOINED:
        printf("%s: %s (session %u) is here\n", p->name, ev.name, (unsigned)ev.session_id);
        break;
      case TARNWICK_EVENT_MEMBER_LEFT:
        tarnwick_ghosts_forget(p->ghosts, ev.session_id);
        break;
      case TARNWICK_EVENT_POSE:
        p->poses_seen++;
        if (ev.session_id == p->partner->id) p->from_partner++;
        if (ev.size >= 16) {
          uint32_t sent;
          memcpy(&sent, ev.data + 12, sizeof sent);
          tarnwick_ghosts_push(p->ghosts, ev.session_id, ev.data + 4, 8, sent / 1000.0,
                               now_ms() / 1000.0);
        }
        break;
      case TARNWICK_EVENT_ROOMS: {
        char code[9] = "-";
        uint32_t members = 0;
        int rooms = tarnwick_client_room_count(p->client);
        if (rooms > 0) tarnwick_client_room(p->client, 0, code, &members, NULL);
        printf("%s sees %d room(s); the first is %s with %u member(s)\n", p->name, rooms, code,
               (unsigned)members);
        break;
      }
      case TARNWICK_EVENT_REFUSED:
        fprintf(stderr, "%s: refused by %s %u: %s\n", p->name, host, (unsigned)port,
                tarnwick_refusal_text(ev.reason));
        if (ev.state == TARNWICK_STATE_REFUSED) exit(1);
        break; /* the library asks again by itself */
      case TARNWICK_EVENT_LOST:
        fprintf(stderr, "%s: no answer from %s %u\n", p->name, host, (unsigned)port);
        exit(1);
    }
  }
}

static void send_pose(player* p, float x, float y) {
  /* Bytes 0-3 are the relay's: it stamps our session id there for the
   * others. */
  unsigned char pose[16];
  uint32_t sent = now_ms();
  memset(pose, 0, sizeof pose);
  memcpy(pose + 4, &x, sizeof x);
  memcpy(pose + 8, &y, sizeof y);
  memcpy(pose + 12, &sent, sizeof sent);
  /* Before a Hello admits it, a client sends nothing (and says so). */
  tarnwick_client_send_pose(p->client, pose, sizeof pose);
}

int main(int argc, char** argv) {
  host = argc > 1 ? argv[1] : "127.0.0.1";
  port = (uint16_t)(argc > 2 ? atoi(argv[2]) : TARNWICK_DEFAULT_PORT);
  const char* room = argc > 3 ? argv[3] : NULL;
  player alice = {"alice", NULL, 0, "", 0, 0, NULL, NULL}, bob = {"bob", NULL, 0, "", 0, 0, NULL, NULL};
  alice.partner = &bob;
  bob.partner = &alice;
  /* Room for the room's 32 others; poses of two floats; 100 ms behind,
   * carried on at most 100 ms past the newest. */
  if (tarnwick_ghosts_create(&alice.ghosts, 32, 8, 0.1, 0.1, tarnwick_blend_floats, NULL) != 0 ||
      tarnwick_ghosts_create(&bob.ghosts, 32, 8, 0.1, 0.1, tarnwick_blend_floats, NULL) != 0) {
    fprintf(stderr, "cannot make the ghost buffers\n");
    return 1;
  }
  int rc = tarnwick_client_open(&alice.client, host, port);
  if (rc == 0) rc = tarnwick_client_open(&bob.client, host, port);
  if (rc != 0) {
    fprintf(stderr, "cannot open a client: %s\n", tarnwick_client_last_error(NULL));
    return 1;
  }
  /* The relay's key, as it printed it at start (in a game: from its
   * backend, with the join token): any other relay is refused. Without
   * it, the first key the relay shows is trusted. */
  const char* key_hex = getenv("TARNWICK_RELAY_KEY");
  if (key_hex != NULL && key_hex[0] != '\0') {
    uint8_t key[TARNWICK_KEY_SIZE];
    if (tarnwick_key_from_hex(key_hex, key) != 0) {
      fprintf(stderr, "TARNWICK_RELAY_KEY is not 64 hex digits\n");
      return 1;
    }
    tarnwick_client_set_relay_key(alice.client, key);
    tarnwick_client_set_relay_key(bob.client, key);
  }
  rc = tarnwick_client_join(alice.client, room, "alice");
  if (rc != 0) {
    fprintf(stderr, "cannot join: %s\n", tarnwick_client_last_error(alice.client));
    return 1;
  }
  /* LOST ends the wait after 5 s when nothing answers. */
  while (alice.id == 0) {
    tarnwick_client_wait(alice.client, 10);
    handle_events(&alice);
  }
  tarnwick_client_join(bob.client, alice.room, "bob");
  printf("alice is session %u in room %s%s\n", alice.id, alice.room,
         tarnwick_client_sealed(alice.client) ? " (sealed)" : "");

  for (int frame = 0; frame < 120; ++frame) { /* two seconds at 60 Hz */
    send_pose(&alice, (float)frame, 0.0f);
    if (bob.id != 0) send_pose(&bob, 0.0f, (float)frame);
    sleep_ms(16);
    handle_events(&alice);
    handle_events(&bob);
  }
  float at[2];
  tarnwick_ghost_info info;
  if (tarnwick_ghosts_draw(alice.ghosts, bob.id, now_ms() / 1000.0, at, &info) == 1) {
    printf("alice draws bob's ghost at (%.1f, %.1f), %.0f ms behind his newest pose\n", at[0], at[1],
           info.behind * 1000);
  }
  tarnwick_client_list(alice.client);
  tarnwick_client_wait(alice.client, 1000);
  handle_events(&alice);

  printf("alice saw %d poses from bob (session %u), %d in all; "
         "bob saw %d from alice (session %u), %d in all\n",
         alice.from_partner, bob.id, alice.poses_seen, bob.from_partner, alice.id,
         bob.poses_seen);
  int ok = alice.from_partner >= 60 && bob.from_partner >= 60;
  tarnwick_client_leave(alice.client);
  tarnwick_client_leave(bob.client);
  tarnwick_client_close(alice.client);
  tarnwick_client_close(bob.client);
  tarnwick_ghosts_destroy(alice.ghosts);
  tarnwick_ghosts_destroy(bob.ghosts);
  return ok ? 0 : 1;
}
