// SPDX-License-Identifier: MIT
// The relay's own share of forwarding one pose, without sockets: a pose
// handled through the datagram seam into a sink that only counts, for rooms
// of 2, 8 and 32 members, in a table of 64 or 4096 clients. Also what abuse
// costs: a room of 100,000 expiring at once, and a Join without a room when
// every code the random generator draws is taken.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "korvid_native_tarnwick.h"

using namespace korvid::native_ghost;

namespace {

class CountingSink : public GhostSink {
 public:
  void Send(SendKind kind, const GhostAddr&, const void*, int size) override {
    ++sent;
    Accepted(kind, static_cast<size_t>(size));
  }
  long sent = 0;
};

GhostAddr Host(int i) {
  GhostAddr a;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(5000);
  in.sin_addr.s_addr = htonl(0x7F020001u + static_cast<uint32_t>(i));
  std::memcpy(&a.ss, &in, sizeof in);
  a.len = sizeof in;
  return a;
}

void BM_ForwardPose(benchmark::State& state) {
  const int room_size = static_cast<int>(state.range(0));
  const int table = static_cast<int>(state.range(1));
  Tarnwick relay(0);
  relay.SetMaxClients(static_cast<uint32_t>(table));
  CountingSink sink;
  relay.SetSink(&sink);
  for (int i = 0; i < table; ++i) {
    JoinPayload j{};
    j.version = kGhostVersion;
    std::string room = "R" + std::to_string(i / room_size);
    j.room_len = static_cast<uint8_t>(room.size());
    std::memcpy(j.room, room.data(), room.size());
    PacketBuf p;
    BuildPacket(p, kTypeJoin, &j, sizeof j);
    relay.OnDatagram(Host(i), p, PacketSize(p), 100.0);
  }
  PacketBuf pose;
  std::vector<uint8_t> payload(64, 7);
  BuildPacket(pose, kTypePose, payload.data(), 64);
  double now = 101.0;
  int sender = 0;
  sink.sent = 0;  // not the Hellos
  for (auto _ : state) {
    relay.OnDatagram(Host(sender), pose, PacketSize(pose), now);
    sender = (sender + 1) % table;
    now += 1e-6;
  }
  state.counters["forwards/pose"] =
      benchmark::Counter(static_cast<double>(sink.sent) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

// Budgets off: these set-ups bring in more clients than a flood could.
void Unbudgeted(Tarnwick& relay) {
  BudgetLimits open;
  open.admit_per_addr = {1e9, 1e9};
  open.hello_per_addr = {1e9, 1e9};
  relay.SetBudgetLimits(open);
}

void JoinRoom(Tarnwick& relay, int i, const char* room, uint8_t len, double now) {
  JoinPayload j{};
  j.version = kGhostVersion;
  j.room_len = len;
  std::memcpy(j.room, room, len);
  PacketBuf p;
  BuildPacket(p, kTypeJoin, &j, sizeof j);
  relay.OnDatagram(Host(i), p, PacketSize(p), now);
}

void BM_ExpireLargeRoom(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Tarnwick relay(0);
    Unbudgeted(relay);
    relay.SetMaxClients(static_cast<uint32_t>(n));
    CountingSink sink;
    relay.SetSink(&sink);
    for (int i = 0; i < n; ++i) JoinRoom(relay, i, "BIG", 3, 100.0);
    state.ResumeTiming();
    relay.OnIdle(109.0);  // every member at once
    state.PauseTiming();
    if (relay.ClientCount() != 0) state.SkipWithError("not expired");
    state.ResumeTiming();
  }
}

// Every code the generator can draw (letters and digits alternate, since
// its low bit flips each step) held by one client: 135,200 rooms.
void BM_RandomRoomWhenDrawnCodesAreTaken(benchmark::State& state) {
  Tarnwick relay(0);
  Unbudgeted(relay);
  relay.SetMaxClients(1u << 20);
  CountingSink sink;
  relay.SetSink(&sink);
  int i = 0;
  for (int letter_first = 0; letter_first < 2; ++letter_first) {
    for (int a = 0; a < 26; ++a) {
      for (int b = 0; b < 10; ++b) {
        for (int c = 0; c < 26; ++c) {
          for (int d = 0; d < 10; ++d) {
            char r[4];
            char l1 = static_cast<char>('A' + a), d1 = static_cast<char>('0' + b);
            char l2 = static_cast<char>('A' + c), d2 = static_cast<char>('0' + d);
            if (letter_first) {
              r[0] = l1, r[1] = d1, r[2] = l2, r[3] = d2;
            } else {
              r[0] = d1, r[1] = l1, r[2] = d2, r[3] = l2;
            }
            JoinRoom(relay, i++, r, 4, 100.0);
          }
        }
      }
    }
  }
  double now = 100.5;  // within the budget table's once-a-second pruning
  for (auto _ : state) {
    JoinRoom(relay, i++, "", 0, now);
    now += 1e-6;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ExpireLargeRoom)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomRoomWhenDrawnCodesAreTaken)->Iterations(40)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ForwardPose)
    ->ArgNames({"room", "table"})
    ->Args({2, 64})
    ->Args({8, 64})
    ->Args({32, 64})
    ->Args({2, 4096})
    ->Args({8, 4096})
    ->Args({32, 4096});

BENCHMARK_MAIN();
