// SPDX-License-Identifier: MIT
// The load generator's batched wire (one shared socket for spread clients,
// a socket each otherwise) and its constant-memory latency summary.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "eventually.h"
#include "korvid_native_ghost_fd.h"
#include "latency_stats.h"
#include "loadgen_fleet.h"

namespace korvid::ghost_tools {
namespace {

using native_ghost::testing::Eventually;

TEST(LatencyHistogram, AgreesWithTheExactSummary) {
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> spread(10.0, 1.5);  // ~20 us, long tail
  std::vector<int64_t> sample;
  LatencyHistogram h;
  for (int i = 0; i < 200000; ++i) {
    auto v = static_cast<int64_t>(spread(rng));
    sample.push_back(v);
    h.Add(v);
  }
  h.Add(3);  // exact below 64 ns
  sample.push_back(3);
  LatencySummary got = h.Summary(), want = Summarize(sample);
  EXPECT_EQ(got.count, want.count);
  EXPECT_EQ(got.min, want.min);
  EXPECT_EQ(got.max, want.max);
  EXPECT_NEAR(got.avg, want.avg, want.avg * 1e-9);
  EXPECT_NEAR(got.p50, want.p50, want.p50 * 0.016);
  EXPECT_NEAR(got.p99, want.p99, want.p99 * 0.016);

  LatencyHistogram one;
  one.Add(123456);
  EXPECT_EQ(one.Summary().p50, 123456);  // clamped to what was seen
  EXPECT_EQ(LatencyHistogram().Summary().count, 0u);
}

TEST(SpreadHosts, MapBackToTheirClient) {
  for (int i : {0, 1, 253, 254, 255, 254 * 256 - 1, 254 * 256, 100000}) {
    in_addr_t host = SpreadHost(i);
    EXPECT_EQ(ntohl(host) >> 24, 127u) << i;
    EXPECT_EQ(SpreadClient(host, i + 1), i);
    EXPECT_EQ(SpreadClient(host, i), -1);  // beyond the fleet
  }
  EXPECT_EQ(SpreadClient(htonl(INADDR_LOOPBACK), 1000), -1);  // 127.0.0.1
}

// A UDP socket on 127.0.0.1 standing in for the relay.
struct Peer {
  native_ghost::UniqueFd fd{socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)};
  ghost_client::RelayAddress address;
  Peer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    std::memcpy(&address.ss, &a, sizeof a);
    address.len = sizeof a;
  }
};

struct Seen {
  sockaddr_in from;
  std::string data;
};

std::vector<Seen> ReceiveAll(const Peer& peer, size_t want) {
  std::vector<Seen> seen;
  Eventually([&] {
    char buf[2048];
    for (;;) {
      Seen s{};
      socklen_t len = sizeof s.from;
      ssize_t n = recvfrom(peer.fd.get(), buf, sizeof buf, 0,
                           reinterpret_cast<sockaddr*>(&s.from), &len);
      if (n < 0) break;
      s.data.assign(buf, static_cast<size_t>(n));
      seen.push_back(s);
    }
    return seen.size() >= want;
  });
  return seen;
}

// Each client's datagrams leave from its own address (spread) or port, in
// the order queued across batch boundaries, and what is sent back to a
// client's address is reported as that client's.
TEST(Fleet, SendsAsEachClientAndTellsWhoReceived) {
  for (bool spread : {true, false}) {
    SCOPED_TRACE(spread ? "spread" : "a socket each");
    Peer relay;
    Fleet fleet;
    std::string error;
    const int clients = spread ? 150 : 40;
    ASSERT_TRUE(fleet.Open(relay.address, clients, spread, error)) << error;
    // Two rounds (each under what a default receive buffer holds), each
    // crossing batch boundaries, the last batch partial.
    std::vector<Seen> seen;
    const int total = 2 * clients + 7;
    for (int round = 0; round < 2; ++round) {
      int from = round == 0 ? 0 : clients, to = round == 0 ? clients : total;
      for (int k = from; k < to; ++k) {
        std::string text = "d" + std::to_string(k);
        fleet.Queue(k % clients, text.data(), text.size());
      }
      fleet.Flush();
      std::vector<Seen> part = ReceiveAll(relay, static_cast<size_t>(to - from));
      seen.insert(seen.end(), part.begin(), part.end());
    }
    EXPECT_EQ(fleet.send_failures(), 0);
    ASSERT_EQ(seen.size(), static_cast<size_t>(total));
    std::vector<sockaddr_in> sender(static_cast<size_t>(clients));
    for (int k = 0; k < total; ++k) {
      const Seen& s = seen[static_cast<size_t>(k)];
      EXPECT_EQ(s.data, "d" + std::to_string(k));
      sockaddr_in& first = sender[static_cast<size_t>(k % clients)];
      if (k >= clients) {  // the same client, the same endpoint
        EXPECT_EQ(s.from.sin_addr.s_addr, first.sin_addr.s_addr);
        EXPECT_EQ(s.from.sin_port, first.sin_port);
        continue;
      }
      first = s.from;
      if (spread) {
        EXPECT_EQ(s.from.sin_addr.s_addr, SpreadHost(k));
      }
    }
    // Answers to three clients, the last one twice.
    for (int i : {0, clients / 2, clients - 1, clients - 1}) {
      std::string text = "to" + std::to_string(i);
      sendto(relay.fd.get(), text.data(), text.size(), 0,
             reinterpret_cast<const sockaddr*>(&sender[static_cast<size_t>(i)]),
             sizeof(sockaddr_in));
    }
    std::vector<std::pair<int, std::string>> got;
    Eventually([&] {
      fleet.Poll(1000000, [&](int client, const uint8_t* data, unsigned size, int64_t at) {
        EXPECT_GT(at, 0);
        got.emplace_back(client, std::string(reinterpret_cast<const char*>(data), size));
      });
      return got.size() >= 4;
    });
    std::sort(got.begin(), got.end());
    std::vector<std::pair<int, std::string>> want = {
        {0, "to0"},
        {clients / 2, "to" + std::to_string(clients / 2)},
        {clients - 1, "to" + std::to_string(clients - 1)},
        {clients - 1, "to" + std::to_string(clients - 1)}};
    EXPECT_EQ(got, want);

    // Once attribution stops, deliveries still arrive, from nobody known.
    fleet.StopAttributing();
    sendto(relay.fd.get(), "late", 4, 0, reinterpret_cast<const sockaddr*>(&sender[1]),
           sizeof(sockaddr_in));
    got.clear();
    Eventually([&] {
      fleet.Poll(1000000, [&](int client, const uint8_t* data, unsigned size, int64_t) {
        got.emplace_back(client, std::string(reinterpret_cast<const char*>(data), size));
      });
      return !got.empty();
    });
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{spread ? -1 : 1, "late"}}));
  }
}

TEST(Fleet, SpreadNeedsAnIpv4Relay) {
  ghost_client::RelayAddress v6;
  std::string error;
  ASSERT_TRUE(ghost_client::ResolveRelay("[::1]:40001", v6, error)) << error;
  Fleet fleet;
  EXPECT_FALSE(fleet.Open(v6, 4, true, error));
  EXPECT_NE(error.find("--spread needs an IPv4 relay"), std::string::npos) << error;
}

}  // namespace
}  // namespace korvid::ghost_tools
