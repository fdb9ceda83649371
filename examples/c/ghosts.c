// SPDX-License-Identifier: MIT
/* Two players in one process, in the style of a game loop: each frame
 * both send their pose and handle whatever arrived. Alice joins ROOM (or a
 * fresh room); Bob joins hers once she knows its code. Run another example
 * with the same ROOM and all four players meet.
 *
 *   cc -std=c99 ghosts.c $(pkg-config --cflags --libs tarnwick-client) -o ghosts
 *   ./ghosts [HOST [PORT [ROOM]]]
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

typedef struct player {
  const char* name;
  tarnwick_client* client;
  uint32_t id;
  char room[9];
  int poses_seen;         /* from anyone in the room */
  int from_partner;       /* from the other player of this process */
  const struct player* partner;
} player;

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
  tarnwick_event ev;
  while (tarnwick_client_poll(p->client, &ev) == 1) {
    switch (ev.type) {
      case TARNWICK_EVENT_HELLO:
        p->id = ev.session_id;
        memcpy(p->room, ev.room, sizeof p->room);
        break;
      case TARNWICK_EVENT_POSE:
        p->poses_seen++;
        if (ev.session_id == p->partner->id) p->from_partner++;
        break;
      case TARNWICK_EVENT_ROOMS:
        printf("%s sees %d room(s); the first is %s with %u member(s)\n", p->name,
               ev.room_count, ev.room_count > 0 ? ev.rooms[0].code : "-",
               ev.room_count > 0 ? (unsigned)ev.rooms[0].members : 0u);
        break;
      case TARNWICK_EVENT_REFUSED:
        fprintf(stderr, "%s: refused: %s\n", p->name, tarnwick_refusal_text(ev.reason));
        exit(1);
      case TARNWICK_EVENT_TIMEOUT:
        fprintf(stderr, "%s: no answer from the relay\n", p->name);
        exit(1);
    }
  }
}

static void send_pose(player* p, float x, float y) {
  unsigned char pose[12]; /* bytes 0-3: the session id, filled in for us */
  memset(pose, 0, sizeof pose);
  memcpy(pose + 4, &x, sizeof x);
  memcpy(pose + 8, &y, sizeof y);
  tarnwick_client_send_pose(p->client, pose, sizeof pose);
}

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  uint16_t port = (uint16_t)(argc > 2 ? atoi(argv[2]) : TARNWICK_DEFAULT_PORT);
  const char* room = argc > 3 ? argv[3] : NULL;
  player alice = {"alice", NULL, 0, "", 0, 0, NULL}, bob = {"bob", NULL, 0, "", 0, 0, NULL};
  alice.partner = &bob;
  bob.partner = &alice;
  int rc = tarnwick_client_open(&alice.client, host, port);
  if (rc == 0) rc = tarnwick_client_open(&bob.client, host, port);
  if (rc != 0) {
    fprintf(stderr, "cannot open a client: %s\n", tarnwick_strerror(rc));
    return 1;
  }
  rc = tarnwick_client_join(alice.client, room, "alice");
  if (rc != 0) {
    fprintf(stderr, "cannot join: %s\n", tarnwick_strerror(rc));
    return 1;
  }
  for (int wait = 0; alice.id == 0 && wait < 200; ++wait) {
    tarnwick_client_wait(alice.client, 10);
    handle_events(&alice);
  }
  if (alice.id == 0) return 1;
  tarnwick_client_join(bob.client, alice.room, "bob");
  printf("alice is session %u in room %s\n", alice.id, alice.room);

  for (int frame = 0; frame < 120; ++frame) { /* two seconds at 60 Hz */
    send_pose(&alice, (float)frame, 0.0f);
    if (bob.id != 0) send_pose(&bob, 0.0f, (float)frame);
    sleep_ms(16);
    handle_events(&alice);
    handle_events(&bob);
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
  return ok ? 0 : 1;
}
