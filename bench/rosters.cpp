// SPDX-License-Identifier: MIT
// How often a newcomer's first pose reaches the room after the room knows
// its name, under load: a relay in this process, the load generator's
// clients at 60 Hz beside it, one watcher in each of 16 rooms, and
// newcomers joining one after another, each posing every frame from the
// moment it is in. Run for clients that read pushed rosters (sealed
// sessions) beside ones that do not (the protocol before them, which learn
// names from their Pings' Hellos), in one run.
//   roster_bench [NEWCOMERS [LOADGEN [LOAD_CLIENTS]]]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvid_native_tarnwick.h"
#include "tarnwick_client.h"

extern char** environ;

namespace {

using korvid::native_ghost::CapShares;
using korvid::native_ghost::Tarnwick;
using Clock = std::chrono::steady_clock;

constexpr int kRooms = 16;

struct Watcher {
  tarnwick_client* c = nullptr;
  std::set<uint32_t> named;  // ids a roster named
  std::map<uint32_t, bool> first_pose_named;  // per sender: was it named at its first pose
};

void Pump(Watcher& w) {
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  while (tarnwick_client_poll(w.c, &ev) == 1) {
    if (ev.type == TARNWICK_EVENT_MEMBER_JOINED) w.named.insert(ev.session_id);
    if (ev.type == TARNWICK_EVENT_POSE && !w.first_pose_named.count(ev.session_id)) {
      w.first_pose_named[ev.session_id] = w.named.count(ev.session_id) != 0;
    }
  }
}

bool Joined(tarnwick_client* c, std::vector<Watcher>& watchers, double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  while (Clock::now() < until) {
    while (tarnwick_client_poll(c, &ev) == 1) {
      if (ev.type == TARNWICK_EVENT_JOINED) return true;
    }
    for (Watcher& w : watchers) Pump(w);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Newcomers in turn, each posing every 16 ms for 0.3 s from JOINED on; the
// share whose first pose each watcher of its room saw after its name.
void Run(uint16_t port, bool sealed, int newcomers) {
  std::vector<Watcher> watchers(kRooms);
  for (int r = 0; r < kRooms; ++r) {
    tarnwick_client_open(&watchers[r].c, "127.0.0.1", port);
    tarnwick_client_set_sealed(watchers[r].c, sealed ? 1 : 0);
    tarnwick_client_join(watchers[r].c, ("FIG" + std::to_string(r)).c_str(), "watcher");
    if (!Joined(watchers[r].c, watchers, 5)) {
      std::fprintf(stderr, "roster_bench: a watcher could not join\n");
      std::exit(1);
    }
  }
  int named = 0, seen = 0;
  for (int i = 0; i < newcomers; ++i) {
    tarnwick_client* c = nullptr;
    tarnwick_client_open(&c, "127.0.0.1", port);
    tarnwick_client_set_sealed(c, sealed ? 1 : 0);
    std::string name = "n" + std::to_string(i);
    tarnwick_client_join(c, ("FIG" + std::to_string(i % kRooms)).c_str(), name.c_str());
    if (!Joined(c, watchers, 5)) {
      std::fprintf(stderr, "roster_bench: newcomer %d could not join\n", i);
      std::exit(1);
    }
    uint32_t id = tarnwick_client_session(c);
    unsigned char pose[16] = {};
    for (int frame = 0; frame < 18; ++frame) {
      tarnwick_client_send_pose(c, pose, sizeof pose);
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
      tarnwick_event ev = TARNWICK_EVENT_INIT;
      while (tarnwick_client_poll(c, &ev) == 1) {
      }
      for (Watcher& w : watchers) Pump(w);
    }
    Watcher& w = watchers[static_cast<size_t>(i % kRooms)];
    auto it = w.first_pose_named.find(id);
    if (it != w.first_pose_named.end()) {
      ++seen;
      named += it->second;
    }
    tarnwick_client_leave(c);
    tarnwick_client_close(c);
  }
  std::printf("%-40s %3d of %3d newcomers named before their first pose arrived (%.1f%%)\n",
              sealed ? "sealed sessions (rosters pushed)" : "the protocol before them (Pings' Hellos)",
              named, seen, seen ? 100.0 * named / seen : 0.0);
  for (Watcher& w : watchers) {
    tarnwick_client_leave(w.c);
    tarnwick_client_close(w.c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int newcomers = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string loadgen = argc > 2 ? argv[2] : "";
  int load = argc > 3 ? std::atoi(argv[3]) : 256;
  Tarnwick relay(0);
  relay.SetMaxClients(4096, CapShares{0, 0});  // everyone comes from this host
  korvid::native_ghost::BudgetLimits open;
  open.admit_per_addr = open.hello_per_addr = {1e6, 1e6};
  relay.SetBudgetLimits(open);
  if (!relay.Start()) {
    std::fprintf(stderr, "roster_bench: the relay did not start\n");
    return 1;
  }
  std::string port = std::to_string(relay.BoundPort());
  pid_t gen = 0;
  if (!loadgen.empty()) {  // the load: its clients at 60 Hz in rooms of 4, sealed
    std::string n = std::to_string(load), rooms = std::to_string(load / 4);
    std::string to = "127.0.0.1:" + port;
    const char* args[] = {loadgen.c_str(), "-n", n.c_str(), "-r", rooms.c_str(), "--rate", "60",
                          "-d", "600", "--warmup", "1", "--sealed", to.c_str(), nullptr};
    posix_spawn_file_actions_t quiet;  // its own report is not this one's
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&gen, loadgen.c_str(), &quiet, nullptr, const_cast<char* const*>(args), environ);
    posix_spawn_file_actions_destroy(&quiet);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("under load: %d clients of tarnwick-loadgen at 60 Hz, %zu members in all\n", load,
                relay.ClientCount());
  }
  Run(relay.BoundPort(), true, newcomers);
  Run(relay.BoundPort(), false, newcomers);
  if (gen > 0) {
    ::kill(gen, SIGINT);
    ::waitpid(gen, nullptr, 0);
  }
  relay.Stop();
  return 0;
}
