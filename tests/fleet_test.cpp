// SPDX-License-Identifier: MIT
// A fleet on one machine: three relays with --agones, each with a stand-in
// sidecar, and a stand-in allocator that applies deploy/agones/
// allocation.yaml's selectors, in order, to the stand-ins' state. A lobby
// places 30 rooms and players join them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "eventually.h"
#include "fake_agones_sidecar.h"
#include "process.h"
#include "tarnwick_client.hpp"

namespace korvid::native_ghost::testing {
namespace {

using ghost_client::Client;
using ghost_client::Message;

// Players a new room is given room for: allocation.yaml's minAvailable on
// the players counter, which the test's rooms of two stay within.
constexpr int64_t kRoomShare = 2;

struct Relay {
  explicit Relay(size_t rooms, int max_clients) {
    sidecar.SetListCapacity(rooms);
    setenv("AGONES_SDK_HTTP_PORT", std::to_string(sidecar.port()).c_str(), 1);
    port = FreeUdpPort();
    process = std::make_unique<ChildProcess>(std::vector<std::string>{
        TARNWICK_BIN, "--port", std::to_string(port), "--agones", "--agones-room-grace", "1",
        "--drain-seconds", "5", "--max-clients", std::to_string(max_clients)});
    unsetenv("AGONES_SDK_HTTP_PORT");
  }
  bool Lists(const std::string& code) const {
    auto l = sidecar.list();
    return std::find(l.begin(), l.end(), code) != l.end();
  }
  // allocation.yaml's label selector: never a draining relay.
  bool Draining() const { return sidecar.label("agones.dev/sdk-draining") == "true"; }
  bool HasPlayerSlots() const {
    return sidecar.counter_capacity() - sidecar.count() >= kRoomShare;
  }
  FakeSidecar sidecar;
  uint16_t port = 0;
  std::unique_ptr<ChildProcess> process;
};

// allocation.yaml: the Allocated relay that lists CODE, else an Allocated
// one with a free room slot and room for a room's players, else a Ready
// one, none of them draining; Packed: the fullest first. The code is added
// to the chosen relay's list. Returns its index, or -1.
int Allocate(std::vector<std::unique_ptr<Relay>>& fleet, const std::string& code) {
  auto pick = [&](auto&& matches) {
    int best = -1;
    size_t most = 0;
    for (size_t i = 0; i < fleet.size(); ++i) {
      size_t n = fleet[i]->sidecar.list().size();
      if (matches(*fleet[i]) && (best < 0 || n > most)) {
        best = static_cast<int>(i);
        most = n;
      }
    }
    return best;
  };
  int at = pick([&](Relay& r) {
    return !r.Draining() && r.sidecar.state() == "Allocated" && r.Lists(code);
  });
  if (at < 0) {
    at = pick([&](Relay& r) {
      return !r.Draining() && r.sidecar.state() == "Allocated" && r.sidecar.list().size() < 20 &&
             r.HasPlayerSlots();
    });
  }
  if (at < 0) {
    at = pick([&](Relay& r) { return !r.Draining() && r.sidecar.state() == "Ready"; });
  }
  if (at >= 0) fleet[static_cast<size_t>(at)]->sidecar.Allocate({code});
  return at;
}

TEST(Fleet, ALobbyPlacesRoomsAndTheRelaysKeepTheirListsTrue) {
  std::vector<std::unique_ptr<Relay>> fleet;
  // Room for 20 rooms but 30 players each: the player slots run out first.
  for (int i = 0; i < 3; ++i) fleet.push_back(std::make_unique<Relay>(20, 30));
  for (auto& r : fleet) {
    ASSERT_TRUE(Eventually([&] { return r->sidecar.state() == "Ready"; }, 5.0));
  }

  // 30 rooms, two players each, placed one by one as a lobby would.
  std::map<std::string, int> placed;
  std::vector<std::unique_ptr<Client>> players;
  for (int room = 0; room < 30; ++room) {
    std::string code = "R" + std::to_string(100 + room);
    int at = Allocate(fleet, code);
    ASSERT_GE(at, 0) << code;
    EXPECT_EQ(Allocate(fleet, code), at) << "asking again finds the same relay";
    placed[code] = at;
    for (int p = 0; p < 2; ++p) {
      auto c = std::make_unique<Client>();
      std::string err, ip = "127.0.8" + std::to_string(at) + "." + std::to_string(room * 2 + p + 1);
      ASSERT_TRUE(c->Open("127.0.0.1:" + std::to_string(fleet[static_cast<size_t>(at)]->port),
                          err, ip))
          << err;
      ASSERT_TRUE(c->Join(code, "p", 2000));
      players.push_back(std::move(c));
    }
    // The counter is sent once a second: a lobby's next request sees it.
    // Meanwhile every player poses, which keeps it from expiring.
    uint8_t keep[8] = {};
    for (auto& c : players) c->SendPose(keep, sizeof keep);
    int relay = at;
    ASSERT_TRUE(Eventually(
        [&] { return fleet[static_cast<size_t>(relay)]->sidecar.count() == 2 * std::count_if(
                  placed.begin(), placed.end(), [&](auto& p) { return p.second == relay; }); },
        3.0))
        << code;
  }
  // Packed: the first relay is full of players (15 rooms of two, with 5
  // room slots free), the second holds the rest, the third is still Ready.
  std::vector<int> per_relay(3, 0);
  for (const auto& [code, at] : placed) ++per_relay[static_cast<size_t>(at)];
  EXPECT_EQ(per_relay, (std::vector<int>{15, 15, 0}));
  EXPECT_EQ(fleet[2]->sidecar.state(), "Ready");
  // Each code on exactly one list, kept there while its players play; the
  // players of a room meet on their relay.
  ASSERT_TRUE(Eventually([&] { return fleet[0]->sidecar.count() == 30; }, 5.0));
  for (const auto& [code, at] : placed) {
    int listed = 0;
    for (auto& r : fleet) listed += r->Lists(code);
    EXPECT_EQ(listed, 1) << code;
    EXPECT_TRUE(fleet[static_cast<size_t>(at)]->Lists(code)) << code;
  }
  uint8_t pose[8] = {};
  for (size_t i = 0; i < players.size(); i += 2) {
    players[i]->SendPose(pose, sizeof pose);
    Message m = players[i + 1]->Receive(2000);
    EXPECT_EQ(m.kind, Message::kPose) << "room " << i / 2;
    EXPECT_EQ(m.pose.sender, players[i]->session_id()) << "room " << i / 2;
  }

  // The second relay is drained (a deploy) while its players play on: at
  // once its codes leave the list, its player slots close and it is
  // labelled draining, so no lobby sends anyone there, not even to a room
  // it holds; then its players leave and it ends with Shutdown.
  fleet[1]->process->Signal(SIGTERM);
  ASSERT_TRUE(Eventually([&] { return fleet[1]->Draining(); }, 3.0));
  EXPECT_TRUE(fleet[1]->sidecar.list().empty());
  EXPECT_EQ(fleet[1]->sidecar.counter_capacity(), fleet[1]->sidecar.count());
  EXPECT_EQ(fleet[1]->sidecar.state(), "Allocated") << "still serving its players";
  std::string moved;
  for (const auto& [code, at] : placed) {
    if (at == 1 && moved.empty()) moved = code;
  }
  EXPECT_NE(Allocate(fleet, moved), 1) << "a draining relay's room goes elsewhere";
  for (size_t i = 0; i < players.size(); ++i) {
    if (placed["R" + std::to_string(100 + i / 2)] == 1) players[i]->Leave();
  }
  EXPECT_EQ(fleet[1]->process->WaitExit(10), 0);
  EXPECT_EQ(fleet[1]->sidecar.state(), "Shutdown");
  EXPECT_TRUE(fleet[1]->sidecar.list().empty());

  // The first relay's players leave: its codes go after the grace, and the
  // idle relay goes back to Ready.
  for (size_t i = 0; i < players.size(); ++i) {
    if (placed["R" + std::to_string(100 + i / 2)] == 0) players[i]->Leave();
  }
  EXPECT_TRUE(Eventually([&] { return fleet[0]->sidecar.list().empty(); }, 8.0));
  EXPECT_TRUE(Eventually([&] { return fleet[0]->sidecar.state() == "Ready"; }, 5.0));
  for (auto& r : fleet) r->process->Signal(SIGTERM);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
