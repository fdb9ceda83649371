// SPDX-License-Identifier: MIT
// tarnwick-probe: ask a running relay for its rooms, time its answers, or
// sit in a room and watch it. For operators checking a relay from a shell.
#include <arpa/inet.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_seal.h"
#include "korvid_native_ghost_token.h"
#include "latency_stats.h"
#include "probe_exporter.h"
#include "tarnwick_client.hpp"

using korvid::ghost_client::Client;
using korvid::ghost_client::Hello;
using korvid::ghost_client::Message;
using korvid::ghost_client::RosterMember;
using Clock = std::chrono::steady_clock;

namespace {

// Ping, Join and Serve test this between short waits, so a signal ends their loop and not the
// process: Leave still runs, and Ping still prints its summary. The handler does nothing but store
// to it, which is what a signal handler may do with a volatile sig_atomic_t.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Join checks this after each Receive(50), so the real gap between its keep-alive pings can run a
// little over.
constexpr int kKeepAliveMs = 2000;

// Keeps the operator's own spelling beside the client, so messages name the relay as it was typed.
// NoAnswer prints the address the client holds as well, which shows where a host name led.
struct Target {
  std::string text;  // as typed
  Client client;
};

// Clock is steady_clock, so a change of the system time cannot bend a round trip or a loop's
// timer.
double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Names and codes come off the network: never let them steer the terminal.
std::string Printable(const std::string& s) {
  std::string out;
  // The unsigned type matters: a negative char would reach %02x as a wide value such as ffffffc3
  // and be cut off by the buffer. Bytes outside ASCII are escaped too, so a UTF-8 e-acute prints
  // as \xc3\xa9.
  for (unsigned char c : s) {
    // The backslash is escaped so the output stays unambiguous: a name holding the four typed
    // characters \x1b prints as \x5cx1b, while a real ESC byte prints as \x1b.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // Room for a backslash, an x, two digits and the terminating null.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// The result is the exit status, which callers return as it is: 1 when the relay fails to answer
// or refuses, against 2 for a command line that cannot be used.
int NoAnswer(const Target& t, int timeout_ms) {
  std::fprintf(stderr,
               "tarnwick-probe: no answer from %s (%s) within %d ms: the relay "
               "may be down (or, if older than this probe, full or draining); check "
               "that tarnwick runs there and that UDP port %u is open\n",
               t.text.c_str(), t.client.relay().text().c_str(), timeout_ms,
               static_cast<unsigned>(t.client.relay().port()));
  return 1;
}

int Refused(const Target& t, uint8_t reason) {
  namespace ng = korvid::native_ghost;
  // This reason comes from the client library, not from the relay's own list of refusals, so it is
  // handled before the switch and explained by the client's problem() instead of RefusalText.
  if (reason == korvid::ghost_client::kRefusedRelayKey) {
    std::fprintf(stderr, "tarnwick-probe: %s is not the relay it should be: %s\n",
                 t.text.c_str(), t.client.problem().c_str());
    return 1;
  }
  std::string hint;
  switch (reason) {
    case ng::kRefusedVersion:
      // The advice is the opposite of the mode just used: a sealed probe is told to try --plain, a
      // plain one to leave it out.
      hint = t.client.sealed() ? " (we speak sealed sessions: --plain for a relay older than them)"
                               : " (we speak version " +
                                     std::to_string(korvid::ghost_client::kProtocolVersion) +
                                     "; this relay may take sealed sessions only: leave out --plain)";
      break;
    case ng::kRefusedTokenMissing:
    case ng::kRefusedTokenInvalid:
    case ng::kRefusedTokenExpired:
    case ng::kRefusedTokenRoom:
      hint = "; pass a valid one with --token";
      break;
    case ng::kRefusedUnknown:  // an older relay, which does not say why
      hint = ": protocol version mismatch, or a relay with --join-keys wants a valid --token";
      break;
    default:
      break;
  }
  std::fprintf(stderr, "tarnwick-probe: %s refused: %s%s\n", t.text.c_str(),
               ng::RefusalText(reason), hint.c_str());
  return 1;
}

// Takes what has already arrived, without waiting, until nothing is left. Ping calls it before
// starting its clock, so a late answer to an earlier ping is not still queued when the next one is
// timed.
void Drain(Client& c) {
  while (c.Receive(0).kind != Message::kTimeout) {
  }
}

int Rooms(Target& t, int timeout_ms) {
  auto rooms = t.client.List(timeout_ms);
  // No result and an empty result differ: the first is a silent relay and exits 1, the second is a
  // relay with no rooms and exits 0.
  if (!rooms) return NoAnswer(t, timeout_ms);
  if (rooms->empty()) {
    std::printf("no rooms in use on %s\n", t.text.c_str());
    return 0;
  }
  std::printf("%-8s  %7s  %s\n", "ROOM", "MEMBERS", "NAMES SHOWN");
  for (const auto& r : *rooms) {
    std::string names;
    for (const auto& n : r.names) {
      names += (names.empty() ? "" : ", ") + Printable(n);
    }
    std::printf("%-8s  %7u  %s\n", Printable(r.code).c_str(), r.members,
                names.c_str());
  }
  // A list of exactly the maximum size looks the same whether or not rooms were left out, so the
  // note appears from that size on.
  if (rooms->size() >= korvid::native_ghost::kGhostMaxRooms) {
    std::printf("(a relay lists at most %u rooms: there may be more)\n",
                static_cast<unsigned>(korvid::native_ghost::kGhostMaxRooms));
  }
  return 0;
}

// A lost ping is counted and the run goes on, but a refusal ends it at once. One answer is enough
// for exit status 0.
int Ping(Target& t, int count, int interval_ms, int timeout_ms) {
  std::vector<double> rtts;
  int sent = 0;
  for (int i = 0; i < count && g_stop == 0; ++i) {
    // The pause comes before every ping but the first, so 4 pings have 3 pauses. Waiting in slices
    // of Receive(10) takes in messages meanwhile and notices a signal soon.
    if (i > 0) {
      auto until = Clock::now() + std::chrono::milliseconds(interval_ms);
      while (Clock::now() < until && g_stop == 0) t.client.Receive(10);
    }
    Drain(t.client);
    auto t0 = Clock::now();
    ++sent;
    auto hello = t.client.Ping("", "", timeout_ms);
    if (!hello) {
      std::printf("no answer within %d ms\n", timeout_ms);
      continue;
    }
    if (hello->refused()) return Refused(t, hello->refusal);
    double ms = MsSince(t0);
    rtts.push_back(ms);
    // Printed after the first ping only. That ping's time stays in rtts with the cost of opening
    // the session, so with few pings it can raise the average and the maximum.
    if (i == 0 && t.client.sealed()) {
      uint8_t key[32];
      t.client.RelayKey(key);
      std::printf("sealed session with relay key %s (the first round trip opened it)\n",
                  korvid::native_ghost::HexOf(key, 32).c_str());
    }
    std::printf("hello from %s: session %u, room %s, time %.3f ms\n",
                t.text.c_str(), hello->session_id,
                Printable(hello->room).c_str(), ms);
  }
  t.client.Leave();
  // Also keeps Summarize from being handed an empty set of samples.
  if (rtts.empty()) return NoAnswer(t, timeout_ms);
  size_t answered = rtts.size();
  auto s = korvid::ghost_tools::Summarize(rtts);
  // Uses sent, not count, because a signal can end the run early: stopped after 3 of 10 pings with
  // 2 answers, it reports 3 sent, 2 answered, 1 lost.
  std::printf(
      "--- %s: %d sent, %zu answered, %zu lost; rtt min/avg/p99/max = "
      "%.3f/%.3f/%.3f/%.3f ms\n",
      t.text.c_str(), sent, answered, static_cast<size_t>(sent) - answered,
      s.min, s.avg, s.p99, s.max);
  return 0;
}

// Gives "17 (ann)", or just "17" for a member without a name.
std::string MemberText(const RosterMember& m) {
  return std::to_string(m.session_id) +
         (m.name.empty() ? "" : " (" + Printable(m.name) + ")");
}

// Members are matched by session id alone, so a changed name under the same id prints nothing.
// Going from ids 1, 2 to 2, 3 prints "+ 3" and then "- 1".
void PrintRosterChanges(const std::vector<RosterMember>& before,
                        const std::vector<RosterMember>& after) {
  std::set<uint32_t> old_ids, new_ids;
  for (const auto& m : before) old_ids.insert(m.session_id);
  for (const auto& m : after) new_ids.insert(m.session_id);
  for (const auto& m : after) {
    if (!old_ids.count(m.session_id)) std::printf("+ %s\n", MemberText(m).c_str());
  }
  for (const auto& m : before) {
    if (!new_ids.count(m.session_id)) std::printf("- %s\n", MemberText(m).c_str());
  }
}

int Join(Target& t, const std::string& room, const std::string& name,
         int timeout_ms) {
  auto hello = t.client.Join(room, name, timeout_ms);
  if (!hello) return NoAnswer(t, timeout_ms);
  if (hello->refused()) return Refused(t, hello->refusal);
  std::printf("joined room %s as session %u%s\n", Printable(hello->room).c_str(),
              hello->session_id, t.client.sealed() ? " (sealed)" : "");
  std::string roster;
  for (const auto& m : hello->roster) {
    roster += (roster.empty() ? "" : ", ") + MemberText(m);
  }
  std::printf("roster: %s\n", roster.empty() ? "empty" : roster.c_str());

  std::vector<RosterMember> members = hello->roster;
  // Cleared after each report, so a sender that falls silent drops out of the next line instead of
  // showing 0.0.
  std::map<uint32_t, uint64_t> poses;  // per sender, this second
  // Taken from the relay's answer, not from the argument, which may be empty to ask for a new
  // room. The keep-alives below must name the room really joined.
  const std::string my_room = hello->room;
  auto last_ping = Clock::now();
  auto last_report = Clock::now();
  while (g_stop == 0) {
    // The short wait lets the keep-alive and the report below run on time even when nothing
    // arrives.
    Message m = t.client.Receive(50);
    if (m.kind == Message::kPose) {
      ++poses[m.pose.sender];
    } else if (m.kind == Message::kHello && !m.hello.refused()) {
      // Each Hello is treated as the full roster: it is compared with the last one and then
      // replaces it. Refused ones are kept out, since a roster without members would print
      // everybody as gone.
      PrintRosterChanges(members, m.hello.roster);
      members = m.hello.roster;
    }
    if (MsSince(last_ping) >= kKeepAliveMs) {
      t.client.SendPing(my_room, name);
      last_ping = Clock::now();
    }
    double since = MsSince(last_report);
    if (since >= 1000) {
      if (!poses.empty()) {
        std::string line;
        for (const auto& [id, n] : poses) {
          char part[64];
          // Divides by the time really elapsed, which is a little over a second: 61 poses in 1020
          // ms give 59.8, not 61.
          std::snprintf(part, sizeof part, "%s%u: %.1f", line.empty() ? "" : ", ",
                        id, static_cast<double>(n) * 1000.0 / since);
          line += part;
        }
        std::printf("poses/s %s\n", line.c_str());
        poses.clear();
      }
      std::fflush(stdout);
      last_report = Clock::now();
    }
  }
  t.client.Leave();
  std::printf("left room %s\n", Printable(my_room).c_str());
  return 0;
}

// Rounds every `every_ms` until a signal; /metrics meanwhile.
int Serve(Target& t, Client& second, const std::string& listen, int every_ms, int timeout_ms) {
  size_t colon = listen.rfind(':');
  // A missing colon, or a port that is not a number, becomes 0 and is turned away by the range
  // check. That check also guarantees that colon is a real position when substr uses it below.
  int port = colon == std::string::npos ? 0 : std::atoi(listen.c_str() + colon + 1);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "tarnwick-probe: --listen needs HOST:PORT, not '%s'\n", listen.c_str());
    return 2;
  }
  korvid::ghost_tools::ProbeExporter exporter(t.client, second, t.text, timeout_ms);
  // Declared after the exporter it is built on, so it is destroyed first on every return.
  korvid::ghost_tools::ProbeHttp http(exporter);
  std::string why;
  if (!http.Start(listen.substr(0, colon), static_cast<uint16_t>(port), why)) {
    std::fprintf(stderr, "tarnwick-probe: %s\n", why.c_str());
    return 1;
  }
  std::printf("probing %s every %d ms; metrics on http://%s/metrics\n", t.text.c_str(), every_ms,
              listen.c_str());
  // Starting from true keeps a good first round silent, while a failing first round is reported.
  bool last = true;
  while (g_stop == 0) {
    auto t0 = Clock::now();
    bool ok = exporter.Round();
    if (ok != last) {  // said on a change only: a log, not a stream
      std::printf("%s: %s\n", t.text.c_str(), ok ? "poses get through again" : "a round failed");
      last = ok;
    }
    // The interval counts from the start of the round: with 5000 ms, a round that took 1200 ms is
    // followed by a wait of about 3800 ms, and one longer than the interval by no wait. Sleeping
    // 20 ms at a time keeps the stop flag checked.
    while (g_stop == 0 && MsSince(t0) < every_ms) {
      timespec pause{0, 20 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  t.client.Leave();
  second.Leave();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app{"tarnwick-probe - check a tarnwick relay"};
  // Exactly one subcommand must be given. The dispatch at the end relies on this: once serve,
  // rooms and ping are ruled out, what is left is join.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("tarnwick-probe ") + TARNWICK_VERSION);
  // Every subcommand binds its common options to these same variables, which works because only
  // one subcommand is parsed. CLI11 writes to them during parse, so they must live at least that
  // long.
  std::string relay, token_hex, key_hex;
  bool plain = false;
  int timeout_ms = 1000;
  // A CLI11 validator returns an empty string to accept and an error text to reject. The key
  // decoded here is thrown away; the check is what lets the later decoding ignore its result.
  auto key_check = CLI::Validator(
      [](std::string& s) {
        uint8_t key[32];
        return korvid::native_ghost::KeyFromHexText(s, key) ? std::string()
                                                            : std::string("64 hex digits");
      },
      "HEX");
  auto token_check = CLI::Validator(
      [](std::string& s) {
        // Two digits for each byte of JoinToken. The 76 in the message and in the help text is
        // written out by hand, so it has to follow if the size of that type changes.
        return s.size() == 2 * sizeof(korvid::native_ghost::JoinToken) &&
                       s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                   ? std::string()
                   : std::string("a token is 76 hex digits");
      },
      "HEX");
  auto relay_check = CLI::Validator(
      [](std::string& s) {
        std::string host, error;
        uint16_t port = 0;
        return korvid::ghost_client::SplitHostPort(s, host, port, error)
                   ? std::string()
                   : error;
      },
      "HOST[:PORT]");
  auto add_common = [&](CLI::App* sub) {
    sub->add_option("relay", relay, "relay address, port 40001 if not given")
        ->required()
        ->check(relay_check);
    sub->add_option("--timeout", timeout_ms, "how long to wait for an answer (ms)")
        ->check(CLI::Range(1, 600000))
        ->capture_default_str();
    sub->add_option("--token", token_hex,
                    "join token in hex (76 digits), for a relay started with --join-keys")
        ->check(token_check);
    sub->add_option("--relay-key", key_hex,
                    "the relay's key (64 hex digits, as it prints it at start): refuse any "
                    "relay that cannot prove it holds it")
        ->check(key_check);
    sub->add_flag("--plain", plain,
                  "speak the protocol before sealed sessions (for relays older than them)");
  };

  CLI::App* rooms = app.add_subcommand("rooms", "print the rooms in use");
  add_common(rooms);

  int count = 4, interval_ms = 1000;
  CLI::App* ping = app.add_subcommand("ping", "time Ping -> Hello round trips");
  add_common(ping);
  ping->add_option("-c,--count", count, "pings to send")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  ping->add_option("-i,--interval", interval_ms, "pause between pings (ms)")
      ->check(CLI::Range(0, 600000))
      ->capture_default_str();

  std::string room, name = "probe";
  CLI::App* join = app.add_subcommand(
      "join", "join a room, print roster changes and pose rates until Ctrl-C");
  add_common(join);
  join->add_option("--room", room,
                   "room code: letters and digits, uppercased, the first 8 kept; none: a new room");
  join->add_option("--name", name, "player name shown to others (up to 16 bytes)")
      ->capture_default_str();

  std::string listen = "127.0.0.1:9465", second_token_hex;
  int every_ms = 5000;
  CLI::App* serve = app.add_subcommand(
      "serve", "probe as two players every few seconds, results on /metrics (Prometheus)");
  add_common(serve);
  serve->add_option("--listen", listen, "IPv4 HOST:PORT to serve /metrics on")
      ->capture_default_str();
  serve->add_option("--every", every_ms, "pause between rounds (ms)")
      ->check(CLI::Range(100, 3600000))
      ->capture_default_str();
  serve->add_option("--second-token", second_token_hex,
                    "the second probe player's join token (a relay with --join-keys; "
                    "--token is the first's)")
      ->check(token_check);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for --help and --version as well; exit() prints the text and returns 0 for
    // those. Its various error codes are all folded into 2.
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: a wait ends at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  Target t;
  t.text = relay;
  std::string error;
  // Used for both clients, so the two players of serve share the mode and the pinned key and
  // differ only in token. Mode and key are set before Open, and the token before the client is
  // used for a request.
  auto open = [&](Client& c, const std::string& hex) {
    c.SetSealed(!plain);
    if (!key_hex.empty()) {
      uint8_t key[32];
      korvid::native_ghost::KeyFromHexText(key_hex, key);
      c.PinRelayKey(key);
    }
    if (!c.Open(relay, error)) {
      std::fprintf(stderr, "tarnwick-probe: %s\n", error.c_str());
      return false;
    }
    if (!hex.empty()) {
      std::vector<uint8_t> token;
      // Turns each pair of digits into a byte, "0a1f" into 0x0a and 0x1f. token_check has already
      // ensured an even length and hex digits only, so stoul does not throw here.
      for (size_t i = 0; i < hex.size(); i += 2) {
        token.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      }
      c.SetToken(std::move(token));
    }
    return true;
  };
  if (!open(t.client, token_hex)) return 1;
  if (serve->parsed()) {
    // Opened for serve alone, with its own token: --token is not reused for the second player.
    Client second;
    if (!open(second, second_token_hex)) return 1;
    return Serve(t, second, listen, every_ms, timeout_ms);
  }
  if (rooms->parsed()) return Rooms(t, timeout_ms);
  if (ping->parsed()) return Ping(t, count, interval_ms, timeout_ms);
  // Normalised as the relay does, so `--room ab12` means AB12; a code with
  // nothing left would silently mean a random room.
  if (!room.empty()) {
    char code[korvid::native_ghost::kGhostMaxRoomLen];
    uint8_t len = 0;
    korvid::native_ghost::RoomSet(code, len, room.c_str());
    // Only a code that was given and came out empty is an error, such as "!!". Leaving out --room
    // skips this block and asks for a new room.
    if (len == 0) {
      std::fprintf(stderr,
                   "tarnwick-probe: --room '%s' has no letters or digits (room codes are "
                   "A-Z and 0-9, up to 8)\n",
                   room.c_str());
      return 2;
    }
    // The length is passed along because RoomSet reports it separately, and a code that fills the
    // whole array leaves no space for a terminating null.
    room.assign(code, len);
  }
  return Join(t, room, name, timeout_ms);
}
