// SPDX-License-Identifier: MIT
// tarnwick: run one relay in the foreground until SIGINT, SIGTERM or SIGQUIT.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvid_native_ghost_log_writer.h"
#include "tarnwick_args.h"
#include "tarnwick_journal.h"
#include "tarnwick_service.h"
#include "tarnwick_signals.h"

using korvid::native_ghost::LogWriter;
using korvid::tarnwick_service::Say;

namespace {

korvid::tarnwick_tools::SignalFlags g_signal;

// Before an exit: what was said gets out, unless its output is stuck.
int Exit(int status) {
  LogWriter::Get().Flush(0.5);
  return status;
}

// --detach: the relay goes on in a child; this process waits only until the
// child has taken over (a byte on the pipe) or failed (the pipe closes),
// and exits with that, as a unit's reload command must.
int Detach(int& ready) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(p[0]);
    ::setsid();
    ready = p[1];
    return -1;  // the child goes on
  }
  ::close(p[1]);
  char c = 0;
  ssize_t n;
  do n = ::read(p[0], &c, 1); while (n < 0 && errno == EINTR);
  return n == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Line-buffered even into a pipe, so a log collector sees the listening
  // lines and join/leave lines as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Console lines carry their syslog level when the stream is the journal.
  const char* journal = std::getenv("JOURNAL_STREAM");
  LogWriter::Get().SetSyslogPrefix(korvid::tarnwick_service::ConnectedToJournal(1, journal),
                                   korvid::tarnwick_service::ConnectedToJournal(2, journal));

  korvid::native_ghost::TarnwickOptions opt;
  std::string error;
  switch (korvid::native_ghost::ParseTarnwickArgs(argc, argv, opt, error)) {
    case korvid::native_ghost::ArgsOutcome::kHelp:
      std::fputs(korvid::native_ghost::kTarnwickUsage, stdout);
      return 0;
    case korvid::native_ghost::ArgsOutcome::kVersion:
      std::printf("tarnwick %s\n", TARNWICK_VERSION);
      return 0;
    case korvid::native_ghost::ArgsOutcome::kError:
      Say(stderr, 3, "%s", error.c_str());
      return Exit(2);
    case korvid::native_ghost::ArgsOutcome::kRun:
      break;
  }
  if (opt.reexec) return Exit(korvid::tarnwick_service::RelayService::ReloadInPlace(opt, argc, argv));
  int ready = -1;
  if (opt.detach) {
    int status = Detach(ready);
    if (status >= 0) return status;
  }
  korvid::tarnwick_tools::InstallSignals(g_signal);
  korvid::tarnwick_service::RelayService service(opt, g_signal);
  service.SetReadyPipe(ready);
  int status = service.Start();
  if (status < 0) return Exit(0);  // nothing to do (a hold nobody needed)
  if (status != 0) return Exit(status);
  return Exit(service.Run());
}
