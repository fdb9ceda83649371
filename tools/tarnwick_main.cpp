// tarnwick: run one relay in the foreground until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cerrno>
#include <string>

#include "korvid_native_tarnwick.h"
#include "tarnwick_args.h"

using namespace korvid::native_ghost;

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Sleep100ms() {
  timespec req{0, 100 * 1000 * 1000};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

int main(int argc, char** argv) {
  // Line-buffered even into a pipe, so a log collector sees the listening
  // lines and join/leave lines as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  TarnwickOptions opt;
  std::string error;
  switch (ParseTarnwickArgs(argc, argv, opt, error)) {
    case ArgsOutcome::kHelp:
      std::fputs(kTarnwickUsage, stdout);
      return 0;
    case ArgsOutcome::kError:
      std::fputs(error.c_str(), stderr);
      return 2;
    case ArgsOutcome::kRun:
      break;
  }

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  Tarnwick relay(opt.port);
  if (!opt.room.empty()) relay.SetLockedRoom(opt.room.c_str());
  relay.SetMaxClients(opt.max_clients);
  relay.SetVerbose(opt.verbose);
  if (!relay.Start()) {
    std::fprintf(stderr, "tarnwick: failed to bind UDP port %u\n",
                 static_cast<unsigned>(opt.port));
    return 1;
  }

  std::string lock_note =
      opt.room.empty() ? "" : " (locked room: " + opt.room + ")";
  std::printf("tarnwick: listening on UDP %u%s\n",
              static_cast<unsigned>(opt.port), lock_note.c_str());
  std::printf(
      "tarnwick: clients connect outbound; no client-side port forwarding "
      "needed (max clients %u)\n",
      static_cast<unsigned>(opt.max_clients));
  std::printf(
      "tarnwick: clients connect outbound; no client-side port forwarding "
      "needed\n");

  double last_status = GhostMonotonicSeconds();
  while (g_stop == 0) {
    double now = GhostMonotonicSeconds();
    if (now - last_status >= 5.0) {
      std::printf("tarnwick: %zu client(s)\n", relay.ClientCount());
      std::fflush(stdout);
      last_status = now;
    }
    Sleep100ms();
  }
  relay.Stop();
  std::printf("tarnwick: stopped\n");
  return 0;
}
