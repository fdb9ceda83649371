// SPDX-License-Identifier: MIT
// Sealed sessions under fuzzed traffic: a relay (no socket) and two sealed
// clients that opened their sessions through it; then the input decides
// each step: a real pose from either client, one of the datagrams the
// clients sent replayed or altered from any of three addresses, bytes of
// its own sent as a sealed datagram, an Accept, a Reset or a handshake's
// Join, or time passing. Whatever the relay sends is checked as it
// leaves, and every pose a client opens must be one the other client sent:
// nothing forged, altered or replayed gets through to a player.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "korvid_native_ghost_seal.h"
#include "korvid_native_tarnwick.h"
#include "tarnwick_client_seal.hpp"

using namespace korvid::native_ghost;
using korvid::ghost_client::SealedSession;

namespace {

GhostAddr Host(int i) {
  GhostAddr a;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(5000 + i));
  in.sin_addr.s_addr = htonl(0x7F000201u + static_cast<uint32_t>(i));
  std::memcpy(&a.ss, &in, sizeof in);
  a.len = sizeof in;
  return a;
}

struct Sent {
  GhostAddr to;
  std::vector<uint8_t> bytes;
};

class Keeping : public GhostSink {
 public:
  void Send(SendKind kind, const GhostAddr& to, const void* data, int size) override {
    if (size < 7 || size > 3207) std::abort();
    PacketHeader h;
    std::memcpy(&h, data, sizeof h);
    if (h.magic != kGhostMagic || h.payload_size != size - 7) std::abort();
    auto* b = static_cast<const uint8_t*>(data);
    out.push_back({to, std::vector<uint8_t>(b, b + size)});
    Accepted(kind, static_cast<size_t>(size));
  }
  std::vector<Sent> out;
};

struct Player {
  GhostAddr addr;
  SealedSession seal;
  std::vector<std::vector<uint8_t>> sent;  // what it put on the wire
  std::set<std::string> poses;             // payloads of its real poses
};

void Deliver(Tarnwick& relay, const GhostAddr& from, const std::vector<uint8_t>& d, double now) {
  PacketBuf p{};
  size_t n = d.size() < sizeof p ? d.size() : sizeof p;
  std::memcpy(&p, d.data(), n);
  relay.OnDatagram(from, p, static_cast<int>(n), now);
}

// The handshake, through the relay, as a client would do it.
bool Open(Tarnwick& relay, Keeping& sink, Player& p, const char* name, double now) {
  SealedRequest r{};
  r.room_len = 4;
  std::memcpy(r.room, "FUZZ", 4);
  r.name_len = static_cast<uint8_t>(std::strlen(name));
  std::memcpy(r.name, name, r.name_len);
  p.seal.Begin(r);
  for (int step = 0; step < 2; ++step) {
    PacketBuf join;
    p.seal.BuildJoin(join);
    auto* b = reinterpret_cast<const uint8_t*>(&join);
    std::vector<uint8_t> bytes(b, b + PacketSize(join));
    p.sent.push_back(bytes);
    sink.out.clear();
    Deliver(relay, p.addr, bytes, now);
    for (const Sent& s : sink.out) {
      const uint8_t* payload = s.bytes.data() + 7;
      size_t n = s.bytes.size() - 7;
      if (s.bytes[4] == kTypeChallenge) {
        uint8_t key[32];
        p.seal.OnChallenge(payload, n, key);
      } else if (s.bytes[4] == kTypeAccept) {
        PacketBuf hello;
        uint8_t reason;
        if (p.seal.OnAccept(payload, n, hello, reason) == SealedSession::Accepted::kAdmitted) {
          return true;
        }
      }
    }
  }
  return false;
}

// What the relay sent each player, opened with its own keys: every pose
// must be a real one of the other player's.
void Check(Keeping& sink, Player& a, Player& b) {
  for (const Sent& s : sink.out) {
    for (Player* p : {&a, &b}) {
      if (!GhostAddrEqual(s.to, p->addr) || s.bytes[4] != kTypeSealed) continue;
      PacketBuf inner;
      uint64_t pn;
      if (!p->seal.Open(s.bytes.data(), s.bytes.size(), inner, pn)) continue;
      if (inner.h.type != kTypePose) continue;
      Player& other = p == &a ? b : a;
      if (inner.h.payload_size < 4) std::abort();
      std::string body(reinterpret_cast<const char*>(inner.payload) + 4, inner.h.payload_size - 4u);
      if (other.poses.count(body) == 0) std::abort();  // forged, altered or replayed
    }
  }
  sink.out.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tarnwick relay(0);
  Keeping sink;
  relay.SetSink(&sink);
  relay.SetVerifySenders(size > 0 && (data[0] & 1));
  Player a, b;
  a.addr = Host(0);
  b.addr = Host(1);
  double now = 100.0;
  if (!Open(relay, sink, a, "a", now) || !Open(relay, sink, b, "b", now)) std::abort();
  sink.out.clear();
  int count = 0;
  while (size >= 3) {
    uint8_t op = data[0], arg = data[1], len = data[2];
    data += 3;
    size -= 3;
    size_t n = len < size ? len : size;
    const uint8_t* bytes = data;
    data += n;
    size -= n;
    Player& who = (op & 0x10) ? b : a;
    GhostAddr from = (op & 0x20) ? Host(2) : (op & 0x40) ? b.addr : a.addr;
    switch (op % 6) {
      case 0: {  // a real pose
        std::string body = "pose " + std::to_string(count++) + std::string(arg % 8, 'x');
        std::vector<uint8_t> payload(4 + body.size(), 0);
        std::memcpy(payload.data() + 4, body.data(), body.size());
        PacketBuf out;
        if (!who.seal.Seal(kTypePose, payload.data(), payload.size(), out)) break;
        auto* p = reinterpret_cast<const uint8_t*>(&out);
        who.sent.emplace_back(p, p + PacketSize(out));
        who.poses.insert(body);
        Deliver(relay, who.addr, who.sent.back(), now);
        break;
      }
      case 1: {  // a datagram the player sent, again, from anywhere
        if (who.sent.empty()) break;
        Deliver(relay, from, who.sent[arg % who.sent.size()], now);
        break;
      }
      case 2: {  // altered: bytes of the input written over it
        if (who.sent.empty()) break;
        std::vector<uint8_t> d = who.sent[arg % who.sent.size()];
        for (size_t i = 0; i < n && d.size() > 7; ++i) d[7 + (arg + i * 7) % (d.size() - 7)] ^= bytes[i] | 1;
        Deliver(relay, from, d, now);
        break;
      }
      case 3: {  // bytes of its own, as one of the sealed types
        static const uint8_t kTypes[] = {kTypeSealed, kTypeAccept, kTypeReset, kTypeJoin,
                                         kTypePathResponse};
        std::vector<uint8_t> d(7 + n);
        PacketHeader h{kGhostMagic, kTypes[arg % 5], static_cast<uint16_t>(n)};
        std::memcpy(d.data(), &h, sizeof h);
        std::memcpy(d.data() + 7, bytes, n);
        if (h.type == kTypeJoin && n > 0) d[7] = kSealedVersion;
        Deliver(relay, from, d, now);
        break;
      }
      case 4: {  // a real sealed datagram of another kind
        static const uint8_t kInner[] = {kTypePing, kTypeList, kTypePathResponse, kTypeLeave};
        uint8_t t = kInner[arg % 4];
        std::vector<uint8_t> body(t == kTypePing ? sizeof(JoinPayload) : n, 0);
        if (t == kTypePing) {
          body[0] = kGhostVersion;
          body[1] = 4;
          std::memcpy(body.data() + 2, "FUZZ", 4);
        } else if (n > 0) {
          std::memcpy(body.data(), bytes, n);
        }
        PacketBuf out;
        if (t == kTypeLeave && (arg & 0x80) == 0) break;  // rarely: it ends the session
        if (!who.seal.Seal(t, body.data(), body.size(), out)) break;
        auto* p = reinterpret_cast<const uint8_t*>(&out);
        who.sent.emplace_back(p, p + PacketSize(out));
        Deliver(relay, (op & 0x80) ? from : who.addr, who.sent.back(), now);
        break;
      }
      default:
        now += arg * 0.05;
        relay.OnIdle(now);
        break;
    }
    Check(sink, a, b);
    if (relay.ClientCount() > 3) std::abort();
  }
  return 0;
}
