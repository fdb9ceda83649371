// SPDX-License-Identifier: MIT
// Raw datagrams from a handful of senders into the relay's datagram seam,
// with time moving so that admission, rooms, leave and expiry are all
// reached. Everything the relay sends back is checked for well-formedness,
// and a Challenge for being no larger than what it answered.
//
// Input: records of [control][time step][length lo][length hi][bytes...].
// control bits 0-2 pick the sender (8 addresses over 3 hosts); bit 3 fixes
// up the header (magic and payload size) so deeper paths are reached
// quickly; bit 4 runs an idle sweep first; bit 5 sends instead the
// sender's last challenged datagram back with the Challenge's cookie, as a
// client does, so a verifying relay's admission is reached too; bit 6 puts
// the proof of the sender's last Hello where the datagram carries one, so a
// member's poses, moves and Leave are reached. Senders 6 and 7 are
// WebSocket members (connection records from a hub): what the relay puts on
// their rings is checked as datagrams are, and none is a Challenge; bit 7
// ends such a sender's connection and opens a new one. The first byte sets
// the cap.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "korvid_native_ghost_seal.h"
#include "korvid_native_tarnwick.h"

using namespace korvid::native_ghost;

namespace {

GhostAddr Sender(int i) {
  GhostAddr a;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(4000 + i));
  in.sin_addr.s_addr = htonl(0x7F000101u + static_cast<uint32_t>(i % 3));
  std::memcpy(&a.ss, &in, sizeof in);
  a.len = sizeof in;
  return a;
}

// A refusal (session id 0) is all zero but its version, a reason current
// relays send, and the nonce of a trailer.
void CheckRefusal(const uint8_t* hello, int payload) {
  if ((hello[0] | hello[1] | hello[2] | hello[3]) != 0) return;
  for (size_t i = 0; i < sizeof(HelloPayload) + 4 && i < static_cast<size_t>(payload); ++i) {
    uint8_t want = i == 4 ? kGhostVersion : 0;
    if (i == kRefusalReasonOffset) {
      if (hello[i] < kRefusedVersion || hello[i] > kRefusedTokenRoom) std::abort();
    } else if (hello[i] != want) {
      std::abort();
    }
  }
}

// A resumable session's Hello (738 bytes) is never a refusal.
void CheckHelloSize(const uint8_t* hello, int size) {
  bool refusal = (hello[7] | hello[8] | hello[9] | hello[10]) == 0;
  if (size != 694 && size != 698 && size != 706 && (size != 738 || refusal)) std::abort();
}

class CheckingSink : public GhostSink {
 public:
  void Send(SendKind, const GhostAddr& to, const void* data, int size) override {
    if (size < 7 || size > 3207) std::abort();
    PacketHeader h;
    std::memcpy(&h, data, sizeof h);
    if (h.magic != kGhostMagic || h.payload_size != size - 7) std::abort();
    int who = -1;
    for (int i = 0; i < 8; ++i) {
      if (GhostAddrEqual(to, Sender(i))) who = i;
    }
    if (who < 0) std::abort();
    switch (h.type) {
      case kTypeHello:  // the original, with the proof, with the trailer, resumable
        CheckHelloSize(static_cast<const uint8_t*>(data), size);
        CheckRefusal(static_cast<const uint8_t*>(data) + 7, size - 7);
        if (size > 694) std::memcpy(&proof[who], static_cast<const uint8_t*>(data) + 694, 4);
        break;
      case kTypeRoster:  // pushed to a member in clear: the record and the nonce
        if (size != 706) std::abort();
        break;
      case kTypeRooms:
        if (size != 1273 && size != 1281) std::abort();
        break;
      case kTypePose:
      case kTypePoseChunk:
        break;
      case kTypeChallenge:
        // Only ever in answer to this sender's datagram, and no larger: a
        // request's (31 bytes) or a sealed handshake's (63, with the key).
        if ((size != 31 && size != 63) || who != asker || size > asked_size) std::abort();
        std::memcpy(cookie[who], static_cast<const uint8_t*>(data) + 15, kCookieBytes);
        challenged[who] = asked;
        challenged_size[who] = asked_size;
        break;
      case kTypeReset:
        // For a sealed datagram with an unknown connection id: smaller than it.
        if (size != 23 || who != asker || size >= asked_size || asked.h.type != kTypeSealed) {
          std::abort();
        }
        break;
      case kTypeAccept:
        // Only to an address that sent a sealed Join back with its cookie;
        // random bytes never open a request, so never here.
        std::abort();
      default:
        std::abort();
    }
  }
  // The datagram being handled, and the last one each sender had challenged.
  int asker = -1, asked_size = 0;
  PacketBuf asked{};
  PacketBuf challenged[8] = {};
  int challenged_size[8] = {};
  uint8_t cookie[8][kCookieBytes] = {};
  uint32_t proof[8] = {};
};

// Everything queued for connection `record`, checked as the sink checks
// datagrams; a connection is never challenged.
void CheckConnection(ConnectionHub& hub, const GhostAddr& record, CheckingSink& sink, int who) {
  uint8_t out[ConnectionHub::kMaxMessage];
  size_t n = 0;
  SendKind kind;
  while (hub.Take(record, out, n, kind)) {
    PacketHeader h;
    if (n < sizeof h) std::abort();
    std::memcpy(&h, out, sizeof h);
    if (h.magic != kGhostMagic || h.payload_size != n - 7) std::abort();
    if (h.type == kTypeChallenge) std::abort();
    if (h.type == kTypeHello) {
      CheckHelloSize(out, static_cast<int>(n));
      CheckRefusal(out + 7, static_cast<int>(n) - 7);
      if (n > 694) std::memcpy(&sink.proof[who], out + 694, 4);
    } else if (h.type == kTypeRooms) {
      if (n != 1273 && n != 1281) std::abort();
    } else if (h.type == kTypeRoster) {  // pushed to a resumable member: the record and the nonce
      if (n != 706) std::abort();
    } else if (h.type != kTypePose && h.type != kTypePoseChunk) {
      std::abort();
    }
  }
}

// The proof where the datagram carries it: bytes 0-3 of a pose or Leave,
// the trailer of a Join or Ping.
void WithProof(PacketBuf& p, int size, uint32_t proof) {
  size_t at = p.h.type == kTypeJoin || p.h.type == kTypePing ? sizeof(JoinPayload) : 0;
  if (size >= 7 && static_cast<size_t>(size) >= 7 + at + sizeof proof) {
    std::memcpy(p.payload + at, &proof, sizeof proof);
  }
}

// A challenged request, List or sealed Join with the cookie where a client
// puts it.
bool WithCookie(PacketBuf& p, int size, const uint8_t* cookie) {
  bool sealed = p.h.type == kTypeJoin && size > 7 && p.payload[0] == kSealedVersion;
  size_t at = p.h.type == kTypeList ? offsetof(ListRequest, cookie)
              : sealed              ? offsetof(SealedJoin, cookie)
                                    : sizeof(JoinPayload) + offsetof(AdmissionTrailer, cookie);
  if (size < 7 || static_cast<size_t>(size) < 7 + at + kCookieBytes) return false;
  std::memcpy(p.payload + at, cookie, kCookieBytes);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Tarnwick relay(0);
  CheckingSink sink;
  relay.SetSink(&sink);
  BudgetLimits limits;
  limits.max_tracked = 2;  // three hosts: the overflow entry is used
  relay.SetBudgetLimits(limits);
  relay.SetVerifySenders(data[0] & 0x40);
  uint32_t cap = data[0] % 8;  // bits 0-2; bit 3: join tokens
  relay.SetMaxClients(cap);
  if (data[0] & 0x80) relay.SetLockedRoom("FUZZ");
  if (data[0] & 0x08) {  // join tokens, with the protocol document's test key
    auto keys = std::make_shared<JoinKeys>();
    TokenKey key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    keys->Add(7, key);
    relay.SetJoinKeys(keys);
    relay.SetWallClock([]() -> int64_t { return 4102444700; });
  }
  ++data;
  --size;
  ConnectionHub hub(ConnectionLimits{4, 1 << 16, 16 << 10});
  relay.SetConnectionHub(&hub);
  GhostAddr conn[8];
  for (int i = 6; i < 8; ++i) {
    if (!hub.Open(Transport::kWebSocket, Sender(i), conn[i])) std::abort();
  }
  auto from = [&](int who) { return who >= 6 ? conn[who] : Sender(who); };

  double now = 100.0;
  PacketBuf p;
  while (size >= 4) {
    uint8_t control = data[0];
    now += data[1] * 0.05;  // up to 12.75 s a step: expiry is reachable
    size_t len = (data[2] | (data[3] << 8)) % (sizeof p + 64);
    data += 4;
    size -= 4;
    if (len > size) len = size;
    size_t kept = len < sizeof p ? len : sizeof p;  // what a receive keeps
    std::memset(&p, 0, sizeof p);
    std::memcpy(&p, data, kept);
    if ((control & 0x08) && kept >= 7) {
      p.h.magic = kGhostMagic;
      p.h.payload_size = static_cast<uint16_t>(kept - 7);
    }
    if (control & 0x10) relay.OnIdle(now);
    int who = control & 7;
    if ((control & 0x80) && who >= 6) {  // the connection ends; another opens
      relay.OnConnectionClosed(conn[who], now);
      hub.Close(conn[who]);
      hub.Drain([](ConnectionHub::Event, const GhostAddr&, const uint8_t*, size_t) {}, 16);
      if (!hub.Open(Transport::kWebSocket, Sender(who), conn[who])) std::abort();
      sink.proof[who] = 0;
    }
    int n = static_cast<int>(kept);
    if ((control & 0x20) && sink.challenged_size[who] != 0) {
      p = sink.challenged[who];
      n = sink.challenged_size[who];
      WithCookie(p, n, sink.cookie[who]);
    }
    if (control & 0x40) WithProof(p, n, sink.proof[who]);
    sink.asker = who;
    sink.asked = p;
    sink.asked_size = n;
    relay.OnDatagram(from(who), p, n, now);
    if (relay.ClientCount() > cap) std::abort();
    for (int i = 6; i < 8; ++i) CheckConnection(hub, conn[i], sink, i);
    data += len;
    size -= len;
  }
  return 0;
}
