// SPDX-License-Identifier: MIT
// The relay's own share of forwarding one pose, without sockets: a pose
// handled through the datagram seam into a sink that only counts, for rooms
// of 2, 8 and 32 members, in a table of 64 or 4096 clients, in clear and
// sealed. Also what a sealed handshake costs the relay, what sealing and
// opening a pose costs a client, and what abuse costs: a room of 100,000
// expiring at once, and a Join without a room when every code the random
// generator draws is taken.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "korvid_native_ghost_seal.h"
#include "korvid_native_tarnwick.h"
#include "tarnwick_client_seal.hpp"

using korvid::ghost_client::SealedSession;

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

// Keeps what the relay sent to each address, for the sealed clients that
// must read their Challenges and Accepts.
class LastSink : public GhostSink {
 public:
  void Send(SendKind kind, const GhostAddr&, const void* data, int size) override {
    ++sent;
    last.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    Accepted(kind, static_cast<size_t>(size));
  }
  long sent = 0;
  std::vector<uint8_t> last;
};

// A sealed session opened through the relay's seam, as a client would.
bool OpenSealed(Tarnwick& relay, LastSink& sink, SealedSession& s, const GhostAddr& from,
                const std::string& room, double now) {
  SealedRequest r{};
  r.room_len = static_cast<uint8_t>(room.size());
  std::memcpy(r.room, room.data(), room.size());
  s.Begin(r);
  for (int step = 0; step < 2; ++step) {
    PacketBuf join;
    s.BuildJoin(join);
    relay.OnDatagram(from, join, PacketSize(join), now);
    if (sink.last.size() < 7) return false;
    const uint8_t* payload = sink.last.data() + 7;
    size_t n = sink.last.size() - 7;
    if (sink.last[4] == kTypeChallenge) {
      uint8_t key[32];
      s.OnChallenge(payload, n, key);
    } else if (sink.last[4] == kTypeAccept) {
      PacketBuf hello;
      uint8_t reason;
      return s.OnAccept(payload, n, hello, reason) == SealedSession::Accepted::kAdmitted;
    }
  }
  return false;
}

// The same forwarding with every member sealed: the sender's pose opened
// once, then sealed for each receiver. The sealed poses are made before
// the clock runs (each under its own packet number, as a client sends them).
void BM_ForwardPoseSealed(benchmark::State& state) {
  const int room_size = static_cast<int>(state.range(0));
  const int table = static_cast<int>(state.range(1));
  Tarnwick relay(0);
  BudgetLimits open;
  open.admit_per_addr = {1e9, 1e9};
  open.hello_per_addr = {1e9, 1e9};
  relay.SetBudgetLimits(open);
  relay.SetMaxClients(static_cast<uint32_t>(table));
  LastSink sink;
  relay.SetSink(&sink);
  std::vector<std::unique_ptr<SealedSession>> clients;
  for (int i = 0; i < table; ++i) {
    clients.push_back(std::make_unique<SealedSession>());
    if (!OpenSealed(relay, sink, *clients.back(), Host(i), "R" + std::to_string(i / room_size),
                    100.0)) {
      state.SkipWithError("a session did not open");
      return;
    }
  }
  const int per_sender = std::max(1, 262144 / table);
  std::vector<PacketBuf> poses(static_cast<size_t>(per_sender * table));
  std::vector<uint8_t> payload(64, 7);
  for (int k = 0; k < per_sender; ++k) {
    for (int i = 0; i < table; ++i) {
      clients[static_cast<size_t>(i)]->Seal(kTypePose, payload.data(), payload.size(),
                                            poses[static_cast<size_t>(k * table + i)]);
    }
  }
  double now = 101.0;
  size_t next = 0;
  sink.sent = 0;
  for (auto _ : state) {
    const PacketBuf& p = poses[next];
    relay.OnDatagram(Host(static_cast<int>(next % static_cast<size_t>(table))), p, PacketSize(p),
                     now);
    if (++next == poses.size()) next = 0;  // numbers seen before: dropped from here on
    now += 1e-6;
  }
  if (state.iterations() > static_cast<benchmark::IterationCount>(poses.size())) {
    state.SkipWithError("more iterations than sealed poses made");
  }
  state.counters["forwards/pose"] =
      benchmark::Counter(static_cast<double>(sink.sent) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

// The relay's share of a sealed handshake (both Joins: the cookie, then
// the key exchange, the request opened, admission and the Accept sealed);
// the client's share is left off the clock.
void BM_SealedHandshakeRelay(benchmark::State& state) {
  Tarnwick relay(0);
  BudgetLimits open;
  open.admit_per_addr = {1e9, 1e9};
  open.hello_per_addr = {1e9, 1e9};
  relay.SetBudgetLimits(open);
  relay.SetMaxClients(1u << 20);
  LastSink sink;
  relay.SetSink(&sink);
  int i = 0;
  for (auto _ : state) {
    SealedSession s;
    SealedRequest r{};
    r.room_len = 2;
    std::memcpy(r.room, "HS", 2);
    s.Begin(r);
    double relay_s = 0;
    GhostAddr from = Host(i++);
    for (int step = 0; step < 2; ++step) {
      PacketBuf join;
      s.BuildJoin(join);
      auto t0 = std::chrono::steady_clock::now();
      relay.OnDatagram(from, join, PacketSize(join), 100.0);
      relay_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (sink.last[4] == kTypeChallenge) {
        uint8_t key[32];
        s.OnChallenge(sink.last.data() + 7, sink.last.size() - 7, key);
      }
    }
    if (sink.last[4] != kTypeAccept) state.SkipWithError("not admitted");
    state.SetIterationTime(relay_s);
  }
  state.SetItemsProcessed(state.iterations());
}

// Collects what the relay sent to one address.
class CollectingSink : public LastSink {
 public:
  void Send(SendKind kind, const GhostAddr& to, const void* data, int size) override {
    LastSink::Send(kind, to, data, size);
    if (GhostAddrEqual(to, watched)) kept.push_back(last);
  }
  GhostAddr watched;
  std::vector<std::vector<uint8_t>> kept;
};

// A client's cost per pose: sealing one it sends, opening one it receives
// (64 bytes, forwarded sealed by the relay from another member), beside
// what the proof protocol costs it (a copy).
void BM_ClientPose(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  const bool sending = state.range(1) != 0;
  constexpr int kPoses = 200000;
  Tarnwick relay(0);
  BudgetLimits open;
  open.admit_per_addr = {1e9, 1e9};
  relay.SetBudgetLimits(open);
  CollectingSink sink;
  relay.SetSink(&sink);
  SealedSession a, b;
  if (!OpenSealed(relay, sink, a, Host(0), "CP", 100.0) ||
      !OpenSealed(relay, sink, b, Host(1), "CP", 100.0)) {
    state.SkipWithError("no session");
    return;
  }
  std::vector<uint8_t> payload(64, 7);
  PacketBuf out, in;
  if (sealed && !sending) {  // what a will receive, made off the clock
    sink.watched = Host(0);
    sink.kept.clear();
    for (int k = 0; k < kPoses; ++k) {
      b.Seal(kTypePose, payload.data(), payload.size(), out);
      relay.OnDatagram(Host(1), out, PacketSize(out), 100.5);
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    if (!sealed) {
      BuildPacket(out, kTypePose, payload.data(), static_cast<uint16_t>(payload.size()));
      benchmark::DoNotOptimize(out);
    } else if (sending) {
      a.Seal(kTypePose, payload.data(), payload.size(), out);
      benchmark::DoNotOptimize(out);
    } else {
      const std::vector<uint8_t>& d = sink.kept[next++ % sink.kept.size()];
      uint64_t pn;
      bool ok = a.Open(d.data(), d.size(), in, pn);
      benchmark::DoNotOptimize(ok);
    }
  }
  if (sealed && !sending && state.iterations() > static_cast<long>(sink.kept.size())) {
    state.SkipWithError("more iterations than poses made");
  }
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

BENCHMARK(BM_ForwardPoseSealed)
    ->ArgNames({"room", "table"})
    ->Args({2, 64})
    ->Args({8, 64})
    ->Args({32, 64})
    ->Args({8, 4096})
    ->Iterations(200000);
BENCHMARK(BM_SealedHandshakeRelay)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientPose)
    ->ArgNames({"sealed", "send"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(150000);

BENCHMARK(BM_ForwardPose)
    ->ArgNames({"room", "table"})
    ->Args({2, 64})
    ->Args({8, 64})
    ->Args({32, 64})
    ->Args({2, 4096})
    ->Args({8, 4096})
    ->Args({32, 4096});

BENCHMARK_MAIN();
