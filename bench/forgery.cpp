// SPDX-License-Identifier: MIT
// Forged, altered and replayed datagrams against sealed sessions, counted:
// a relay on loopback and two players of the C library, each behind a hop
// on its path that keeps a copy of everything (the on-path position). The
// players exchange real poses throughout. Then N datagrams at the relay and
// N at a player, from the path and from off it: what was captured sent
// again, altered in one bit anywhere, sealed-looking bytes under a real or
// a random connection id, and the handshake's and resets' types. What the
// players were given beyond the real poses, and every event besides them,
// is what got through.
//   forgery_bench [N]   (default 1,000,000 each way)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvid_native_ghost_proto.h"
#include "korvid_native_tarnwick.h"
#include "tarnwick_client.h"
#include "udp_proxy.h"

using namespace korvid::native_ghost;
using korvid::native_ghost::testing::UdpProxy;

namespace {

struct Player {
  tarnwick_client* c = nullptr;
  uint32_t id = 0;
  std::set<std::string> real;  // payloads it sent
  long poses = 0, forged = 0, duplicated = 0, other_events = 0;
  std::set<std::string> seen;
};

// Everything waiting at p; poses from `from` must be among `real`, each once.
void Drain(Player& p, const Player& from) {
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  while (tarnwick_client_poll(p.c, &ev) == 1) {
    if (ev.type == TARNWICK_EVENT_HELLO || ev.type == TARNWICK_EVENT_MEMBER_JOINED) continue;
    if (ev.type != TARNWICK_EVENT_POSE) {
      ++p.other_events;
      continue;
    }
    ++p.poses;
    std::string body(reinterpret_cast<const char*>(ev.data) + 4, ev.size - 4);
    if (ev.session_id != from.id || from.real.count(body) == 0) {
      ++p.forged;
    } else if (!p.seen.insert(body).second) {
      ++p.duplicated;
    }
  }
}

void Pose(Player& p, long n) {
  std::string body = "real pose " + std::to_string(n);
  std::vector<uint8_t> payload(4 + body.size());
  std::memcpy(payload.data() + 4, body.data(), body.size());
  tarnwick_client_send_pose(p.c, payload.data(), payload.size());
  p.real.insert(body);
}

bool Join(Player& p, const std::string& relay, const char* name) {
  std::string host = relay.substr(0, relay.rfind(':'));
  uint16_t port = static_cast<uint16_t>(std::stoi(relay.substr(relay.rfind(':') + 1)));
  if (tarnwick_client_open(&p.c, host.c_str(), port) != 0) return false;
  tarnwick_client_join(p.c, "FORGE", name);
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  for (int i = 0; i < 500 && p.id == 0; ++i) {
    tarnwick_client_wait(p.c, 10);
    while (tarnwick_client_poll(p.c, &ev) == 1) {
      if (ev.type == TARNWICK_EVENT_JOINED) p.id = ev.session_id;
    }
  }
  return p.id != 0 && tarnwick_client_sealed(p.c) == 1;
}

std::vector<std::vector<uint8_t>> Sealed(const std::vector<std::vector<uint8_t>>& all) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& d : all) {
    if (d.size() > 7 && d[4] == kTypeSealed) out.push_back(d);
  }
  return out;
}

// One forgery of kind k (0-5) from what was captured, or made up.
std::vector<uint8_t> Forge(int k, const std::vector<std::vector<uint8_t>>& captured,
                           std::mt19937_64& rng) {
  const auto& base = captured[rng() % captured.size()];
  std::vector<uint8_t> d = base;
  switch (k) {
    case 0:  // sent again as it was
      break;
    case 1: {  // one bit flipped anywhere after the header
      size_t at = 7 + rng() % (d.size() - 7);
      d[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    }
    case 2:  // its connection id or packet number, and the box, made up
      for (size_t i = 7; i < d.size(); ++i) d[i] = static_cast<uint8_t>(rng());
      break;
    case 3:  // the real connection id (or packet number), a new packet number and box
      for (size_t i = 15; i < d.size(); ++i) d[i] = static_cast<uint8_t>(rng());
      break;
    case 4: {  // an Accept, a Reset or a sealed Challenge of random bytes
      static const uint8_t kTypes[] = {kTypeAccept, kTypeReset, kTypeChallenge, kTypeSealed};
      uint8_t t = kTypes[rng() % 4];
      size_t n = t == kTypeReset ? 16 : t == kTypeChallenge ? 56 : 20 + rng() % 800;
      d.assign(7 + n, 0);
      PacketHeader h{kGhostMagic, t, static_cast<uint16_t>(n)};
      std::memcpy(d.data(), &h, sizeof h);
      for (size_t i = 7; i < d.size(); ++i) d[i] = static_cast<uint8_t>(rng());
      break;
    }
    default:  // cut short
      d.resize(7 + (rng() % (d.size() - 7)));
      d[5] = static_cast<uint8_t>(d.size() - 7);
      d[6] = static_cast<uint8_t>((d.size() - 7) >> 8);
      break;
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 1000000;
  Tarnwick relay(0);
  relay.SetVerifySenders(true);
  if (!relay.Start()) return 1;
  UdpProxy path_a(relay.BoundPort()), path_b(relay.BoundPort());
  Player a, b;
  if (!Join(a, path_a.address(), "a") || !Join(b, path_b.address(), "b")) {
    std::fprintf(stderr, "the players did not open sealed sessions\n");
    return 1;
  }
  long n = 0;
  for (int i = 0; i < 200; ++i) {  // something to capture, both ways
    Pose(a, n++);
    Pose(b, n++);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Drain(a, b);
    Drain(b, a);
  }
  auto up = Sealed(path_a.up());
  auto down = Sealed(path_b.down());
  std::mt19937_64 rng(2026);
  int off = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay.BoundPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const RelayMetrics& m = relay.metrics();
  auto dropped = [&] {
    return m.sealed_malformed.Get() + m.sealed_unknown.Get() + m.sealed_replayed.Get() +
           m.sealed_bad_tag.Get() + m.sealed_plain.Get() + m.dropped_size.Get() +
           m.dropped_payload_size.Get() + m.dropped_not_member.Get() + m.dropped_unproven.Get() +
           m.dropped_bad_proof.Get();
  };
  uint64_t dropped_before = dropped();
  uint64_t received_before = m.received.Get(), kernel_before = m.kernel_drops.Get();

  // At the relay: half from a's own path, half from off it; real poses
  // flow throughout.
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < total; ++i) {
    std::vector<uint8_t> d = Forge(static_cast<int>(rng() % 6), up, rng);
    if (i % 2 == 0) {
      path_a.ToRelay(d);
    } else {
      ::sendto(off, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (i % 64 == 63) {  // paced, so the relay's socket buffer keeps up
      std::this_thread::sleep_for(std::chrono::microseconds(60));
    }
    if (i % 2000 == 0) {
      Pose(a, n++);
      Pose(b, n++);
      Drain(a, b);
      Drain(b, a);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Drain(a, b);
  Drain(b, a);
  double relay_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t relay_dropped = dropped() - dropped_before;
  uint64_t relay_received = m.received.Get() - received_before;
  uint64_t relay_kernel = m.kernel_drops.Get() - kernel_before;

  // At player b, all from its relay's address: its socket is connected,
  // so from anywhere else the kernel drops them before the library.
  long before_poses = b.poses;
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < total; ++i) {
    std::vector<uint8_t> d = Forge(static_cast<int>(rng() % 6), down, rng);
    path_b.ToClient(d);
    if (i % 64 == 63) Drain(b, a);  // b reads as fast as it is sent to
    if (i % 500 == 0) {
      Pose(a, n++);
      Drain(a, b);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Drain(b, a);
  Drain(a, b);
  double client_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long junk = static_cast<long>(tarnwick_client_junk(b.c));

  std::printf("forged, altered and replayed datagrams against sealed sessions\n");
  std::printf("at the relay   %ld sent in %.1f s (half on the path, half off it): %llu received "
              "(%llu lost in its buffer), %llu dropped and counted; %ld forged poses delivered, "
              "%ld duplicated\n",
              total, relay_s, static_cast<unsigned long long>(relay_received),
              static_cast<unsigned long long>(relay_kernel),
              static_cast<unsigned long long>(relay_dropped), a.forged + b.forged,
              a.duplicated + b.duplicated);
  std::printf("at a C player  %ld sent in %.1f s from its relay's address, %ld counted as junk, "
              "%ld forged poses taken, %ld duplicated, "
              "%ld other events\n",
              total, client_s, junk, b.forged, b.duplicated, b.other_events);
  std::printf("real poses     a got %ld, b got %ld (b %ld during the second run); ids %u and "
              "%u kept: %s\n",
              a.poses, b.poses, b.poses - before_poses, a.id, b.id,
              tarnwick_client_session(a.c) == a.id && tarnwick_client_session(b.c) == b.id
                  ? "yes"
                  : "no");
  bool clean = a.forged + b.forged + a.duplicated + b.duplicated + a.other_events +
                   b.other_events == 0 &&
               tarnwick_client_session(a.c) == a.id && tarnwick_client_session(b.c) == b.id;
  tarnwick_client_close(a.c);
  tarnwick_client_close(b.c);
  ::close(off);
  relay.Stop();
  return clean ? 0 : 1;
}
