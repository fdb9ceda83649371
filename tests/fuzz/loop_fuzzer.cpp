// SPDX-License-Identifier: MIT
// Raw datagrams over loopback into running relays, so what runs in
// production is fuzzed too: the receive loop with its batched receive, the
// batch sink and its flush, the log writer, the budget table past its
// address limit (set to 2 here), and sender verification. Every reply is
// read back and checked for well-formedness.
//
// Input: the first byte picks the relay (bit 0: the verifying one) and
// moves its clock; then records of [control][length lo][length hi]
// [bytes...] (lengths up to 3400: past a whole PacketBuf too). control
// bits 0-2 pick the sender (8 sockets over 3 hosts); bit 3 fixes up the
// header so deeper paths are reached; bits 4-7 move the clock (up to 3 s),
// so expiry and the summaries of repeated warnings are reached. A
// Challenge that comes back is answered at once, as a client does, so the
// verifying relay admits too; with bit 3, the proof of the socket's last
// Hello goes where the datagram carries one, so members' poses count.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "korvid_native_tarnwick.h"

using namespace korvid::native_ghost;

namespace {

std::atomic<double> g_now{100.0};
double Now() { return g_now.load(); }

struct Rig {
  Rig() {
    BudgetLimits limits;
    limits.max_tracked = 2;  // three hosts: the overflow entry is used
    for (int r = 0; r < 2; ++r) {
      relays[r] = std::make_unique<Tarnwick>(0);
      relays[r]->SetClock(&Now);
      relays[r]->SetMaxClients(5);
      relays[r]->SetVerifySenders(r == 1);
      relays[r]->SetBudgetLimits(limits);
      if (!relays[r]->Start()) std::abort();
    }
    for (int i = 0; i < 8; ++i) {
      socks[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(0x7F000101u + static_cast<uint32_t>(i % 3));
      if (::bind(socks[i], reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) std::abort();
    }
  }
  std::unique_ptr<Tarnwick> relays[2];
  int socks[8];
};

// The last datagram each socket sent, to send again with a cookie.
struct Sent {
  uint8_t bytes[3400];
  size_t len = 0;
};

// Whatever came back must be a packet a relay sends; a Challenge is
// answered with the datagram it answered, cookie filled in. How many were.
int CheckReplies(int fd, const sockaddr_in& to, const Sent& last, uint32_t& proof) {
  uint8_t buf[4096];
  int answered = 0;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    if (n < 7 || n > 3207) std::abort();
    PacketHeader h;
    std::memcpy(&h, buf, sizeof h);
    if (h.magic != kGhostMagic || h.payload_size != n - 7) std::abort();
    if (h.type == kTypeHello && n != 694 && n != 698 && n != 706 && n != 738) std::abort();
    if (h.type == kTypeHello && n > 694) std::memcpy(&proof, buf + 694, sizeof proof);
    if (h.type == kTypeRooms && n != 1273 && n != 1281) std::abort();
    if (h.type == kTypeRoster && n != 706) std::abort();
    // A sealed datagram under a connection id the relay does not know is
    // answered with a Reset, and only when the Reset is the smaller.
    if (h.type == kTypeReset) {
      if (n != 23) std::abort();
      continue;
    }
    // A sealed handshake's Challenge carries the relay's key as well; random
    // bytes never make a handshake that could answer it, so it is only read.
    if (h.type == kTypeChallenge && n == 63) continue;
    if (h.type == kTypeChallenge) {
      if (n != 31) std::abort();
      size_t at = last.bytes[4] == kTypeList
                      ? 7 + offsetof(ListRequest, cookie)
                      : 7 + sizeof(JoinPayload) + offsetof(AdmissionTrailer, cookie);
      if (last.len >= at + kCookieBytes) {
        uint8_t again[3400];
        std::memcpy(again, last.bytes, last.len);
        std::memcpy(again + at, buf + 15, kCookieBytes);
        answered += ::sendto(fd, again, last.len, 0, reinterpret_cast<const sockaddr*>(&to),
                             sizeof to) == static_cast<ssize_t>(last.len);
      }
      continue;
    }
    if (h.type != kTypeHello && h.type != kTypeRooms && h.type != kTypePose &&
        h.type != kTypePoseChunk && h.type != kTypeRoster) {
      std::abort();
    }
  }
  return answered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size < 1) return 0;
  Tarnwick& relay = *rig.relays[data[0] & 1];
  g_now = g_now + (data[0] >> 1) * 0.1;
  ++data;
  --size;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay.BoundPort());

  uint64_t sent = 0;
  uint64_t before = relay.metrics().received.Get();
  static Sent last[8];
  static uint32_t proofs[8];
  PacketBuf p;
  while (size >= 3) {
    uint8_t control = data[0];
    size_t len = (data[1] | (data[2] << 8)) % 3400u;
    data += 3;
    size -= 3;
    if (len > size) len = size;
    uint8_t buf[3400] = {};
    std::memcpy(buf, data, len);
    if ((control & 0x08) && len >= 7) {
      std::memcpy(&p.h, buf, sizeof p.h);
      p.h.magic = kGhostMagic;
      p.h.payload_size = static_cast<uint16_t>(len - 7);
      std::memcpy(buf, &p.h, sizeof p.h);
      size_t at = 7 + (p.h.type == kTypeJoin || p.h.type == kTypePing ? sizeof(JoinPayload) : 0);
      if (len >= at + 4) std::memcpy(buf + at, &proofs[control & 7], 4);
    }
    g_now = g_now + (control >> 4) * 0.2;
    if (::sendto(rig.socks[control & 7], buf, len, 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(len)) {
      ++sent;
      std::memcpy(last[control & 7].bytes, buf, len);
      last[control & 7].len = len;
    }
    data += len;
    size -= len;
  }
  // Bounded wait until the loop has taken everything in; then the answers
  // to Challenges, once.
  auto settle = [&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (relay.metrics().received.Get() < before + sent &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the flush
  };
  settle();
  for (int i = 0; i < 8; ++i) sent += CheckReplies(rig.socks[i], to, last[i], proofs[i]);
  settle();
  for (int i = 0; i < 8; ++i) {
    last[i].len = 0;  // no second round
    CheckReplies(rig.socks[i], to, last[i], proofs[i]);
  }
  if (relay.ClientCount() > 5) std::abort();
  return 0;
}
