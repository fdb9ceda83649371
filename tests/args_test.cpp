// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick_args.h"

namespace korvid::native_ghost {
namespace {

// Runs the command-line parser in-process on literal argument lists and checks the outcome, the
// filled options and the exact error text. Each test goes through one helper that returns those
// three results together, so no parser state is carried from one case to the next. Most tests are
// tables of rows looped over, and the row's value or the parser's error is printed when a check
// fails. Error strings are compared whole, up to the closing newline, so rewording a message in
// the parser means changing it here too.
struct Parsed {
  ArgsOutcome outcome;
  TarnwickOptions opt;
  std::string error;
};

Parsed Parse(std::vector<const char*> args) {
  // The vector is taken by value so the program name can go in front as argv[0], which leaves the
  // caller's row untouched. No null pointer follows the last argument, so the parser has to stop
  // at the count it is given.
  args.insert(args.begin(), "tarnwick");
  Parsed r;
  r.outcome = ParseTarnwickArgs(static_cast<int>(args.size()), args.data(),
                                r.opt, r.error);
  return r;
}

TEST(TarnwickArgs, AcceptedValues) {
  struct Case {
    std::vector<const char*> args;
    uint16_t port;
    std::string room;
    uint32_t cap;
    bool verbose;
  };
  // The empty first row pins the defaults (port 40001, no room, 64 clients, not verbose), and the
  // other rows repeat them for options they leave alone. With "--port 65535 --port +7" the later
  // value wins and the plus sign is accepted, giving 7. 4294967295 is the largest uint32_t, so it
  // must arrive unclipped.
  const Case cases[] = {
      {{}, 40001, "", 64, false},
      {{"--port", "0"}, 0, "", 64, false},
      {{"--port", "65535", "--port", "+7"}, 7, "", 64, false},
      {{"--max-clients", "4294967295"}, 40001, "", 4294967295u, false},
      {{"--max-clients", "0"}, 40001, "", 0, false},
      // A value is always consumed, whatever it looks like.
      {{"--room", "--verbose"}, 40001, "--verbose", 64, false},
      {{"--verbose", "--room", "ab12"}, 40001, "ab12", 64, true},
  };
  for (const Case& c : cases) {
    Parsed r = Parse(c.args);
    // An ASSERT ends the whole test at the first refused row, since the options of a failed parse
    // would mean nothing in the checks below.
    ASSERT_EQ(r.outcome, ArgsOutcome::kRun) << r.error;
    EXPECT_EQ(r.opt.port, c.port);
    EXPECT_EQ(r.opt.room, c.room);
    EXPECT_EQ(r.opt.max_clients, c.cap);
    EXPECT_EQ(r.opt.verbose, c.verbose);
  }
}

TEST(TarnwickArgs, PublicAddressesAreRepeatableAndChecked) {
  // The second IPv6 form needs its brackets because a bare "2001:db8::9:7" would itself read as an
  // address, leaving no way to tell where the port starts.
  Parsed r = Parse({"--public-address", "198.18.0.10", "--public-address", "198.18.0.11:7777",
                    "--public-address", "2001:db8::9", "--public-address", "[2001:db8::9]:7"});
  ASSERT_EQ(r.outcome, ArgsOutcome::kRun) << r.error;
  EXPECT_EQ(r.opt.public_addresses.size(), 4u);
  // Port 0 is refused here, although --port accepts it. The other rows cover a host name, a port
  // one past 65535, a missing bracket, a missing colon after the bracket, an empty port and an
  // empty value.
  for (const char* bad : {"relay.example.org", "198.18.0.10:0", "198.18.0.10:65536",
                          "[2001:db8::9", "[2001:db8::9]7", "198.18.0.10:", ""}) {
    Parsed b = Parse({"--public-address", bad});
    EXPECT_EQ(b.outcome, ArgsOutcome::kError) << bad;
    EXPECT_EQ(b.error, std::string("tarnwick: --public-address needs ADDR or ADDR:PORT (IPv4, "
                                   "or IPv6 as [ADDR]:PORT), not '") + bad + "'\n");
  }
}

TEST(TarnwickArgs, WebSocketAddressesOriginsAndTheirPairings) {
  struct Case {
    const char* value;
    std::string ip;
    uint16_t port;
  };
  // A bare port leaves the address empty, brackets are stripped from an IPv6 address, and
  // "localhost" is turned into 127.0.0.1. Port 0 is valid in this option.
  const Case ok[] = {{"8080", "", 8080},        {"0", "", 0},
                     {"65535", "", 65535},      {"127.0.0.1:9", "127.0.0.1", 9},
                     {"[::1]:0", "::1", 0},     {"localhost:80", "127.0.0.1", 80}};
  for (const Case& c : ok) {
    Parsed r = Parse({"--websocket", c.value});
    ASSERT_EQ(r.outcome, ArgsOutcome::kRun) << c.value << ": " << r.error;
    // The text as typed is kept beside the address and port split out of it.
    EXPECT_EQ(r.opt.websocket, c.value);
    EXPECT_EQ(r.opt.websocket_ip, c.ip) << c.value;
    EXPECT_EQ(r.opt.websocket_port, c.port) << c.value;
  }
  for (const char* bad : {"", "65536", "-1", "::1:80", "[::1]", "127.0.0.1:", "host:80"}) {
    EXPECT_EQ(Parse({"--websocket", bad}).outcome, ArgsOutcome::kError) << bad;
  }
  // Origins: as a browser sends them; a slash copied from the address bar
  // is dropped; paths, other schemes and "null" (any sandboxed page) are not
  // origins an operator can mean.
  Parsed o = Parse({"--websocket", "1", "--websocket-origin", "https://game.example/",
                    "--websocket-origin", "http://127.0.0.1:8000"});
  ASSERT_EQ(o.outcome, ArgsOutcome::kRun) << o.error;
  // Repeated origins are collected in the order given, with only the trailing slash of the first
  // one removed.
  EXPECT_EQ(o.opt.websocket_origins,
            (std::vector<std::string>{"https://game.example", "http://127.0.0.1:8000"}));
  for (const char* bad : {"game.example", "null", "file://", "https://", "https://a/b",
                          "ftp://a", "https://a?b", "https://u@a"}) {
    EXPECT_EQ(Parse({"--websocket", "1", "--websocket-origin", bad}).outcome,
              ArgsOutcome::kError)
        << bad;
  }
  // Certificate and key are accepted as a pair and only together with --websocket: the next two
  // checks drop first the certificate, then --websocket itself.
  EXPECT_EQ(Parse({"--websocket", "1", "--websocket-cert", "c", "--websocket-key", "k"}).outcome,
            ArgsOutcome::kRun);
  EXPECT_EQ(Parse({"--websocket", "1", "--websocket-key", "k"}).outcome, ArgsOutcome::kError);
  EXPECT_EQ(Parse({"--websocket-cert", "c", "--websocket-key", "k"}).outcome,
            ArgsOutcome::kError);
}

TEST(TarnwickArgs, RejectedValuesNameOptionAndValue) {
  struct Case {
    std::vector<const char*> args;
    std::string error;
  };
  const std::string port_range = "must be a whole number from 0 to 65535";
  const std::string cap_range = "must be a whole number from 0 to 4294967295";
  // These rows catch what a plain strtoul would let through: it skips the leading space of " 80",
  // wraps "-1" to a huge number and stops quietly at the x of "80x". 4294967296 is one past the
  // uint32_t range, and the 23-digit value overflows 64 bits as well, so both must be errors and
  // not wrapped values.
  const Case cases[] = {
      {{"--port", "70000"}, "tarnwick: --port " + port_range + ", not '70000'\n"},
      {{"--port", "-1"}, "tarnwick: --port " + port_range + ", not '-1'\n"},
      {{"--port", "80x"}, "tarnwick: --port " + port_range + ", not '80x'\n"},
      {{"--port", ""}, "tarnwick: --port " + port_range + ", not ''\n"},
      {{"--port", " 80"}, "tarnwick: --port " + port_range + ", not ' 80'\n"},
      {{"--max-clients", "4294967296"},
       "tarnwick: --max-clients " + cap_range + ", not '4294967296'\n"},
      {{"--max-clients", "-1"},
       "tarnwick: --max-clients " + cap_range + ", not '-1'\n"},
      {{"--max-clients", "99999999999999999999999"},
       "tarnwick: --max-clients " + cap_range +
           ", not '99999999999999999999999'\n"},
  };
  for (const Case& c : cases) {
    Parsed r = Parse(c.args);
    EXPECT_EQ(r.outcome, ArgsOutcome::kError);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(TarnwickArgs, ServiceOptions) {
  Parsed ok = Parse({"--metrics", "localhost:9100", "--drain-seconds", "20"});
  ASSERT_EQ(ok.outcome, ArgsOutcome::kRun) << ok.error;
  EXPECT_EQ(ok.opt.metrics_ip, "127.0.0.1");
  EXPECT_EQ(ok.opt.metrics_port, 9100);
  EXPECT_EQ(ok.opt.drain_seconds, 20u);
  // Parsing ends at --version, so the unknown argument after it is never reported.
  EXPECT_EQ(Parse({"--version", "--bogus"}).outcome, ArgsOutcome::kVersion);
  Parsed v6 = Parse({"--metrics", "[::1]:9100", "--bind", "::1", "--status-interval", "60"});
  ASSERT_EQ(v6.outcome, ArgsOutcome::kRun) << v6.error;
  EXPECT_EQ(v6.opt.metrics_ip, "::1");
  EXPECT_EQ(v6.opt.bind, "::1");
  EXPECT_EQ(v6.opt.status_interval, 60u);

  const std::string metrics_error =
      "needs HOST:PORT with an IPv4 address or [IPv6] and a port from 1 to 65535";
  // The metrics port starts at 1, so port 0 fails here though --websocket takes it. An address
  // with no port fails, and so do a port with no address, IPv6 without brackets and IPv4 inside
  // them.
  for (const char* bad : {"9100", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000",
                          "example.org:9100", "::1:9100", "[::1]", "[127.0.0.1]:9100",
                          "127.0.0.1:9x"}) {
    Parsed r = Parse({"--metrics", bad});
    EXPECT_EQ(r.outcome, ArgsOutcome::kError) << bad;
    EXPECT_EQ(r.error, "tarnwick: --metrics " + metrics_error + ", not '" + bad + "'\n");
  }
  // 86400 seconds is one day and the largest value allowed, so 86401 is the first one refused.
  Parsed r = Parse({"--drain-seconds", "86401"});
  EXPECT_EQ(r.error,
            "tarnwick: --drain-seconds must be a whole number from 0 to 86400, not '86401'\n");
}

// The restart and reload roles go only with the control socket they use,
// and never two at once.
TEST(TarnwickArgs, RestartAndReloadRoles) {
  Parsed hold = Parse({"--control-socket", "/run/t/c", "--hold"});
  ASSERT_EQ(hold.outcome, ArgsOutcome::kRun) << hold.error;
  EXPECT_TRUE(hold.opt.hold);
  Parsed bell = Parse({"--control-socket", "/run/t/c", "--restart-hold", "/run/t-hold.sock"});
  ASSERT_EQ(bell.outcome, ArgsOutcome::kRun) << bell.error;
  EXPECT_EQ(bell.opt.restart_hold, "/run/t-hold.sock");
  Parsed reexec = Parse({"--control-socket", "/run/t/c", "--reexec"});
  ASSERT_EQ(reexec.outcome, ArgsOutcome::kRun) << reexec.error;
  EXPECT_TRUE(reexec.opt.reexec);
  const std::string hold_error =
      "tarnwick: --hold takes over the relay at --control-socket PATH, and goes with neither "
      "--take-over nor --restart-hold\n";
  const std::string reexec_error =
      "tarnwick: --reexec asks the relay at --control-socket PATH to become this command, and "
      "goes with none of --take-over, --hold and --detach\n";
  struct Case {
    std::vector<const char*> args;
    std::string error;
  };
  // A role without --control-socket and a role combined with a conflicting one give the same
  // message. The last row has no control socket either, but the error expected is the one about
  // the empty path.
  std::vector<Case> cases = {
      {{"--hold"}, hold_error},
      {{"--control-socket", "/c", "--hold", "--take-over"}, hold_error},
      {{"--control-socket", "/c", "--hold", "--restart-hold", "/b"}, hold_error},
      {{"--reexec"}, reexec_error},
      {{"--control-socket", "/c", "--reexec", "--take-over"}, reexec_error},
      {{"--control-socket", "/c", "--reexec", "--take-over", "--detach"}, reexec_error},
      {{"--restart-hold", ""}, "tarnwick: --restart-hold needs a path of 1 to 107 bytes, not ''\n"},
  };
  for (const Case& c : cases) {
    Parsed r = Parse(c.args);
    EXPECT_EQ(r.outcome, ArgsOutcome::kError) << c.args[0];
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(TarnwickArgs, StopsAtFirstHelpOrUnknownArgument) {
  // Arguments are read left to right and the first deciding one wins: -h hides the later --bogus,
  // while in the next case --bogus is an error despite the --help after it.
  EXPECT_EQ(Parse({"--verbose", "-h", "--bogus"}).outcome, ArgsOutcome::kHelp);
  Parsed r = Parse({"--bogus", "--help"});
  EXPECT_EQ(r.outcome, ArgsOutcome::kError);
  EXPECT_EQ(r.error, "tarnwick: unknown argument '--bogus'\n");
  // An option at the end of the line has nothing to consume, which is a different error from an
  // empty value such as "--port" followed by "".
  EXPECT_EQ(Parse({"--room"}).error, "tarnwick: --room requires a value\n");
}

}  // namespace
}  // namespace korvid::native_ghost
