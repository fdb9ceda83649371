// SPDX-License-Identifier: MIT
// The yardstick for tarnwick's cost: the simplest correct one-thread relay
// of the same fan-out. One recvfrom per datagram, one sendto per recipient,
// hash lookups, nothing else (no expiry, no directory, no logging). With
// --batched, the bare batched forwarder: up to 64 datagrams per recvmmsg,
// and everything a batch produced in one sendmmsg.
//
//   baseline_relay PORT [--batched]   (PORT 0: any free port, printed)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvid_native_ghost_proto.h"

namespace ng = korvid::native_ghost;

namespace {

// Receives datagrams on one UDP socket, one at a time or in batches, and answers or forwards each
// according to its type. A Join or Ping registers the sender under its address and puts it in a
// room, a pose goes to the others in that room, and a Leave takes the sender out. Two maps carry
// the state: peers by address key, and rooms as lists of those keys, so each key in a room list
// must also be in the peer map. Replies pass through Out, which main flushes after each receive
// round.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

uint64_t Key(const sockaddr_in& a) {
  return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

struct Peer {
  sockaddr_in addr;
  uint32_t id;
  std::string room;
};

// Datagrams to send at the end of a batch (batched mode), or at once.
class Out {
 public:
  Out(int s, bool batched) : s_(s), batched_(batched), arena_(1 << 20) {}
  void Send(const void* d, size_t n, const sockaddr_in& to) {
    if (!batched_) {
      sendto(s_, d, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      return;
    }
    // Flushes first when either the slots or the arena would overflow. A batch of 64 poses in a
    // room of 32 makes 64 * 31 = 1984 datagrams: the 1025th forces a flush of 1024, and 960 wait
    // for the end of the batch.
    if (count_ == kMax || used_ + n > arena_.size()) Flush();
    // The bytes are copied because a Hello lives on the caller's stack and is gone before the
    // flush. The arena never grows, so the pointers kept in iov_ stay valid.
    std::memcpy(&arena_[used_], d, n);
    to_[count_] = to;
    iov_[count_] = {&arena_[used_], n};
    msgs_[count_] = {};
    msgs_[count_].msg_hdr.msg_name = &to_[count_];
    msgs_[count_].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msgs_[count_].msg_hdr.msg_iov = &iov_[count_];
    msgs_[count_].msg_hdr.msg_iovlen = 1;
    used_ += n;
    ++count_;
  }
  void Flush() {
    for (int i = 0; i < count_;) {
      int r = sendmmsg(s_, &msgs_[i], static_cast<unsigned>(count_ - i), 0);
      // sendmmsg may take only part of the array, so the loop resumes after what was sent. On an
      // error it skips one datagram, which keeps an unsendable one from blocking the rest.
      i += r > 0 ? r : 1;
    }
    count_ = 0;
    used_ = 0;
  }

 private:
  static constexpr int kMax = 1024;
  int s_;
  bool batched_;
  std::vector<uint8_t> arena_;
  sockaddr_in to_[kMax];
  iovec iov_[kMax];
  mmsghdr msgs_[kMax];
  int count_ = 0;
  size_t used_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool batched = argc == 3 && std::strcmp(argv[2], "--batched") == 0;
  if (argc != 2 && !batched) {
    std::fprintf(stderr, "usage: baseline_relay PORT [--batched]\n");
    return 2;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t len = sizeof me;
  getsockname(s, reinterpret_cast<sockaddr*>(&me), &len);
  std::printf("port %u\n", ntohs(me.sin_port));
  std::fflush(stdout);
  timeval tv{0, 200000};
  // The receive gives up after 200 ms, so an idle relay still gets back to the g_stop test.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::unordered_map<uint64_t, Peer> peers;
  std::unordered_map<std::string, std::vector<uint64_t>> rooms;
  // Starts at 1 because clients read session id 0 in a Hello as a refusal.
  uint32_t next_id = 1;
  auto out = std::make_unique<Out>(s, batched);
  constexpr int kBatch = 64;
  auto bufs = std::make_unique<ng::PacketBuf[]>(kBatch);
  sockaddr_in froms[kBatch];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  while (g_stop == 0) {
    int got;
    if (batched) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {&bufs[i], sizeof(ng::PacketBuf)};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &froms[i];
        // Set again for each round, since the kernel overwrites the length with that of the
        // address it stored.
        msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // Blocks for the first datagram only, then takes what is already queued. A timeout returns
      // -1, and the loop over got does nothing.
      got = recvmmsg(s, msgs, kBatch, MSG_WAITFORONE, nullptr);
    } else {
      socklen_t flen = sizeof froms[0];
      ssize_t r = recvfrom(s, &bufs[0], sizeof(ng::PacketBuf), 0,
                           reinterpret_cast<sockaddr*>(&froms[0]), &flen);
      msgs[0].msg_len = r > 0 ? static_cast<unsigned>(r) : 0;
      got = r > 0 ? 1 : 0;
    }
    for (int b = 0; b < got; ++b) {
      ng::PacketBuf& p = bufs[b];
      const sockaddr_in& from = froms[b];
      auto n = static_cast<ssize_t>(msgs[b].msg_len);
      if (n <= 0 || !ng::PacketAcceptable(&p, static_cast<int>(n))) continue;
      uint64_t key = Key(from);
      if (p.h.type == ng::kTypeJoin || p.h.type == ng::kTypePing) {
        if (p.h.payload_size < sizeof(ng::JoinPayload)) continue;
        ng::JoinPayload j;
        std::memcpy(&j, p.payload, sizeof j);
        std::string room(j.room, std::min<size_t>(j.room_len, ng::kGhostMaxRoomLen));
        // A known address keeps its id, and next_id advances only for a new one.
        auto [it, fresh] = peers.try_emplace(key, Peer{from, next_id, ""});
        if (fresh) ++next_id;
        // A repeated Ping for the same room changes nothing, so a key is never listed twice and a
        // member never gets a pose twice.
        if (it->second.room != room) {
          auto& old = rooms[it->second.room];
          std::erase(old, key);
          rooms[room].push_back(key);
          it->second.room = room;
        }
        ng::HelloPayload h{};
        h.session_id = it->second.id;
        h.version = ng::kGhostVersion;
        h.room_len = static_cast<uint8_t>(room.size());
        std::memcpy(h.room, room.data(), room.size());
        ng::PacketBuf hello;
        ng::BuildPacket(hello, ng::kTypeHello, &h, sizeof h);
        ng::Request r = ng::ReadRequest(p);
        if (r.nonced()) {  // current clients believe only their nonce: proof 0, the id
          ng::HelloTrailer t{0, r.nonce};
          std::memcpy(hello.payload + sizeof h, &t, sizeof t);
          hello.h.payload_size = static_cast<uint16_t>(sizeof h + sizeof t);
        }
        out->Send(&hello, ng::PacketSize(hello), from);
      } else if (p.h.type == ng::kTypePose || p.h.type == ng::kTypePoseChunk) {
        auto it = peers.find(key);
        if (it == peers.end()) continue;
        // Stamped once in the receive buffer, before the fan-out, so all recipients get the same
        // bytes with the sender's id in front.
        std::memcpy(p.payload, &it->second.id, 4);
        for (uint64_t other : rooms[it->second.room]) {
          if (other == key) continue;
          out->Send(&p, static_cast<size_t>(n), peers[other].addr);
        }
      } else if (p.h.type == ng::kTypeLeave) {
        auto it = peers.find(key);
        if (it == peers.end()) continue;
        // The room list goes first: it is found through the peer's record, and a key left behind
        // would make peers[other] create a blank peer on the next pose.
        std::erase(rooms[it->second.room], key);
        peers.erase(it);
      }
    }
    out->Flush();
  }
  close(s);
  return 0;
}
