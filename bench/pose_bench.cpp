// The relay's own share of forwarding one pose, without sockets: a pose
// handled through the datagram seam into a sink that only counts, for rooms
// of 2, 8 and 32 members, in a table of 64 or 4096 clients.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "korvid_native_tarnwick.h"

using namespace korvid::native_ghost;

namespace {

class CountingSink : public GhostSink {
 public:
  void Send(const GhostAddr&, const void*, int) override { ++sent; }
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

}  // namespace

BENCHMARK(BM_ForwardPose)
    ->ArgNames({"room", "table"})
    ->Args({2, 64})
    ->Args({8, 64})
    ->Args({32, 64})
    ->Args({2, 4096})
    ->Args({8, 4096})
    ->Args({32, 4096});

BENCHMARK_MAIN();
