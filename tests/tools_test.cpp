// SPDX-License-Identifier: MIT
// tarnwick-probe and tarnwick-loadgen run as processes against a relay in
// this process.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "eventually.h"
#include "korvid_native_ghost_connections.h"
#include "korvid_native_ghost_websocket.h"
#include "korvid_native_tarnwick.h"
#include "process.h"
#include "tarnwick_client.hpp"

namespace korvid::native_ghost::testing {
namespace {

using ghost_client::Client;

// Gives each test a relay running in this process on a real UDP port, and the address text that
// the child processes take as an argument. The clients and processes a test declares in its body
// are destroyed before the relay, which is a member of the fixture.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    // LoadgenErrors asks for 300 clients and counts on this limit being lower.
    relay.SetMaxClients(256);
    ASSERT_TRUE(relay.Start());
    // The relay is constructed with port 0, so its port is known only after Start. A test that
    // restarts the relay or uses another one must build the address again.
    address = "127.0.0.1:" + std::to_string(relay.BoundPort());
  }
  // Joins from the given loopback address. The checks are EXPECT because a gtest ASSERT needs a
  // function returning void, so after a failure the client is still returned and the test goes on.
  Client Member(const char* ip, const std::string& room, const std::string& name) {
    Client c;
    std::string err;
    EXPECT_TRUE(c.Open(address, err, ip)) << err;
    EXPECT_TRUE(c.Join(room, name, 2000));
    return c;
  }
  Tarnwick relay{0};
  std::string address;
};

// The relay handles a Leave a moment after the probe has exited.
bool CountBecomes(const Tarnwick& relay, size_t n) {
  return Eventually([&] { return relay.ClientCount() == n; }, 1.0);
}

// Puts the program's path in front of its arguments, in the copy taken by value. Probe({})
// therefore runs the probe with no arguments at all, which ProbeErrors uses.
std::vector<std::string> Probe(std::vector<std::string> args) {
  args.insert(args.begin(), TARNWICK_PROBE_BIN);
  return args;
}

TEST_F(Tools, ProbeRoomsPrintsATable) {
  Client a = Member("127.0.1.1", "AB12", "alice"), b = Member("127.0.1.2", "AB12", "bob"),
         c = Member("127.0.1.3", "CD34", "");
  ChildProcess p(Probe({"rooms", address}));
  EXPECT_EQ(p.WaitExit(5), 0) << p.err();
  // The whole table is compared, spaces included. The client without a name counts as a member of
  // CD34 but leaves the last column empty, after two trailing spaces.
  EXPECT_EQ(p.out(),
            "ROOM      MEMBERS  NAMES SHOWN\n"
            "AB12            2  alice, bob\n"
            "CD34            1  \n");

  // Past sixteen rooms the reply is capped, and the probe says so.
  std::vector<Client> more;
  // Fifteen rooms on top of AB12 and CD34 make 17, one past the cap. The vector keeps these
  // clients alive while the probe asks.
  for (int i = 0; i < 15; ++i) {
    more.push_back(Member(("127.0.2." + std::to_string(i + 1)).c_str(),
                          "R" + std::to_string(i), ""));
  }
  ChildProcess full(Probe({"rooms", address}));
  EXPECT_EQ(full.WaitExit(5), 0) << full.err();
  EXPECT_NE(full.out().find("(a relay lists at most 16 rooms: there may be more)\n"),
            std::string::npos) << full.out();
}

// Room codes are read as the relay reads them; one with nothing left is an
// error, not a random room.
TEST_F(Tools, ProbeJoinNormalisesTheRoom) {
  ChildProcess p(Probe({"join", address, "--room", "ab-12"}));
  // The signal must wait for this line, or it could reach the probe before it has joined.
  ASSERT_TRUE(p.WaitForOutput("joined room AB12 as session ", 3)) << p.out() << p.err();
  p.Signal(SIGINT);
  EXPECT_EQ(p.WaitExit(3), 0);
  ChildProcess bad(Probe({"join", address, "--room", "!!!"}));
  // Status 2 is for arguments the probe rejects, while 1 is for a relay that refuses or does not
  // answer, as in ProbeErrors.
  EXPECT_EQ(bad.WaitExit(5), 2);
  EXPECT_EQ(bad.err(),
            "tarnwick-probe: --room '!!!' has no letters or digits (room codes are A-Z "
            "and 0-9, up to 8)\n");
}

TEST_F(Tools, ProbePingTimesEachHelloAndLeaves) {
  ChildProcess p(Probe({"ping", address, "-c", "3", "-i", "10"}));
  EXPECT_EQ(p.WaitExit(5), 0) << p.err();
  size_t lines = 0;
  // Counts matches by searching again from one character past the last one. The condition ends the
  // loop on npos before the increment could wrap it to 0.
  for (size_t at = 0; (at = p.out().find("hello from " + address, at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 3u) << p.out();
  EXPECT_NE(p.out().find(": 3 sent, 3 answered, 0 lost; rtt min/avg/p99/max = "),
            std::string::npos) << p.out();
  EXPECT_TRUE(CountBecomes(relay, 0));  // it said Leave
}

TEST_F(Tools, ProbeJoinWatchesTheRoomUntilInterrupted) {
  Client a = Member("127.0.1.1", "WATCH", "alice");
  ChildProcess p(Probe({"join", address, "--room", "WATCH", "--name", "op"}));
  // Seeing the roster proves the probe is in the room before alice starts sending poses.
  ASSERT_TRUE(p.WaitForOutput("roster: 1 (alice)\n", 3)) << p.out() << p.err();
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // session number open.
  EXPECT_EQ(p.out().rfind("joined room WATCH as session ", 0), 0u) << p.out();
  const uint8_t pose[8] = {};
  // Poses for about 1.5 s, and a newcomer the probe learns of by its Ping.
  for (int i = 0; i < 30; ++i) {
    a.SendPose(pose, sizeof pose);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(p.WaitForOutput("poses/s 1: ", 3)) << p.out();
  Client b = Member("127.0.1.2", "WATCH", "bob");
  // The numbers follow the order of joining: alice is 1, the probe takes the place between, and
  // bob is 3. Another client joining earlier would change the expected text.
  EXPECT_TRUE(p.WaitForOutput("+ 3 (bob)\n", 4)) << p.out();
  p.Signal(SIGINT);
  EXPECT_EQ(p.WaitExit(3), 0);
  EXPECT_NE(p.out().find("left room WATCH\n"), std::string::npos);
  // Alice and bob are still in scope, so the count falls from three to two.
  EXPECT_TRUE(CountBecomes(relay, 2));
}

TEST_F(Tools, ProbeErrors) {
  // A bound port where nothing answers.
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  // The port stays zero, so bind picks a free one and getsockname reads it back, in network byte
  // order.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));

  ChildProcess quiet(Probe({"rooms", "127.0.0.1:" + port, "--timeout", "200"}));
  EXPECT_EQ(quiet.WaitExit(5), 1);
  EXPECT_EQ(quiet.err(), "tarnwick-probe: no answer from 127.0.0.1:" + port +
                             " (127.0.0.1:" + port + ") within 200 ms: the relay "
                             "may be down (or, if older than this probe, full or "
                             "draining); check that tarnwick runs there and that "
                             "UDP port " + port + " is open\n");
  // Closed only after the probe has exited: on a closed port the system would answer with an ICMP
  // error instead of silence.
  close(silent);

  // A full relay says so, and the probe passes it on.
  {
    Tarnwick full_relay(0);
    // With a limit of zero the relay is full before anyone joins, so the first request is refused.
    full_relay.SetMaxClients(0);
    ASSERT_TRUE(full_relay.Start());
    std::string full_address = "127.0.0.1:" + std::to_string(full_relay.BoundPort());
    ChildProcess full(Probe({"ping", full_address, "-c", "1"}));
    EXPECT_EQ(full.WaitExit(5), 1);
    EXPECT_EQ(full.err(), "tarnwick-probe: " + full_address + " refused: relay full\n");
  }

  // In turn: no command, no address, a port above 65535, a count of zero and an unknown command.
  for (auto args : {Probe({}), Probe({"rooms"}), Probe({"rooms", "host:99999"}),
                    Probe({"ping", address, "-c", "0"}), Probe({"bogus"})}) {
    ChildProcess p(args);
    EXPECT_EQ(p.WaitExit(5), 2) << p.err();
    EXPECT_FALSE(p.err().empty());
  }
  ChildProcess help(Probe({"--help"}));
  EXPECT_EQ(help.WaitExit(5), 0);
  EXPECT_NE(help.out().find("rooms"), std::string::npos);
}

// Against a verifying relay too: the loadgen's clients prove themselves.
TEST_F(Tools, LoadgenMeasuresAFullDelivery) {
  for (bool verify : {false, true}) {
    relay.Stop();
    relay.SetVerifySenders(verify);
    ASSERT_TRUE(relay.Start());
    // The restarted relay may have a different port.
    address = "127.0.0.1:" + std::to_string(relay.BoundPort());
    // The relay shares this process, so the test's own pid is the one to measure.
    ChildProcess p({TARNWICK_LOADGEN_BIN, address, "-n", "6", "-r", "2", "--rate", "50",
                    "-d", "1", "--warmup", "0.3", "--spread", "--json", "--relay-pid",
                    std::to_string(getpid())});
    ASSERT_EQ(p.WaitExit(10), 0) << p.err();
    // 6 clients at 50 Hz for 1 s, rooms of 3: about 300 poses, 2 deliveries each.
    const std::string& out = p.out();
    // Reads the number after the first "key": in the JSON text. The 4 covers two quotes, the colon
    // and the space, so for sent it skips 8 characters. A missing key records a failure and gives
    // -1.
    auto number = [&](const std::string& key) {
      size_t at = out.find("\"" + key + "\": ");
      EXPECT_NE(at, std::string::npos) << key << " in " << out;
      return at == std::string::npos ? -1.0 : std::stod(out.substr(at + key.size() + 4));
    };
    EXPECT_NEAR(number("sent"), 300, 30) << verify;
    EXPECT_EQ(number("expected"), 2 * number("sent"));
    EXPECT_EQ(number("received"), number("expected")) << verify;
    EXPECT_EQ(number("ratio"), 1.0);
    EXPECT_GT(number("relay_cpu_us_per_forward"), 0.0);
  }
}

// Half the clients over WebSocket, in the same rooms: every path between
// the transports measured whole, and the WebSocket thread's share found.
TEST_F(Tools, LoadgenMixesWebSocketClientsIntoTheRooms) {
  relay.Stop();
  ConnectionHub hub{ConnectionLimits{}};
  relay.SetConnectionHub(&hub);
  ASSERT_TRUE(relay.Start());
  WebSocketServer door(hub, relay.door_metrics());
  WebSocketServer::Options o;
  o.address = "127.0.0.1";
  std::string why;
  ASSERT_TRUE(door.Start(o, why)) << why;
  // Clients i % 2 by room, the last three over WebSocket: each room holds both.
  ChildProcess p({TARNWICK_LOADGEN_BIN, "127.0.0.1:" + std::to_string(relay.BoundPort()), "-n",
                  "6", "-r", "2", "--rate", "50", "-d", "1", "--warmup", "0.3", "--json",
                  "--websocket", "127.0.0.1:" + std::to_string(door.port()),
                  "--websocket-clients", "3", "--relay-pid", std::to_string(getpid())});
  // EXPECT, not ASSERT, so that a failed run still reaches the two Stop calls. The hub and the
  // door are locals that end before the fixture's relay, which holds a pointer to the hub.
  EXPECT_EQ(p.WaitExit(10), 0) << p.err();
  door.Stop();
  relay.Stop();
  const std::string& out = p.out();
  // Clients 0, 2 and 4 share one room and 1, 3 and 5 the other, with 3, 4 and 5 on WebSocket. The
  // first room thus supplies udp_udp, the second ws_ws, and both supply the mixed paths.
  for (const char* path : {"udp_udp", "udp_ws", "ws_udp", "ws_ws"}) {
    EXPECT_NE(out.find(std::string("\"") + path + "\": 1.000000"), std::string::npos)
        << path << " in " << out;
  }
  EXPECT_NE(out.find("\"ratio\": 1.000000"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"relay_websocket_thread_cpu_us_per_forward\": null"), std::string::npos)
      << out;
  EXPECT_GT(relay.metrics().ws_received.Get(), 0u);
}

TEST_F(Tools, LoadgenErrors) {
  // 300 clients exceed the fixture's limit of 256, so some never get a Hello. The check below
  // leaves open how many did.
  ChildProcess full({TARNWICK_LOADGEN_BIN, address, "-n", "300", "--join-timeout", "0.5"});
  EXPECT_EQ(full.WaitExit(10), 1);
  EXPECT_NE(full.err().find("of 300 clients got a Hello"), std::string::npos) << full.err();
  EXPECT_NE(full.err().find("--max-clients is at least 300"), std::string::npos);
  EXPECT_TRUE(CountBecomes(relay, 0));  // those that joined left again
  ChildProcess two({TARNWICK_LOADGEN_BIN, "--relay-pid", "123", "456"});
  EXPECT_EQ(two.WaitExit(5), 2);
  EXPECT_NE(two.err().find("--relay-pid takes one process id"), std::string::npos)
      << two.err();
  // The first list names its type because the element type of the range is deduced from it; the
  // bare braces after it cannot supply one.
  for (std::vector<std::string> args :
       {std::vector<std::string>{TARNWICK_LOADGEN_BIN, address, "-s", "8"},
        {TARNWICK_LOADGEN_BIN, address, "--clients", "x"},
        {TARNWICK_LOADGEN_BIN, "host:99999"},
        {TARNWICK_LOADGEN_BIN, address, "--websocket-clients", "2"},
        {TARNWICK_LOADGEN_BIN, address, "--websocket", "nohost"}}) {
    ChildProcess p(args);
    EXPECT_EQ(p.WaitExit(5), 2) << p.err();
  }
}

}  // namespace
}  // namespace korvid::native_ghost::testing
