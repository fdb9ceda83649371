// SPDX-License-Identifier: MIT
#include "tarnwick_args.h"

#include <cstring>

#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_self_guard.h"

namespace korvid::native_ghost {
namespace {

// Whole base-10 integers only, checked against the field's range: silently
// truncating 70000 to port 4464 would bind a port nobody asked for.
bool ParseWhole(const char* s, uint64_t max, uint64_t& out) {
  // One leading plus is skipped, so "+5" reads as 5. A minus sign is not a digit and fails in the
  // loop, as does a second plus.
  if (*s == '+') ++s;
  // Tested after the sign, so both "" and a lone "+" are refused instead of reading as 0.
  if (*s == '\0') return false;
  uint64_t v = 0;
  for (; *s != '\0'; ++s) {
    // Spaces, hex prefixes and trailing units all end here: "0x10", "5s" and " 5" are refused.
    // Leading zeros are plain decimal, so "0080" is 80.
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    // Checked after each digit, which also keeps v from wrapping: before a multiplication v is at
    // most max, and with UINT32_MAX, the largest max passed in this file, v * 10 + 9 is about 43
    // billion and fits 64 bits. With max 65535, "70000" passes 7, 70, 700 and 7000 and fails at
    // the last digit.
    if (v > max) return false;
  }
  // Written on success alone, so after a failure the caller still holds its earlier value.
  out = v;
  return true;
}

// The message for a value ParseWhole refused; max must be the limit that was given to ParseWhole,
// or the text names a wrong range. For --port 70000 it reads: --port must be a whole number from 0
// to 65535, not '70000'.
std::string RangeError(const char* option, const char* value, uint64_t max) {
  return std::string("tarnwick: ") + option +
         " must be a whole number from 0 to " + std::to_string(max) +
         ", not '" + value + "'\n";
}

// "HOST:PORT" with an IPv4 address (or localhost), or "[IPv6]:PORT", and a
// port from `lowest` (1, or 0 to let the kernel pick) to 65535.
bool ParseListenAddress(const std::string& text, std::string& ip, uint16_t& port,
                        uint64_t lowest = 1) {
  // The last colon splits host from port, since an IPv6 address has colons of its own:
  // "[::1]:9100" gives "[::1]" and "9100".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  // The caller's ip is overwritten before anything is checked, so it may hold a refused host after
  // a false return. ParseTarnwickArgs ends with kError then, and its options are not meant to be
  // used.
  ip = text.substr(0, colon);
  // Swapped for the IPv4 loopback address by hand, with no name lookup; other host names are left
  // as they are for the address parser.
  if (ip == "localhost") ip = "127.0.0.1";
  bool bracketed = ip.size() > 2 && ip.front() == '[' && ip.back() == ']';
  if (bracketed) ip = ip.substr(1, ip.size() - 2);
  GhostAddr a;
  if (!GhostAddrParse(ip.c_str(), 0, a) || bracketed != (a.ss.ss_family == AF_INET6)) {
    return false;
  }
  uint64_t v = 0;
  if (!ParseWhole(text.c_str() + colon + 1, 65535, v) || v < lowest) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// "PORT", or "ADDR:PORT" as --metrics takes it; port 0 lets the kernel
// pick one.
bool ParseWebSocketAddress(const std::string& text, std::string& ip, uint16_t& port) {
  uint64_t v = 0;
  // Without a colon the whole text is the port. Anything with a colon must be a full address and
  // port.
  if (text.find(':') == std::string::npos) {
    if (!ParseWhole(text.c_str(), 65535, v)) return false;
    ip.clear();
    port = static_cast<uint16_t>(v);
    return true;
  }
  return ParseListenAddress(text, ip, port, 0);
}

// What a browser sends as Origin: a scheme, a host and maybe a port,
// nothing after them.
bool LooksLikeOrigin(const std::string& o) {
  size_t sep = o.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = o.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  std::string rest = o.substr(sep + 3);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '@') return false;
  }
  return true;
}

}  // namespace

// The header's extern declaration gives this array external linkage; a const at namespace scope
// would otherwise be private to this source. The defaults quoted in the text are typed by hand, so
// a changed default in TarnwickOptions must be changed here too.
const char kTarnwickUsage[] =
    "tarnwick - ghost multiplayer UDP relay\n"
    "usage: tarnwick [--port 40001] [--room CODE] [--max-clients 64] "
    "[--verbose]\n"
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

// Reads the words left to right into opt, then checks the combinations once all are known, so the
// order of options does not matter. opt is not reset: the caller passes one with its defaults. A
// repeated option overwrites its earlier value, except --websocket-origin and --public-address,
// which add to a list. On kError, kHelp and kVersion opt may be half filled.
ArgsOutcome ParseTarnwickArgs(int argc, const char* const* argv,
                              TarnwickOptions& opt, std::string& error) {
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A new option with a value needs an entry here and a branch below. Without the entry it is
    // reported as unknown; without the branch it falls into the last numeric case and sets
    // max_per_network.
    bool takes_value = std::strcmp(arg, "--port") == 0 ||
                       std::strcmp(arg, "--room") == 0 ||
                       std::strcmp(arg, "--max-clients") == 0 ||
                       std::strcmp(arg, "--max-per-address") == 0 ||
                       std::strcmp(arg, "--max-per-network") == 0 ||
                       std::strcmp(arg, "--metrics") == 0 ||
                       std::strcmp(arg, "--drain-seconds") == 0 ||
                       std::strcmp(arg, "--status-interval") == 0 ||
                       std::strcmp(arg, "--bind") == 0 ||
                       std::strcmp(arg, "--public-address") == 0 ||
                       std::strcmp(arg, "--agones-room-grace") == 0 ||
                       std::strcmp(arg, "--websocket") == 0 ||
                       std::strcmp(arg, "--websocket-cert") == 0 ||
                       std::strcmp(arg, "--websocket-key") == 0 ||
                       std::strcmp(arg, "--websocket-origin") == 0 ||
                       std::strcmp(arg, "--control-socket") == 0 ||
                       std::strcmp(arg, "--restart-hold") == 0 ||
                       std::strcmp(arg, "--relay-key") == 0 ||
                       std::strcmp(arg, "--join-keys") == 0;
    if (takes_value) {
      if (i + 1 >= argc) {
        error = std::string("tarnwick: ") + arg + " requires a value\n";
        return ArgsOutcome::kError;
      }
      // Moves i past the value, so the loop does not read it as an option. The word is taken
      // whatever it looks like, even if it starts with dashes.
      const char* value = argv[++i];
      uint64_t v = 0;
      if (std::strcmp(arg, "--room") == 0) {
        opt.room = value;
      } else if (std::strcmp(arg, "--bind") == 0) {
        // Parsed just to refuse a bad address early; the text itself is what opt keeps.
        GhostAddr a;
        if (!GhostAddrParse(value, 0, a)) {
          error = std::string("tarnwick: --bind needs an IPv4 or IPv6 address, not '") +
                  value + "'\n";
          return ArgsOutcome::kError;
        }
        opt.bind = value;
      } else if (std::strcmp(arg, "--websocket") == 0) {
        if (!ParseWebSocketAddress(value, opt.websocket_ip, opt.websocket_port)) {
          error = std::string("tarnwick: --websocket needs PORT or ADDR:PORT (an IPv4 ") +
                  "address or [IPv6], a port from 0 to 65535), not '" + value + "'\n";
          return ArgsOutcome::kError;
        }
        // An empty value was refused above, so a non-empty websocket means the option was given
        // and parsed. The combination check after the loop relies on this.
        opt.websocket = value;
      } else if (std::strcmp(arg, "--websocket-cert") == 0) {
        opt.websocket_cert = value;  // read by the program, which names the file
      } else if (std::strcmp(arg, "--websocket-key") == 0) {
        opt.websocket_key = value;
      } else if (std::strcmp(arg, "--websocket-origin") == 0) {
        std::string o = value;
        if (!o.empty() && o.back() == '/') o.pop_back();  // as copied from an address bar
        if (!LooksLikeOrigin(o)) {
          error = std::string("tarnwick: --websocket-origin needs a page's origin, ") +
                  "http(s)://HOST[:PORT] with nothing after it, not '" + value + "'\n";
          return ArgsOutcome::kError;
        }
        opt.websocket_origins.push_back(o);
      } else if (std::strcmp(arg, "--join-keys") == 0) {
        opt.join_keys = value;  // read by the program, which names file and line
      } else if (std::strcmp(arg, "--relay-key") == 0) {
        // Empty means the default place in TarnwickOptions, so an empty path typed by the user,
        // perhaps from an unset shell variable, is an error and does not quietly select that
        // default.
        if (value[0] == '\0') {
          error = "tarnwick: --relay-key needs a file's path\n";
          return ArgsOutcome::kError;
        }
        opt.relay_key = value;
      } else if (std::strcmp(arg, "--restart-hold") == 0 ||
                 std::strcmp(arg, "--control-socket") == 0) {
        // A Unix socket's path holds 107 bytes.
        if (value[0] == '\0' || std::strlen(value) > 107) {
          error = std::string("tarnwick: ") + arg + " needs a path of 1 to 107 bytes, not '" +
                  value + "'\n";
          return ArgsOutcome::kError;
        }
        // Both options share the length check and differ in the field they fill. As empty paths
        // were refused, the later empty() tests on these fields mean "not given".
        std::string& path = std::strcmp(arg, "--restart-hold") == 0 ? opt.restart_hold
                                                                     : opt.control_socket;
        path = value;
      } else if (std::strcmp(arg, "--public-address") == 0) {
        SelfGuard::Public parsed;
        if (!SelfGuard::ParsePublic(value, parsed)) {
          error = std::string("tarnwick: --public-address needs ADDR or ADDR:PORT (IPv4, or ") +
                  "IPv6 as [ADDR]:PORT), not '" + value + "'\n";
          return ArgsOutcome::kError;
        }
        opt.public_addresses.push_back(value);
      } else if (std::strcmp(arg, "--metrics") == 0) {
        // Uses the default lowest port of 1, so port 0 is refused here although --websocket takes
        // it.
        if (!ParseListenAddress(value, opt.metrics_ip,
                                                  opt.metrics_port)) {
          error = std::string("tarnwick: --metrics needs HOST:PORT with an IPv4 ") +
                  "address or [IPv6] and a port from 1 to 65535, not '" + value + "'\n";
          return ArgsOutcome::kError;
        }
        opt.metrics = value;
      } else if (std::strcmp(arg, "--drain-seconds") == 0 ||
                 std::strcmp(arg, "--status-interval") == 0 ||
                 std::strcmp(arg, "--agones-room-grace") == 0) {
        // All three are seconds, capped at one day. The assignment below tells them apart by
        // arg[2], the first letter after the dashes: d, s, or else a. Another option joining this
        // branch needs a letter of its own or a full comparison.
        if (!ParseWhole(value, 86400, v)) {
          error = RangeError(arg, value, 86400);
          return ArgsOutcome::kError;
        }
        (arg[2] == 'd'   ? opt.drain_seconds
         : arg[2] == 's' ? opt.status_interval
                         : opt.agones_room_grace) = static_cast<uint32_t>(v);
      } else if (std::strcmp(arg, "--port") == 0) {
        if (!ParseWhole(value, 65535, v)) {
          error = RangeError(arg, value, 65535);
          return ArgsOutcome::kError;
        }
        // The range check has already held v to 65535, so the cast loses nothing. Port 0 is
        // accepted.
        opt.port = static_cast<uint16_t>(v);
      } else {
        // What is left is --max-clients, --max-per-address and --max-per-network. For the latter
        // two UINT32_MAX doubles as the "derive from the cap" marker, so typing 4294967295 is the
        // same as leaving the option out.
        if (!ParseWhole(value, UINT32_MAX, v)) {
          error = RangeError(arg, value, UINT32_MAX);
          return ArgsOutcome::kError;
        }
        (std::strcmp(arg, "--max-clients") == 0       ? opt.max_clients
         : std::strcmp(arg, "--max-per-address") == 0 ? opt.max_per_address
                                                      : opt.max_per_network) =
            static_cast<uint32_t>(v);
      }
    } else if (std::strcmp(arg, "--verbose") == 0) {
      opt.verbose = true;
    } else if (std::strcmp(arg, "--verify-senders") == 0) {
      opt.verify_senders = true;
    } else if (std::strcmp(arg, "--sealed-only") == 0) {
      opt.sealed_only = true;
    } else if (std::strcmp(arg, "--agones") == 0) {
      opt.agones = true;
    } else if (std::strcmp(arg, "--no-gso") == 0) {
      // The one switch that clears its field: segmentation starts out true.
      opt.segmentation = false;
    } else if (std::strcmp(arg, "--kernel-fanout") == 0) {
      opt.kernel_fanout = true;
    } else if (std::strcmp(arg, "--take-over") == 0) {
      opt.take_over = true;
    } else if (std::strcmp(arg, "--detach") == 0) {
      opt.detach = true;
    } else if (std::strcmp(arg, "--hold") == 0) {
      opt.hold = true;
    } else if (std::strcmp(arg, "--reexec") == 0) {
      opt.reexec = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      // Returns at once, before later words and the combination checks. "--help --port x" shows
      // the help, while "--port x --help" stops at the bad port first.
      return ArgsOutcome::kHelp;
    } else if (std::strcmp(arg, "--version") == 0) {
      return ArgsOutcome::kVersion;
    } else {
      error = std::string("tarnwick: unknown argument '") + arg + "'\n";
      const char* eq = std::strchr(arg, '=');
      // For "--port=40001" a second line suggests "--port 40001". The leading dash is required so
      // that a stray word such as "a=b" gets no such advice, but the option's name is not looked
      // up.
      if (arg[0] == '-' && eq != nullptr) {
        error += "tarnwick: write the option and its value as two words: " +
                 std::string(arg, eq) + " " + (eq + 1) + "\n";
      }
      return ArgsOutcome::kError;
    }
  }
  // These checks must stay after the loop: --websocket-cert may come before --websocket on the
  // command line.
  if (opt.websocket.empty() && (!opt.websocket_cert.empty() || !opt.websocket_key.empty() ||
                                !opt.websocket_origins.empty())) {
    error = "tarnwick: --websocket-cert, --websocket-key and --websocket-origin need "
            "--websocket\n";
    return ArgsOutcome::kError;
  }
  if (opt.detach && !opt.take_over) {
    error = "tarnwick: --detach goes with --take-over\n";
    return ArgsOutcome::kError;
  }
  // A hold always takes over a relay, so --take-over is not to be given as well, and it needs the
  // socket path to find that relay. It runs before the --take-over check so that its own message
  // is the one shown.
  if (opt.hold && (opt.control_socket.empty() || opt.take_over || !opt.restart_hold.empty())) {
    error = "tarnwick: --hold takes over the relay at --control-socket PATH, and goes with "
            "neither --take-over nor --restart-hold\n";
    return ArgsOutcome::kError;
  }
  // --restart-hold is not excluded, since the options here are those the relay will run with
  // afterwards. For --reexec with --detach alone, the earlier --detach check answers first.
  if (opt.reexec && (opt.control_socket.empty() || opt.take_over || opt.hold || opt.detach)) {
    error = "tarnwick: --reexec asks the relay at --control-socket PATH to become this "
            "command, and goes with none of --take-over, --hold and --detach\n";
    return ArgsOutcome::kError;
  }
  if (opt.take_over && opt.control_socket.empty()) {
    error = "tarnwick: --take-over needs --control-socket PATH (the running relay's)\n";
    return ArgsOutcome::kError;
  }
  // True when exactly one of the two is given. Both or neither passes: both for TLS, neither for
  // plain WebSocket or none.
  if (opt.websocket_cert.empty() != opt.websocket_key.empty()) {
    error = "tarnwick: wss:// needs both --websocket-cert and --websocket-key\n";
    return ArgsOutcome::kError;
  }
  // The words parsed and the combinations hold, but key and certificate files have not been
  // opened, so a wrong path shows up later, in the program.
  return ArgsOutcome::kRun;
}

}  // namespace korvid::native_ghost
