// Raw datagrams over loopback into running relays, so what runs in
// production is fuzzed too: the receive loop with its batched receive, the
// batch sink and its flush, the log writer, the budget table past its
// address limit (set to 2 here), and sender verification. Every reply is
// read back and checked for well-formedness.
//
// Input: the first byte picks the relay (bit 0: the verifying one) and
// moves its clock; then records of [control][length][bytes...]. control
// bits 0-2 pick the sender (8 sockets over 3 hosts); bit 3 fixes up the
// header so deeper paths are reached; bits 4-7 move the clock (up to 3 s),
// so expiry and the summaries of repeated warnings are reached.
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

// Whatever came back must be a packet a relay sends.
void CheckReplies(int fd) {
  uint8_t buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    if (n < 7 || n > 3207) std::abort();
    PacketHeader h;
    std::memcpy(&h, buf, sizeof h);
    if (h.magic != kGhostMagic || h.payload_size != n - 7) std::abort();
    if (h.type == kTypeHello && n != 694 && n != 698) std::abort();  // 698: with the proof
    if (h.type == kTypeRooms && n != 1273) std::abort();
    if (h.type != kTypeHello && h.type != kTypeRooms && h.type != kTypePose &&
        h.type != kTypePoseChunk) {
      std::abort();
    }
  }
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
  PacketBuf p;
  while (size >= 2) {
    uint8_t control = data[0];
    size_t len = data[1] * 13u;  // up to 3315: past a whole PacketBuf too
    data += 2;
    size -= 2;
    if (len > size) len = size;
    uint8_t buf[3400] = {};
    std::memcpy(buf, data, len);
    if ((control & 0x08) && len >= 7) {
      std::memcpy(&p.h, buf, sizeof p.h);
      p.h.magic = kGhostMagic;
      p.h.payload_size = static_cast<uint16_t>(len - 7);
      std::memcpy(buf, &p.h, sizeof p.h);
    }
    g_now = g_now + (control >> 4) * 0.2;
    if (::sendto(rig.socks[control & 7], buf, len, 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(len)) {
      ++sent;
    }
    data += len;
    size -= len;
  }
  // Bounded wait until the loop has taken everything in.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (relay.metrics().received.Get() < before + sent &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::microseconds(200));  // the flush
  for (int fd : rig.socks) CheckReplies(fd);
  if (relay.ClientCount() > 5) std::abort();
  return 0;
}
