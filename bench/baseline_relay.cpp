// The yardstick for tarnwick's cost: the simplest correct one-thread relay
// of the same fan-out. One recvfrom per datagram, one sendto per recipient,
// hash lookups, nothing else (no expiry, no directory, no logging).
//
//   baseline_relay PORT      (0: any free port, printed on standard output)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvid_native_ghost_proto.h"

namespace ng = korvid::native_ghost;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: baseline_relay PORT\n");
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
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::unordered_map<uint64_t, Peer> peers;
  std::unordered_map<std::string, std::vector<uint64_t>> rooms;
  uint32_t next_id = 1;
  ng::PacketBuf p;
  while (g_stop == 0) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(s, &p, sizeof p, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0 || !ng::PacketAcceptable(&p, static_cast<int>(n))) continue;
    uint64_t key = Key(from);
    if (p.h.type == ng::kTypeJoin || p.h.type == ng::kTypePing) {
      if (p.h.payload_size < sizeof(ng::JoinPayload)) continue;
      ng::JoinPayload j;
      std::memcpy(&j, p.payload, sizeof j);
      std::string room(j.room, std::min<size_t>(j.room_len, ng::kGhostMaxRoomLen));
      auto [it, fresh] = peers.try_emplace(key, Peer{from, next_id, ""});
      if (fresh) ++next_id;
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
      ng::PacketBuf out;
      ng::BuildPacket(out, ng::kTypeHello, &h, sizeof h);
      sendto(s, &out, ng::PacketSize(out), 0, reinterpret_cast<sockaddr*>(&from), flen);
    } else if (p.h.type == ng::kTypePose || p.h.type == ng::kTypePoseChunk) {
      auto it = peers.find(key);
      if (it == peers.end()) continue;
      std::memcpy(p.payload, &it->second.id, 4);
      for (uint64_t other : rooms[it->second.room]) {
        if (other == key) continue;
        const Peer& to = peers[other];
        sendto(s, &p, static_cast<size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr);
      }
    } else if (p.h.type == ng::kTypeLeave) {
      auto it = peers.find(key);
      if (it == peers.end()) continue;
      std::erase(rooms[it->second.room], key);
      peers.erase(it);
    }
  }
  close(s);
  return 0;
}
