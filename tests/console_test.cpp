// SPDX-License-Identifier: MIT
// The relay program run as a process: usage, exit statuses, console lines
// and signals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "packets.h"
#include "tarnwick_signals.h"
#include "process.h"

namespace korvid::native_ghost::testing {
namespace {

// The help text is compared whole, byte for byte, so a changed option or line break in the program
// has to be made here as well.
const char kUsage[] =
    "tarnwick - ghost multiplayer UDP relay\n"
    "usage: tarnwick [--port 40001] [--room CODE] [--max-clients 64] [--verbose]\n"
    "  --port         UDP port to listen on (clients connect here; allow\n"
    "                 this port through any firewall, e.g.\n"
    "                 `ufw allow 40001/udp`)\n"
    "  --room         optional: force every client into one room code\n"
    "  --max-clients  hard cap on simultaneously tracked clients (default 64)\n"
    "  --max-per-address\n"
    "                 at most N of them from one IPv4 address or IPv6 /64\n"
    "                 (default: the cap / 16, at least 16; 0: no limit)\n"
    "  --max-per-network\n"
    "                 at most N from one IPv4 /24 or IPv6 /48 (default: the\n"
    "                 cap / 8, at least 32; 0: no limit)\n"
    "  --verbose      log every join/leave to stdout\n"
    "  --bind         listen on this address only (IPv4 or IPv6; default: all)\n"
    "  --metrics      serve Prometheus metrics and a health check over HTTP\n"
    "                 on HOST:PORT (e.g. 127.0.0.1:9100)\n"
    "  --drain-seconds\n"
    "                 on SIGINT/SIGTERM, admit no new clients and wait up to\n"
    "                 N seconds for the others to leave (default 0: stop at once)\n"
    "  --status-interval\n"
    "                 seconds between client-count lines (default 5; 0: none)\n"
    "  --verify-senders\n"
    "                 admit only clients that show they receive at their\n"
    "                 address, by answering a Challenge (for any relay on the\n"
    "                 internet)\n"
    "  --public-address\n"
    "                 an address (ADDR or ADDR:PORT) by which the outside reaches\n"
    "                 this relay, behind NAT or a load balancer; repeatable\n"
    "  --no-gso       send each forwarded copy as its own datagram (no UDP\n"
    "                 segmentation offload), for comparison or odd networks\n"
    "  --kernel-fanout\n"
    "                 copy poses to their rooms inside the kernel, at the\n"
    "                 network interfaces (needs CAP_BPF, CAP_PERFMON and\n"
    "                 CAP_NET_ADMIN; without them the relay says why and\n"
    "                 copies them itself)\n"
    "  --join-keys    admit only holders of a join token signed with a key\n"
    "                 in FILE (lines \"ID HEX\"); SIGHUP reloads it\n"
    "  --relay-key    FILE holds the relay's own key, made there at the first\n"
    "                 start (default: relay-key in $STATE_DIRECTORY, else in\n"
    "                 ~/.local/state/tarnwick); its public half is printed at\n"
    "                 start, for clients to hold the relay to\n"
    "  --sealed-only  accept only sealed sessions over UDP: older clients are\n"
    "                 refused (reason 1); WebSocket members are not affected\n"
    "  --agones       run as an Agones game server: Ready, Health, the players\n"
    "                 counter and the rooms list through the SDK sidecar\n"
    "  --agones-room-grace\n"
    "                 seconds an empty room stays on the rooms list (default 30)\n"
    "  --websocket    also accept WebSocket clients (browsers) on TCP [ADDR:]PORT,\n"
    "                 in the same rooms as UDP clients\n"
    "  --websocket-cert, --websocket-key\n"
    "                 PEM files: serve wss:// (TLS); SIGHUP reloads them\n"
    "  --websocket-origin\n"
    "                 accept only pages from this origin (e.g.\n"
    "                 https://game.example); repeatable; default: any\n"
    "  --control-socket\n"
    "                 listen at this Unix socket path (mode 0600) for a new\n"
    "                 relay process to take this one over\n"
    "  --take-over    take over the relay serving --control-socket: its UDP\n"
    "                 socket, clients, ids and rooms, with nobody dropped; it\n"
    "                 then exits 0 (the other options are this process's own)\n"
    "  --detach       with --take-over: go on in the background once the relay\n"
    "                 is taken over, and exit 0 then\n"
    "  --restart-hold PATH\n"
    "                 under systemd, a restart hands the clients first to a hold\n"
    "                 started by connecting to PATH (a socket unit), which\n"
    "                 serves them while the next process is set up; that\n"
    "                 process takes them back from it (tarnwick-hold.socket)\n"
    "  --hold         be that hold: take over the relay at --control-socket,\n"
    "                 serve UDP only, hand over to the next relay on the socket\n"
    "                 systemd passes, and stop after 60 s if none comes\n"
    "  --reexec       reload in place: the relay serving --control-socket becomes\n"
    "                 this command (this binary, these options) in the same\n"
    "                 process, with every client kept; exits 0 once it serves\n"
    "                 (the unit's reload and a package upgrade)\n"
    "  --version      print the version and exit\n";

// The program's path goes first, as an argument vector needs it, and the callers list just the
// options. The vector is taken by value, so the insert does not touch the caller's copy.
std::vector<std::string> Cmd(std::vector<std::string> args) {
  args.insert(args.begin(), TARNWICK_BIN);
  return args;
}

TEST(Console, UsageIsExactAndExitsZero) {
  // The third form shows that help is still honoured after another valid option.
  for (auto args : {Cmd({"--help"}), Cmd({"-h"}), Cmd({"--verbose", "--help"})}) {
    ChildProcess p(args);
    EXPECT_EQ(p.WaitExit(5), 0);
    EXPECT_EQ(p.out(), kUsage);
    EXPECT_EQ(p.err(), "");
  }
}

TEST(Console, ArgumentErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Arguments are read from left to right and the first bad one ends the run: "--bogus" is
  // reported although "--help" follows it. Options are case-sensitive. A repeated option has each
  // value checked, so the valid "::1" does not hide "1.2.3" after it.
  const Case cases[] = {
      {{"--port"}, "tarnwick: --port requires a value\n"},
      {{"--bogus", "--help"}, "tarnwick: unknown argument '--bogus'\n"},
      {{"--port=40001"}, "tarnwick: unknown argument '--port=40001'\n"
                         "tarnwick: write the option and its value as two words: "
                         "--port 40001\n"},
      {{"--HELP"}, "tarnwick: unknown argument '--HELP'\n"},
      {{"--take-over"}, "tarnwick: --take-over needs --control-socket PATH (the running relay's)\n"},
      {{"--detach"}, "tarnwick: --detach goes with --take-over\n"},
      {{"--control-socket", std::string(108, 'x')},
       "tarnwick: --control-socket needs a path of 1 to 107 bytes, not '" + std::string(108, 'x') +
           "'\n"},
      {{"-H"}, "tarnwick: unknown argument '-H'\n"},
      {{"--port", "70000"},
       "tarnwick: --port must be a whole number from 0 to 65535, not '70000'\n"},
      {{"--bind", "localhost"},
       "tarnwick: --bind needs an IPv4 or IPv6 address, not 'localhost'\n"},
      {{"--bind", "::1", "--bind", "1.2.3"},
       "tarnwick: --bind needs an IPv4 or IPv6 address, not '1.2.3'\n"},
      {{"--websocket", "host:80"},
       "tarnwick: --websocket needs PORT or ADDR:PORT (an IPv4 address or [IPv6], a port "
       "from 0 to 65535), not 'host:80'\n"},
      {{"--websocket-origin", "https://game.example"},
       "tarnwick: --websocket-cert, --websocket-key and --websocket-origin need "
       "--websocket\n"},
      {{"--websocket", "0", "--websocket-origin", "https://game.example/play"},
       "tarnwick: --websocket-origin needs a page's origin, http(s)://HOST[:PORT] with "
       "nothing after it, not 'https://game.example/play'\n"},
      {{"--websocket", "0", "--websocket-cert", "c.pem"},
       "tarnwick: wss:// needs both --websocket-cert and --websocket-key\n"},
  };
  // Status 2 stands for a mistake on the command line, apart from the 1 of a relay that could not
  // open its port. The message goes to standard error alone, leaving standard output empty for
  // scripts.
  for (const Case& c : cases) {
    ChildProcess p(Cmd(c.args));
    EXPECT_EQ(p.WaitExit(5), 2) << c.err;
    EXPECT_EQ(p.err(), c.err);
    EXPECT_EQ(p.out(), "");
  }
}

TEST(Console, BindFailureExitsOne) {
  // Linux lets two UDP sockets share a port when both set SO_REUSEADDR. This one leaves it off, so
  // the port counts as taken whatever the relay sets on its own socket.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);  // no SO_REUSEADDR
  GhostAddr any = Addr("0.0.0.0", 0);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any.ss), any.len), 0);
  // Binding to port 0 lets the kernel pick a free port, and getsockname tells which. It comes in
  // network byte order, hence the ntohs before it is put on the command line.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));

  ChildProcess p(Cmd({"--port", port}));
  EXPECT_EQ(p.WaitExit(5), 1);
  EXPECT_EQ(p.err(),
            "tarnwick: failed to bind UDP port " + port + " (Address already in use)\n");
  // The holder is closed only after the relay has exited; closed sooner, the port would be free
  // and the relay would start.
  close(holder);
}

// The WebSocket port taken, or a certificate that cannot be read: the relay
// says which and stops, rather than run without the door it was asked for.
TEST(Console, AWebSocketPortItCannotServeExitsOne) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  GhostAddr lo = Addr("127.0.0.1", 0);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&lo.ss), lo.len), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  std::string at = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // UDP port 0 cannot clash with anything, so the failure can come only from the TCP port held
  // above.
  ChildProcess taken(Cmd({"--port", "0", "--websocket", at}));
  EXPECT_EQ(taken.WaitExit(5), 1);
  EXPECT_EQ(taken.err(), "tarnwick: failed to serve WebSocket on TCP " + at +
                             " (bind: Address already in use)\n");
  close(holder);

  // Both ports are 0 here, so nothing is taken and the missing certificate is the one reason left
  // to stop.
  ChildProcess no_cert(Cmd({"--port", "0", "--websocket", "127.0.0.1:0", "--websocket-cert",
                            "/nonexistent/c.pem", "--websocket-key", "/nonexistent/k.pem"}));
  EXPECT_EQ(no_cert.WaitExit(5), 1);
  // Searching backwards from position 0 is a test for how the text starts. The reason after the
  // last bracket is left open, and the whole message is printed if the start differs.
  EXPECT_EQ(no_cert.err().rfind("tarnwick: failed to serve WebSocket on TCP 127.0.0.1:0 "
                                "(cannot use /nonexistent/c.pem and /nonexistent/k.pem (",
                                0),
            0u)
      << no_cert.err();
}

// A second relay must not share the port and take part of the live traffic.
TEST(Console, SecondRelayOnTheSamePortExitsOne) {
  std::string port = std::to_string(FreeUdpPort());
  ChildProcess first(Cmd({"--port", port}));
  // The second relay may start only once the first has the port, or either of them could win it.
  // "needed" ends the lines a relay prints when it listens.
  ASSERT_TRUE(first.WaitForOutput("needed\n", 10)) << first.err();
  ChildProcess second(Cmd({"--port", port}));
  EXPECT_EQ(second.WaitExit(5), 1);
  EXPECT_EQ(second.err(),
            "tarnwick: failed to bind UDP port " + port + " (Address already in use)\n");
  EXPECT_EQ(second.out(), "");
  // The first relay must still be running after the other's attempt, and stop in the normal way.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(3), 0);
}

// What the relay says when the kernel grants less socket buffer than it
// asks for (4 MiB), on this host.
std::string BufferNote() {
  // Reads one number from a kernel setting. A file that cannot be opened leaves the value at 0.
  auto limit = [](const char* path) {
    std::ifstream f(path);
    long v = 0;
    f >> v;
    return v;
  };
  // The grant is the smaller of the host's limit and the 4 MiB asked for. With rmem_max at 212992
  // the note says 208 KiB to receive, and with 8 MiB it says 4096.
  long rcv = std::min(limit("/proc/sys/net/core/rmem_max"), 4L << 20);
  long snd = std::min(limit("/proc/sys/net/core/wmem_max"), 4L << 20);
  // The note is left out only when both directions get the full size. If one falls short, both
  // figures are given, the full one as 4096 KiB.
  if (rcv >= 4L << 20 && snd >= 4L << 20) return "";
  return "tarnwick: the kernel granted " + std::to_string(rcv / 1024) + " KiB to receive and " +
         std::to_string(snd / 1024) + " KiB to send of the 4096 KiB asked: bursts may be "
         "dropped; raise net.core.rmem_max and net.core.wmem_max\n";
}

TEST(Console, ListensAndStopsOnEitherSignal) {
  struct Case {
    std::vector<std::string> extra;
    std::string lock_note;
    std::string cap;
    int sig;
    std::string err;  // besides the buffer note
  };
  // The room is shown as it was typed, "ab12" in small letters. An empty --room is the same as
  // none and gives no note, whereas "!!!" gives a warning. A cap of 0 is allowed, but it is
  // pointed out on standard error.
  const Case cases[] = {
      {{}, "", "64", SIGTERM, ""},
      {{"--room", "ab12", "--max-clients", "5"}, " (locked room: ab12)", "5", SIGINT, ""},
      {{"--room", ""}, "", "64", SIGTERM, ""},
      {{"--verify-senders", "--room", "EV"}, " (locked room: EV) (verifying senders)", "64",
       SIGTERM, ""},
      {{"--sealed-only"}, " (sealed sessions only)", "64", SIGTERM, ""},
      // A text that normalises to nothing locks nothing, and the relay says so.
      {{"--room", "!!!"}, "", "64", SIGTERM,
       "tarnwick: --room '!!!' has no letter or digit: the relay is not locked\n"},
      {{"--bind", "127.0.0.1"}, " at 127.0.0.1", "64", SIGTERM, ""},
      {{"--max-clients", "0"}, "", "0", SIGTERM,
       "tarnwick: --max-clients 0: every client will be refused as \"relay full\"\n"},
  };
  for (const Case& c : cases) {
    // A fresh port for each row keeps a run from depending on how soon the one before gave up its
    // socket.
    std::string port = std::to_string(FreeUdpPort());
    auto args = Cmd({"--port", port});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ChildProcess p(args);
    // Standard output is line-buffered, so these arrive before any status;
    // the last names the relay's key (64 hex digits) and where it is kept.
    ASSERT_TRUE(p.WaitForOutput("relay-key)\n", 3)) << p.out() << p.err();
    // The last sentence is expected twice, first with the client cap after it and then without.
    std::string head = "tarnwick: listening on UDP " + port + c.lock_note + "\n" +
                       "tarnwick: clients connect outbound; no client-side port "
                       "forwarding needed (max clients " + c.cap + ")\n" +
                       "tarnwick: clients connect outbound; no client-side port "
                       "forwarding needed\n";
    // An ASSERT, because the next line cuts the text at the head's length and substr throws if the
    // output is shorter than that.
    ASSERT_EQ(p.out().substr(0, head.size()), head);
    std::string key_line = p.out().substr(head.size());
    // The key may have been made by this run ("new, kept in") or found from an earlier one
    // ("from"), so both wordings pass. The path before relay-key depends on the environment and is
    // left open.
    EXPECT_TRUE(std::regex_match(key_line, std::regex("tarnwick: relay key [0-9a-f]{64} \\((new, kept in|from) .*relay-key\\)\n")))
        << key_line;
    p.Signal(c.sig);
    EXPECT_EQ(p.WaitExit(3), 0);
    // "tarnwick: stopped" and its line break are 18 characters, so this checks that nothing is
    // printed after them.
    EXPECT_EQ(p.out().substr(p.out().size() - 18), "tarnwick: stopped\n");
    // Standard error is compared whole: the row's own warning if it has one, then the buffer note
    // where this host's limits call for it. A new start-up warning would fail here in all rows.
    EXPECT_EQ(p.err(), c.err + BufferNote());
  }
}

// The operator must be able to find the port the kernel chose.
TEST(Console, PortZeroListsThePortItGot) {
  ChildProcess p(Cmd({"--port", "0"}));
  ASSERT_TRUE(p.WaitForOutput("needed\n", 10)) << p.out();
  std::smatch m;
  // The port is taken from the relay's own line, the way an operator would find it.
  ASSERT_TRUE(std::regex_search(p.out(), m, std::regex("listening on UDP ([0-9]+)\n")));
  EXPECT_NE(m[1].str(), "0");
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);  // and it is the relay there
  PacketBuf join = JoinPacket("", "");
  GhostSockSendTo(s, Addr("127.0.0.1", static_cast<uint16_t>(std::stoi(m[1].str()))), &join,
                  PacketSize(join));
  char buf[1024];
  // A relay that does not answer makes recv return -1 after two seconds, which fails the check,
  // where a plain recv would hang the test run.
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // 694 bytes are the 7-byte header and the 687-byte Hello record, so the Join was answered by a
  // relay and not by some other program on that port.
  EXPECT_EQ(::recv(s, buf, sizeof buf, 0), 694);
  close(s);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(3), 0);
}

// Sandboxed without netlink (as RestrictAddressFamilies= without
// AF_NETLINK does), the relay cannot list the host's addresses for its loop
// guard: it says so rather than run without them in silence.
TEST(Console, AnUnreadableAddressListIsSaid) {
  // The helper comes first and is given what to deny, then the relay's own command line to run
  // under that limit.
  ChildProcess p({SECCOMP_DENY_BIN, "netlink", TARNWICK_BIN, "--port", "0"});
  EXPECT_TRUE(p.WaitForError("[tarnwick] W: cannot read this host's addresses (Permission "
                             "denied): the loop guard knows only 127.0.0.0/8, ::1 and "
                             "--public-address; retrying every 30 s\n", 3))
      << p.err();
  EXPECT_TRUE(p.WaitForOutput("needed\n", 10)) << p.out();  // and it serves all the same
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(3), 0);
  // The same relay without the helper is the control: it must not print the warning, so the line
  // above comes from the denied netlink and not from the host.
  ChildProcess plain(Cmd({"--port", "0"}));
  ASSERT_TRUE(plain.WaitForOutput("needed\n", 10));
  plain.Signal(SIGTERM);
  EXPECT_EQ(plain.WaitExit(3), 0);
  EXPECT_EQ(plain.err().find("cannot read"), std::string::npos);
}

// The process's state letter from /proc ('T' while stopped), or 0.
char ProcessState(pid_t pid) {
  // The second field of stat is the program's name in brackets, and the state letter comes after
  // it.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The last closing bracket is the one to look for, since a program's name may itself hold spaces
  // and brackets. In "12 (a) b) S 1" the first would give "b" and the last gives "S".
  size_t paren = stat.rfind(')');
  // An empty file, as read for a process that is gone, has no bracket and gives 0. The length
  // check keeps the index inside the text.
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Every signal whose default would end or stop the relay, sent by another
// process, changes nothing (SIGHUP with nothing to reload says so); it
// still answers after all of them, and each stop signal stops it: SIGQUIT
// without the drain.
TEST(Console, SignalsThatWouldEndOrStopItAreHandledOrIgnored) {
  ChildProcess p(Cmd({"--port", "0"}));
  ASSERT_TRUE(p.WaitForOutput("needed\n", 10));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(p.out(), m, std::regex("listening on UDP ([0-9]+)\n")));
  uint16_t port = static_cast<uint16_t>(std::stoi(m[1].str()));
  // SIGKILL and SIGSTOP are not in the list because no process can catch or ignore them. The
  // signals that normally report a fault, such as SIGSEGV, are in it, as here they are merely sent
  // by another process.
  std::vector<int> ignored = {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                              SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGTSTP,
                              SIGTTIN, SIGTTOU, SIGSEGV, SIGBUS,  SIGILL,  SIGFPE,
                              SIGTRAP, SIGSYS,  SIGABRT};
  // Real-time signals end a process by default as well. Their range is known only at run time
  // under glibc, so they are added in a loop.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ignored.push_back(sig);
  for (int sig : ignored) {
    p.Signal(sig);
    // Delivery is not instant; without the pause the checks could look before the signal had done
    // anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Signal 0 delivers nothing and only asks whether the process exists. One that has ended but
    // has not been waited for still exists in this sense, so waitpid below is what shows it is
    // really running: it returns 0 while the child has not exited.
    ASSERT_EQ(::kill(p.pid(), 0), 0) << "ended by " << strsignal(sig);
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid(), &status, WNOHANG), 0) << "ended by " << strsignal(sig);
    // waitpid without WUNTRACED says nothing of a child that was stopped, as SIGTSTP, SIGTTIN and
    // SIGTTOU would do by default, so the state letter is read for that.
    EXPECT_NE(ProcessState(p.pid()), 'T') << "stopped by " << strsignal(sig);
  }
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForError("\n", 3));
  // The text is compared whole, so the signals sent before SIGHUP must not have printed anything
  // to standard error.
  EXPECT_EQ(p.err(), "tarnwick: SIGHUP: nothing to reload (no --join-keys, no --websocket-cert); a changed option, such as turning join keys on, takes a restart (systemctl restart tarnwick)\n");
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);  // still the relay, serving
  PacketBuf join = JoinPacket("", "");
  // A process can be alive and yet no longer serve, so a Join is sent and a full Hello expected
  // back.
  GhostSockSendTo(s, Addr("127.0.0.1", port), &join, PacketSize(join));
  char buf[1024];
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(s, buf, sizeof buf, 0), 694);
  ::close(s);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(3), 0);
  EXPECT_NE(p.out().find("tarnwick: stopped\n"), std::string::npos);

  // No client is connected, so a drain of up to 30 seconds has nobody to wait for, and the relay
  // must be gone within 3 whichever signal it gets. A new process is needed for each, since each
  // one ends it.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    ChildProcess q(Cmd({"--port", "0", "--drain-seconds", "30"}));
    ASSERT_TRUE(q.WaitForOutput("needed\n", 10));
    q.Signal(sig);
    EXPECT_EQ(q.WaitExit(3), 0);
    EXPECT_NE(q.out().find("tarnwick: stopped\n"), std::string::npos);
  }
}

// A real fault is not ignored: it still ends the process (by the signal,
// or by a sanitizer's report), while the same signal sent by kill does not.
TEST(Console, ARealFaultStillEndsTheProcess) {
  for (bool real : {false, true}) {
    // The fault is raised in a child, so that the test program outlives it. The child leaves by
    // _exit and never returns into gtest, where it would run the remaining tests a second time.
    pid_t child = ::fork();
    if (child == 0) {
      // The flags live on the child's stack for as long as the handlers may use them, as the child
      // does not leave this block before it exits.
      korvid::tarnwick_tools::SignalFlags flags;
      korvid::tarnwick_tools::InstallSignals(flags);
      if (real) {
        // The pointer's target is volatile so that the compiler keeps the write, which it could
        // otherwise drop.
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      } else {
        ::kill(::getpid(), SIGSEGV);
      }
      ::_exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (real) {
      // Status 7 means the child got past the fault. Death by a signal passes, and so does an exit
      // with another status, which is how a sanitizer ends a process after its report.
      EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 7));
    } else {
      // The signal sent by kill must leave the child running up to its _exit, hence exactly 7.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    }
  }
}

// A key file is read before anything starts (an error names the file and
// the line, exit 2), and again on SIGHUP: a broken one keeps the old keys.
TEST(Console, JoinKeysAreCheckedAtStartAndReloadedOnHangup) {
  std::string dir = ::testing::TempDir(), good = dir + "tarnwick_keys_good",
              bad = dir + "tarnwick_keys_bad";
  // The mode is set to owner-only, because a key file that every user can read makes the relay
  // print a warning.
  auto write = [](const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    chmod(path.c_str(), 0600);
  };
  const std::string key = std::string(64, 'b');
  write(good, "1 " + key + "\n");
  write(bad, "# keys\n300 " + key + "\n");
  {
    ChildProcess p(Cmd({"--join-keys", bad}));
    EXPECT_EQ(p.WaitExit(5), 2);
    EXPECT_EQ(p.err(), "tarnwick: --join-keys " + bad +
                           ":2: key id '300' is not a number from 0 to 255\n");
  }
  {
    ChildProcess p(Cmd({"--join-keys", dir + "tarnwick_keys_missing"}));
    EXPECT_EQ(p.WaitExit(5), 2);
    // Just the start is compared, since the cause the system gives may follow it.
    EXPECT_EQ(p.err().rfind(
                  "tarnwick: --join-keys " + dir + "tarnwick_keys_missing: cannot read it", 0),
              0u) << p.err();
  }
  // Only a regular file: a FIFO would hold the relay before it listens.
  std::string fifo = dir + "tarnwick_keys_fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, kind;
  };
  // Each kind of path is named in its own words. The short wait matters for the FIFO: opening one
  // to read blocks until someone writes to it, and nobody does here.
  for (const Case& c : {Case{fifo, "a FIFO"}, Case{dir, "a directory"},
                        Case{"/dev/null", "a device"}}) {
    ChildProcess p(Cmd({"--join-keys", c.path}));
    EXPECT_EQ(p.WaitExit(3), 2) << c.kind;
    EXPECT_EQ(p.err(), "tarnwick: --join-keys " + c.path + ": is " + c.kind + ", not a file\n");
  }
  ::unlink(fifo.c_str());
  ChildProcess p(Cmd({"--port", "0", "--join-keys", good}));
  ASSERT_TRUE(p.WaitForOutput("needed\n", 10));
  // Rewritten in place, slowly, with a SIGHUP in the middle: the reload
  // waits for the file to hold still and never takes half of it.
  {
    // Opening with "w" empties the file at once, so from here until the last line is written it
    // holds fewer keys than it will in the end.
    FILE* f = std::fopen(good.c_str(), "w");
    std::fprintf(f, "1 %s\n", key.c_str());
    // stdio keeps text in memory until it is flushed. Without this the relay would find an empty
    // file at the signal, and not the one-key file this case is about.
    std::fflush(f);
    p.Signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fprintf(f, "3 %s\n", std::string(64, 'd').c_str());
    std::fflush(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fprintf(f, "4 %s\n", std::string(64, 'e').c_str());
    std::fclose(f);
  }
  EXPECT_TRUE(p.WaitForOutput("tarnwick: reloaded 3 join key(s) from " + good + "\n", 4))
      << p.out();
  // At each pause the file is well formed, with one key and then with two, so parsing alone could
  // not tell that it was unfinished. A reload of 1 or 2 keys would show that the relay did not
  // wait.
  EXPECT_EQ(p.out().find("reloaded 1 "), std::string::npos) << p.out();
  EXPECT_EQ(p.out().find("reloaded 2 "), std::string::npos) << p.out();
  // This comes after the checks above because the output is kept from the start: once "reloaded 2"
  // is printed, a search for it would find this reload.
  write(good, "1 " + key + "\n2 " + std::string(64, 'c') + "\n");
  p.Signal(SIGHUP);
  EXPECT_TRUE(p.WaitForOutput("tarnwick: reloaded 2 join key(s) from " + good + "\n", 3))
      << p.out();
  // "short" has 5 characters where 64 hex digits are needed. The count in the message, 2, is that
  // of the last good load, so the refused file has not replaced anything.
  write(good, "2 short\n");
  p.Signal(SIGHUP);
  EXPECT_TRUE(p.WaitForError("tarnwick: join keys not reloaded (" + good +
                                 ":1: the key must be 64 hex digits (32 bytes), not 5); "
                                 "keeping the 2 old key(s)\n",
                             3))
      << p.err();
  // The relay is still running after the failed reload and stops with status 0: a broken file is
  // an error at start but not afterwards.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(3), 0);
  std::remove(good.c_str());
  std::remove(bad.c_str());
}

// Where no signal reaches the relay (a container without kill, a Secret
// swapped under its mount), a replaced key file is read once it holds
// still; a group may read the keys, everyone may not.
TEST(Console, AReplacedKeyFileIsReadWithoutASignal) {
  // The new file is written in the same directory as the old, because rename works only within one
  // file system.
  std::string dir = ::testing::TempDir(), keys = dir + "tarnwick_keys_watched",
              next = keys + ".new";
  auto write = [](const std::string& path, const std::string& text, mode_t mode) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    chmod(path.c_str(), mode);
  };
  // Mode 0644 lets everyone read the keys. The relay warns but still starts, as its clean stop
  // with status 0 shows.
  write(keys, "1 " + std::string(64, 'a') + "\n", 0644);
  {
    ChildProcess p(Cmd({"--port", "0", "--join-keys", keys}));
    ASSERT_TRUE(p.WaitForError("can be read by every user", 3)) << p.err();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(3), 0);
  }
  // 0640 adds the group and nobody else, and the check near the end expects no warning for it.
  chmod(keys.c_str(), 0640);
  ChildProcess p(Cmd({"--port", "0", "--join-keys", keys}));
  ASSERT_TRUE(p.WaitForOutput("needed\n", 10));
  write(next, "1 " + std::string(64, 'a') + "\n2 " + std::string(64, 'b') + "\n", 0640);
  // The rename puts the finished file in place in one step, so there is no moment at which the
  // path is missing or holds half the text.
  ASSERT_EQ(std::rename(next.c_str(), keys.c_str()), 0);
  // No signal is sent in this test; the relay has to notice the change itself. The two lines are
  // expected together, first that the file changed and then what was loaded.
  EXPECT_TRUE(p.WaitForOutput("tarnwick: " + keys + " changed\ntarnwick: reloaded 2 join key(s) from " +
                                  keys + "\n",
                              5))
      << p.out();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(3), 0);
  EXPECT_EQ(p.err().find("can be read"), std::string::npos) << p.err();
  // The second search starts just past the first match, so any further "reloaded" fails the check:
  // one replacement must lead to one reload, however often the file is looked at.
  EXPECT_EQ(p.out().find("reloaded", p.out().find("reloaded") + 1), std::string::npos)
      << "read once: " << p.out();
  std::remove(keys.c_str());
}

// Connected to the journal, every line carries its syslog level.
TEST(Console, JournalLinesCarryTheirLevel) {
  uint16_t port = FreeUdpPort();
  // The one-second status interval makes a routine line arrive within the 3 seconds waited for it
  // below.
  ChildProcess p(Cmd({"--port", std::to_string(port), "--verbose", "--status-interval", "1"}),
                 ChildProcess::Stream::kRead, ChildProcess::Stream::kJournal);
  ASSERT_TRUE(p.WaitForOutput("needed\n", 10)) << p.out();
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  // This Join is one the relay refuses. That yields a warning to look at beside the ordinary
  // lines, and the client count stays 0.
  PacketBuf bad = JoinPacket("", "", kTypeJoin, 3);
  GhostSockSendTo(s, Addr("127.0.0.1", port), &bad, PacketSize(bad));
  EXPECT_TRUE(p.WaitForOutput("<6>tarnwick: 0 client(s)\n", 3)) << p.out();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(3), 0);
  close(s);
  // The search is tied to position 0, so the level mark has to be there from the very first line.
  EXPECT_EQ(p.out().rfind("<6>tarnwick: listening on UDP " + std::to_string(port) + "\n", 0),
            0u) << p.out();
  // In syslog's numbering 4 is a warning and 6 is information, and a lower number is more serious.
  // The refusal is found in out() here, although a "W:" line comes on standard error when no
  // journal is connected.
  EXPECT_NE(p.out().find("<4>[tarnwick] W: refused 127.0.0.1:"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("<6>tarnwick: stopped\n"), std::string::npos);
}

TEST(Console, StatusLineCountsClientsEveryFiveSeconds) {
  uint16_t port = FreeUdpPort();
  // The interval is not given, so the default of 5 seconds is the one tested, and the wait of 7
  // leaves room for one full period.
  ChildProcess p(Cmd({"--port", std::to_string(port), "--verbose"}));
  ASSERT_TRUE(p.WaitForOutput("needed\n", 10));
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  PacketBuf join = JoinPacket("", "");
  // The Join has to be admitted before the next status line is due, or that line would count 0
  // clients.
  GhostSockSendTo(s, Addr("127.0.0.1", port), &join, PacketSize(join));
  EXPECT_TRUE(p.WaitForOutput("tarnwick: 1 client(s)\n", 7)) << p.out();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(3), 0);
  close(s);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
