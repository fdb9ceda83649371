/* Two players in one process, in the style of a game loop: each frame
 * both send their pose and handle whatever arrived. Alice joins a fresh
 * room; Bob joins it once Alice knows its code.
 *
 *   cc -std=c99 ghosts.c $(pkg-config --cflags --libs tarnwick-client) -o ghosts
 *   ./ghosts [HOST [PORT]]
 *
 * Exits 0 when each saw the other's poses with the right session id. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tarnwick_client.h"

typedef struct player {
  const char* name;
  tarnwick_client* client;
  uint32_t id;
  char room[9];
  int poses_seen;
  uint32_t last_sender;
} player;

static void sleep_ms(long ms) {
  struct timespec t = {0, ms * 1000000L};
  nanosleep(&t, NULL);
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
        p->last_sender = ev.session_id;
        break;
      case TARNWICK_EVENT_ROOMS:
        printf("%s sees %d room(s); the first is %s with %u member(s)\n", p->name,
               ev.room_count, ev.room_count > 0 ? ev.rooms[0].code : "-",
               ev.room_count > 0 ? (unsigned)ev.rooms[0].members : 0u);
        break;
      case TARNWICK_EVENT_REFUSED:
        fprintf(stderr, "%s: the relay speaks another protocol version\n", p->name);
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
  player alice = {"alice", NULL, 0, "", 0, 0}, bob = {"bob", NULL, 0, "", 0, 0};
  int rc = tarnwick_client_open(&alice.client, host, port);
  if (rc == 0) rc = tarnwick_client_open(&bob.client, host, port);
  if (rc != 0) {
    fprintf(stderr, "cannot open a client: %s\n", tarnwick_strerror(rc));
    return 1;
  }
  tarnwick_client_join(alice.client, NULL, "alice");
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

  printf("alice saw %d poses from session %u; bob saw %d from session %u\n",
         alice.poses_seen, alice.last_sender, bob.poses_seen, bob.last_sender);
  int ok = alice.poses_seen >= 60 && bob.poses_seen >= 60 && alice.last_sender == bob.id &&
           bob.last_sender == alice.id;
  tarnwick_client_leave(alice.client);
  tarnwick_client_leave(bob.client);
  tarnwick_client_close(alice.client);
  tarnwick_client_close(bob.client);
  return ok ? 0 : 1;
}
