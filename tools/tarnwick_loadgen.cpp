// SPDX-License-Identifier: MIT
// tarnwick-loadgen: many simulated clients streaming poses through a relay,
// to measure what it carries: delivery ratio, forwarding rate, one-way
// latency, its own CPU per forwarded datagram and, given its pid, the
// relay's. One thread does everything, batched (loadgen_fleet.h), so that
// on a small machine the generator is cheaper than the relay it drives.
//
// Every pose carries, after the 4 id bytes the relay stamps, a u64 sequence
// number (its top bit set when the sender is a WebSocket client) and a u64
// CLOCK_MONOTONIC send time in ns (so one-way latency is exact on one host).
//
// With --websocket, the last --websocket-clients of the clients join over
// WebSocket instead (loadgen_websocket.h), in the same rooms; deliveries
// are then counted by path (UDP to UDP, UDP to WebSocket, and so on), and
// the relay's CPU by thread. With --sealed, the UDP clients open sealed
// sessions: every pose is sealed by its sender and opened by each
// receiver, as real clients would (the generator's CPU pays for both).
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_times.h"
#include "korvid_native_ghost_token.h"
#include "latency_stats.h"
#include "loadgen_fleet.h"
#include "loadgen_websocket.h"
#include "tarnwick_client.hpp"
#include "tarnwick_client_seal.hpp"

namespace ng = korvid::native_ghost;
using korvid::ghost_tools::Fleet;
using korvid::ghost_tools::WsFleet;

namespace {

constexpr int kStampBytes = 4 + 8 + 8;  // id, sequence, send time
constexpr double kDrainSec = 0.5;
// With --rate 0: poses in flight, four of the relay's receive batches.
constexpr int64_t kPosesInFlight = 256;
// Receive buffer a queued delivery takes (small datagrams, with overhead).
constexpr int64_t kBytesPerDelivery = 2048;
// Poses queued between two looks at what came back.
constexpr int kPosesPerRound = 4 * Fleet::kBatch;
// Bounds of one wait for the next pose or delivery.
constexpr int64_t kLongestWaitNs = 20000000;
// Paced poses leave in rounds at most this often: fewer, fuller sends for
// the generator and the relay alike (each pose is stamped as it leaves).
constexpr int64_t kPacedRoundNs = 200000;

struct Options {
  std::string relay = "127.0.0.1:40001";
  int clients = 64;
  int rooms = 16;
  int size = 64;
  double rate = 60;
  double duration = 10;
  double warmup = 2;
  double join_timeout = 10;
  double ping_interval = 2;
  bool spread = false;
  std::string spread_from;  // empty: loopback hosts
  bool busy_poll = false;
  bool gaps = false;  // --gaps: the longest silence each receiver saw, and losses per pair
  int relay_pid = 0;
  bool json = false;
  std::string room_prefix = "LG";
  std::string join_keys;  // mint a token per client with the file's first key
  std::string websocket;  // HOST:PORT of the relay's --websocket; empty: none
  int websocket_clients = -1;  // the last N clients; -1: all (with --websocket)
  bool sealed = false;     // --sealed: UDP clients open sealed sessions
};

constexpr uint64_t kFromWebSocket = 1ull << 63;  // in a pose's sequence number

// Both transports behind one face: client i < udp_clients sends datagrams,
// the rest WebSocket messages.
struct Wire {
  Fleet& udp;
  WsFleet* ws;
  int udp_clients;
  bool is_ws(int i) const { return i >= udp_clients; }
  void Queue(int i, const void* data, size_t size) {
    if (is_ws(i)) {
      ws->Queue(i, data, size);
    } else {
      udp.Queue(i, data, size);
    }
  }
  void Flush() {
    udp.Flush();
    if (ws != nullptr) ws->Flush();
  }
  // on(client, data, size, at, over_ws): client -1 for an unattributed
  // datagram.
  template <typename F>
  int Poll(int64_t timeout_ns, F&& on) {
    int n = 0;
    if (ws != nullptr) {
      n += ws->Poll([&](int c, const uint8_t* d, unsigned size, int64_t at) { on(c, d, size, at, true); });
      if (n > 0) timeout_ns = 0;
    }
    n += udp.Poll(timeout_ns, [&](int c, const uint8_t* d, unsigned size, int64_t at) {
      on(c, d, size, at, false);
    });
    if (ws != nullptr) {
      n += ws->Poll([&](int c, const uint8_t* d, unsigned size, int64_t at) { on(c, d, size, at, true); });
    }
    return n;
  }
};

using korvid::ghost_tools::ClockNs;
int64_t NowNs() { return ClockNs(CLOCK_MONOTONIC); }
int64_t OwnCpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }

// Every CPU's busy time, whoever it went to (processes, interrupts, and
// softirq work done on an otherwise idle CPU, which no process is charged
// for), from /proc/stat; -1 when it cannot be read. Ticks: coarse, but
// whole seconds of it are enough.
int64_t HostBusyNs() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  int64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  if (!(f >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq) ||
      cpu != "cpu") {
    return -1;
  }
  static const long hz = sysconf(_SC_CLK_TCK);
  return (user + nice + system + irq + softirq) * (1000000000 / hz);
}

// CPU time of every thread of a process (or only those named `only`), in
// ns; -1 when it cannot be read.
int64_t ProcessCpuNs(int pid, const char* only = nullptr) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int64_t total = 0;
  bool any = only != nullptr;  // no such thread: none of its time
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (only != nullptr) {
      std::ifstream comm(dir + "/" + e->d_name + "/comm");
      std::string name;
      if (!(comm >> name) || name != only) continue;
    }
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    int64_t on_cpu = 0;
    if (f >> on_cpu) {
      total += on_cpu;
      any = true;
    }
  }
  closedir(d);
  return any ? total : -1;
}

struct SimClient {
  std::string room;
  int room_index = 0;
  uint32_t session = 0;
  // The proof from the Hello, the client's nonce, the last Challenge's cookie.
  korvid::ghost_client::Credentials cred{0, korvid::ghost_client::NewNonce(), {}};
  std::vector<uint8_t> token;  // for a relay with --join-keys
  uint64_t seq = 0;
  bool sealed = false;
  korvid::ghost_client::SealedSession seal;
  uint32_t credential() const { return cred.proof; }
};

// What a client sends, sealed when its session is: the packet p as it
// would go in clear.
void QueueSealedOr(Wire& fleet, int i, SimClient& c, const ng::PacketBuf& p) {
  if (!c.sealed) {
    fleet.Queue(i, &p, ng::PacketSize(p));
    return;
  }
  ng::PacketBuf out;
  if (c.seal.Seal(p.h.type, p.payload, p.h.payload_size, out)) {
    fleet.Queue(i, &out, ng::PacketSize(out));
  }
}

// What came back, counted on the generator's one thread.
struct Tally {
  int64_t window_start = INT64_MAX, window_end = INT64_MAX;
  int64_t received = 0;  // deliveries of poses sent in the window
  int64_t received_all = 0;
  int64_t by_path[2][2] = {};  // [sender over WebSocket][receiver over WebSocket]
  korvid::ghost_tools::LatencyHistogram latency_ns;
  // With --gaps: when each receiver last got a pose, the longest wait any
  // had in the window, and poses of the window got per (receiver, sender).
  bool gaps = false;
  std::vector<int64_t> last_at;
  int64_t longest_gap = 0;
  std::unordered_map<uint64_t, int64_t> pair_got;

  void Take(int receiver, const uint8_t* b, unsigned len, int64_t now, bool to_ws) {
    ng::PacketHeader h;
    if (len < sizeof h) return;
    std::memcpy(&h, b, sizeof h);
    if (h.type != ng::kTypePose || len < 7u + kStampBytes) return;
    int64_t sent_at;
    uint64_t seq;
    std::memcpy(&seq, b + 7 + 4, 8);
    std::memcpy(&sent_at, b + 7 + 12, 8);
    ++received_all;
    if (gaps && receiver >= 0 && static_cast<size_t>(receiver) < last_at.size()) {
      int64_t& last = last_at[static_cast<size_t>(receiver)];
      if (last != 0 && now >= window_start && now < window_end) {
        longest_gap = std::max(longest_gap, now - last);
      }
      last = now;
    }
    if (sent_at >= window_start && sent_at < window_end) {
      ++received;
      if (gaps) {
        uint32_t sender;
        std::memcpy(&sender, b + 7, 4);
        ++pair_got[(static_cast<uint64_t>(receiver) << 32) | sender];
      }
      ++by_path[(seq & kFromWebSocket) != 0][to_ws];
      latency_ns.Add(now - sent_at);
    }
  }
};

// Ctrl-C ends the run early; the clients still leave on the way out.
volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

void QueueJoinLike(Wire& fleet, int i, SimClient& c, uint8_t type, const std::string& name) {
  ng::PacketBuf p;
  if (c.sealed && !c.seal.established()) {
    if (!c.seal.handshaking()) {
      ng::SealedRequest r{};
      r.room_len = static_cast<uint8_t>(c.room.size());
      std::memcpy(r.room, c.room.data(), c.room.size());
      r.name_len = static_cast<uint8_t>(std::min<size_t>(name.size(), sizeof r.name));
      std::memcpy(r.name, name.data(), r.name_len);
      if (c.token.size() == ng::kJoinTokenBytes) {
        r.flags = ng::kSealedToken;
        std::memcpy(r.token, c.token.data(), ng::kJoinTokenBytes);
      }
      c.seal.Begin(r);
    }
    c.seal.BuildJoin(p);
    fleet.Queue(i, &p, ng::PacketSize(p));
    return;
  }
  if (c.sealed) {
    ng::JoinPayload j{};
    j.version = ng::kGhostVersion;
    j.room_len = static_cast<uint8_t>(c.room.size());
    std::memcpy(j.room, c.room.data(), c.room.size());
    ng::BuildPacket(p, type, &j, sizeof j);
    QueueSealedOr(fleet, i, c, p);
    return;
  }
  uint16_t size = korvid::ghost_client::BuildJoinLike(p, type, c.room, name,
                                                      ng::kGhostVersion, c.cred, c.token);
  fleet.Queue(i, &p, size);
}

// A sealed session's handshake answers: the Challenge (the Join again with
// its cookie and request), the Accept. True when the datagram was one.
bool SealedAnswer(Wire& fleet, int i, SimClient& c, const uint8_t* data, unsigned size,
                  std::optional<uint8_t>& refused, bool& admitted) {
  if (!c.sealed || size < sizeof(ng::PacketHeader)) return false;
  ng::PacketHeader h;
  std::memcpy(&h, data, sizeof h);
  const uint8_t* payload = data + sizeof h;
  if (h.type == ng::kTypeChallenge && h.payload_size == sizeof(ng::SealedChallenge)) {
    uint8_t offered[ng::kX25519Bytes];
    if (c.seal.OnChallenge(payload, h.payload_size, offered) ==
        korvid::ghost_client::SealedSession::Challenged::kOk) {
      QueueJoinLike(fleet, i, c, ng::kTypeJoin, "lg" + std::to_string(i));
    }
    return true;
  }
  if (h.type == ng::kTypeAccept) {
    ng::PacketBuf hello;
    uint8_t reason = 0;
    switch (c.seal.OnAccept(payload, h.payload_size, hello, reason)) {
      case korvid::ghost_client::SealedSession::Accepted::kAdmitted:
        std::memcpy(&c.session, hello.payload, sizeof c.session);
        admitted = true;
        break;
      case korvid::ghost_client::SealedSession::Accepted::kRefused:
        refused = reason;
        break;
      default:
        break;
    }
    return true;
  }
  return false;
}

bool JoinAll(Wire& fleet, std::vector<SimClient>& clients, const Options& o,
             std::string& error) {
  const int64_t deadline = NowNs() + static_cast<int64_t>(o.join_timeout * 1e9);
  constexpr int64_t kAskAgainNs = static_cast<int64_t>(ng::kJoinRetrySec * 2e9);
  constexpr int64_t kKeepAliveNs = static_cast<int64_t>(ng::kKeepAliveSec * 1e9);
  size_t joined = 0;
  std::optional<uint8_t> refused;  // the reason of a refusal that ends the run
  std::vector<int64_t> asked(clients.size(), INT64_MIN / 2);
  while (joined < clients.size() && !refused && NowNs() < deadline && g_interrupted == 0) {
    int64_t now = NowNs();
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].session != 0) {
        // Joined already: kept alive while the others join, which can take
        // longer than the relay's 8 s time-out.
        if (now - asked[i] >= kKeepAliveNs) {
          QueueJoinLike(fleet, static_cast<int>(i), clients[i], ng::kTypePing, "");
          asked[i] = now;
        }
        continue;
      }
      if (now - asked[i] < kAskAgainNs) continue;
      QueueJoinLike(fleet, static_cast<int>(i), clients[i], ng::kTypeJoin,
                    "lg" + std::to_string(i));
      asked[i] = now;
    }
    fleet.Flush();
    fleet.Poll(2000000, [&](int i, const uint8_t* data, unsigned size, int64_t, bool) {
      if (i < 0 || clients[static_cast<size_t>(i)].session != 0) return;
      SimClient& c = clients[static_cast<size_t>(i)];
      bool admitted = false;
      if (SealedAnswer(fleet, i, c, data, size, refused, admitted)) {
        if (admitted) {
          asked[static_cast<size_t>(i)] = NowNs();
          ++joined;
        }
        return;
      }
      korvid::ghost_client::Message m = korvid::ghost_client::ParseDatagram(data, size);
      if (m.kind == korvid::ghost_client::Message::kChallenge && m.nonce == c.cred.nonce) {
        // A verifying relay: the Join again at once, with the cookie.
        std::memcpy(c.cred.cookie, m.cookie, sizeof c.cred.cookie);
        QueueJoinLike(fleet, i, c, ng::kTypeJoin, "lg" + std::to_string(i));
        return;
      }
      if (m.kind != korvid::ghost_client::Message::kHello || !m.hello.nonced ||
          m.hello.nonce != c.cred.nonce) {
        return;
      }
      if (m.hello.refused()) {
        refused = m.hello.refusal;
        return;
      }
      c.session = m.hello.session_id;
      c.cred.proof = m.hello.proof;
      asked[static_cast<size_t>(i)] = NowNs();
      ++joined;
    });
  }
  fleet.Flush();
  if (refused) {
    error = std::string("the relay refused us: ") + ng::RefusalText(*refused);
    return false;
  }
  if (joined < clients.size()) {
    error = "only " + std::to_string(joined) + " of " +
            std::to_string(clients.size()) + " clients got a Hello from " +
            o.relay + " within " + std::to_string(o.join_timeout) +
            " s; check that tarnwick runs there, that its UDP port is open "
            "and that its --max-clients is at least " +
            std::to_string(clients.size()) +
            " (it admits at most 8 new clients a second from one address: "
            "--spread gives each client its own)";
    return false;
  }
  return true;
}

// A verifying relay takes a Leave only with the proof as its payload.
void LeaveAll(Wire& fleet, std::vector<SimClient>& clients) {
  for (size_t i = 0; i < clients.size(); ++i) {
    if (clients[i].session == 0) continue;
    uint32_t credential = clients[i].credential();
    ng::PacketBuf p;
    ng::BuildPacket(p, ng::kTypeLeave, &credential, sizeof credential);
    QueueSealedOr(fleet, static_cast<int>(i), clients[i], p);
  }
  fleet.Flush();
}

// The kernel's UDP drop counters for this host (/proc/net/snmp): where
// datagrams that never arrived may have gone.
struct UdpCounters {
  long long rcvbuf_errors = 0, sndbuf_errors = 0;
};

UdpCounters ReadUdpCounters() {
  UdpCounters c;
  FILE* f = std::fopen("/proc/net/snmp", "r");
  if (f == nullptr) return c;
  char names[1024], values[1024];
  while (std::fgets(names, sizeof names, f) != nullptr) {
    if (std::strncmp(names, "Udp: ", 5) != 0) continue;
    if (std::fgets(values, sizeof values, f) == nullptr) break;
    std::istringstream n(names + 5), v(values + 5);
    std::string name;
    long long value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") c.rcvbuf_errors = value;
      if (name == "SndbufErrors") c.sndbuf_errors = value;
    }
    break;
  }
  std::fclose(f);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"tarnwick-loadgen - measure what a tarnwick relay carries"};
  app.set_version_flag("--version", std::string("tarnwick-loadgen ") + TARNWICK_VERSION);
  app.add_option("relay", o.relay, "relay address HOST[:PORT]")->capture_default_str();
  app.add_option("-n,--clients", o.clients, "simulated clients, each with its own socket")
      ->check(CLI::Range(1, 60000))->capture_default_str();
  app.add_option("-r,--rooms", o.rooms, "rooms the clients are spread over")
      ->check(CLI::Range(1, 60000))->capture_default_str();
  app.add_option("-s,--size", o.size, "pose payload bytes (at least 20)")
      ->check(CLI::Range(kStampBytes, int{ng::kGhostMaxPayload}))->capture_default_str();
  app.add_option("--rate", o.rate, "poses per second per client; 0: as fast as the relay takes them")
      ->check(CLI::Range(0.0, 100000.0))->capture_default_str();
  app.add_option("-d,--duration", o.duration, "seconds measured")
      ->check(CLI::Range(0.1, 86400.0))->capture_default_str();
  app.add_option("--warmup", o.warmup, "seconds of load before measuring")
      ->check(CLI::Range(0.0, 3600.0))->capture_default_str();
  app.add_option("--join-timeout", o.join_timeout, "seconds allowed for every client to get its Hello")
      ->check(CLI::Range(0.1, 3600.0))->capture_default_str();
  app.add_option("--ping-interval", o.ping_interval, "seconds between one client's keep-alive Pings")
      ->check(CLI::Range(0.1, 7.9))->capture_default_str();
  app.add_option("--join-keys", o.join_keys,
                 "key file of a relay started with --join-keys: each client gets a token "
                 "for its room, signed with the file's lowest key id");
  app.add_flag("--spread", o.spread, "give client i its own loopback address 127.x.y.z, as distinct hosts");
  app.add_option("--spread-from", o.spread_from,
                 "with --spread, hosts from this IPv4 network up (A.B.0.0 gives A.B.y.z) "
                 "instead of loopback: addresses routed to this host, e.g. by a local "
                 "route in a network namespace");
  app.add_flag("--busy-poll", o.busy_poll, "never sleep: spin on the sockets (a whole core, counted in its own CPU)");
  app.add_option("--relay-pid", o.relay_pid, "relay process, to report its CPU per forwarded datagram")
      ->check(CLI::Range(1, 1 << 30));
  app.add_option("--room-prefix", o.room_prefix, "room codes are PREFIX0, PREFIX1, ...")
      ->capture_default_str();
  app.add_option("--websocket", o.websocket,
                 "the relay's WebSocket port HOST:PORT (--websocket): the last "
                 "--websocket-clients clients join over it");
  app.add_option("--websocket-clients", o.websocket_clients,
                 "how many clients join over WebSocket (default: all, with --websocket)")
      ->check(CLI::Range(0, 60000));
  app.add_flag("--json", o.json, "print one JSON object instead of the table");
  app.add_flag("--sealed", o.sealed,
               "UDP clients open sealed sessions (the relay's default clients' way): every "
               "pose sealed by its sender and opened by each receiver");
  app.add_flag("--gaps", o.gaps,
               "also report the longest time any client went without a pose and the most "
               "poses one sender lost to one receiver (for a relay restarting or taken over "
               "during the run)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  std::string longest = o.room_prefix + std::to_string(o.rooms - 1);
  if (longest.size() > 8 ||
      !ng::RoomValid(longest.c_str(), static_cast<uint8_t>(longest.size())) ||
      !ng::RoomValid(o.room_prefix.c_str(), static_cast<uint8_t>(o.room_prefix.size()))) {
    std::fprintf(stderr,
                 "tarnwick-loadgen: room codes '%s' are not A-Z/0-9 of at most 8\n",
                 longest.c_str());
    return 2;
  }

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);

  rlimit lim{};  // without --spread, one socket per client
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  // `--relay-pid $(pidof tarnwick)` with two relays running puts a second
  // pid where the relay address goes.
  if (!o.relay.empty() &&
      o.relay.find_first_not_of("0123456789") == std::string::npos && o.relay_pid > 0) {
    std::fprintf(stderr,
                 "tarnwick-loadgen: --relay-pid takes one process id, and '%s' looks like "
                 "a second one (are two relays running? pick one)\n",
                 o.relay.c_str());
    return 2;
  }
  korvid::ghost_client::RelayAddress relay;
  std::string error;
  if (!korvid::ghost_client::ResolveRelay(o.relay, relay, error)) {
    std::fprintf(stderr, "tarnwick-loadgen: %s\n", error.c_str());
    return 2;
  }
  std::vector<SimClient> clients(static_cast<size_t>(o.clients));
  std::vector<int> room_size(static_cast<size_t>(o.rooms), 0);
  std::vector<int> room_ws(static_cast<size_t>(o.rooms), 0);  // of them over WebSocket
  for (int i = 0; i < o.clients; ++i) {
    SimClient& c = clients[static_cast<size_t>(i)];
    c.room_index = i % o.rooms;
    c.room = o.room_prefix + std::to_string(c.room_index);
    ++room_size[static_cast<size_t>(c.room_index)];
  }
  if (o.sealed) {
    for (int i = 0; i < o.clients - (o.websocket.empty() ? 0 : o.websocket_clients < 0 ? o.clients
                                                                  : std::min(o.websocket_clients, o.clients));
         ++i) {
      clients[static_cast<size_t>(i)].sealed = true;
    }
  }
  if (o.websocket_clients > 0 && o.websocket.empty()) {
    std::fprintf(stderr, "tarnwick-loadgen: --websocket-clients needs --websocket HOST:PORT\n");
    return 2;
  }
  if (!o.websocket.empty() && (o.websocket.rfind(':') == std::string::npos ||
                               o.websocket.rfind(':') + 1 == o.websocket.size())) {
    std::fprintf(stderr, "tarnwick-loadgen: --websocket needs HOST:PORT, not '%s'\n",
                 o.websocket.c_str());
    return 2;
  }
  const int ws_clients = o.websocket.empty() ? 0
                         : o.websocket_clients < 0 ? o.clients
                                                   : std::min(o.websocket_clients, o.clients);
  const int udp_clients = o.clients - ws_clients;
  for (int i = udp_clients; i < o.clients; ++i) ++room_ws[static_cast<size_t>(i % o.rooms)];
  if (!o.join_keys.empty()) {
    ng::JoinKeys keys;
    if (!keys.Load(o.join_keys, error)) {
      std::fprintf(stderr, "tarnwick-loadgen: %s\n", error.c_str());
      return 2;
    }
    int id = 0;
    while (keys.Find(static_cast<uint8_t>(id)) == nullptr) ++id;
    auto expires = static_cast<uint32_t>(std::time(nullptr) + 3600);
    for (int i = 0; i < o.clients; ++i) {
      SimClient& c = clients[static_cast<size_t>(i)];
      ng::JoinToken t;
      ng::TokenMint(*keys.Find(static_cast<uint8_t>(id)), static_cast<uint8_t>(id), expires,
                    c.room.c_str(), static_cast<uint64_t>(i) + 1, t);
      auto* b = reinterpret_cast<const uint8_t*>(&t);
      c.token.assign(b, b + sizeof t);
    }
  }
  Fleet udp_fleet;
  WsFleet ws_fleet;
  Wire fleet{udp_fleet, ws_clients > 0 ? &ws_fleet : nullptr, udp_clients};
  uint32_t spread_from = korvid::ghost_tools::kLoopbackSpread;
  if (!o.spread_from.empty()) {
    in_addr a{};
    if (inet_pton(AF_INET, o.spread_from.c_str(), &a) != 1) {
      std::fprintf(stderr, "tarnwick-loadgen: --spread-from needs an IPv4 address, not '%s'\n",
                   o.spread_from.c_str());
      return 2;
    }
    spread_from = ntohl(a.s_addr);
  }
  if (!udp_fleet.Open(relay, udp_clients, o.spread, error, spread_from) ||
      (ws_clients > 0 && !ws_fleet.Open(o.websocket, ws_clients, udp_clients, o.spread, error))) {
    std::fprintf(stderr, "tarnwick-loadgen: %s\n", error.c_str());
    return 1;
  }
  if (ws_clients > 0) udp_fleet.AddWake(ws_fleet.wake_fd());
  const int64_t join_start = NowNs();
  if (!JoinAll(fleet, clients, o, error)) {
    // The clients that did join must not hold the relay's slots for 8 s:
    // a rerun would find it full.
    LeaveAll(fleet, clients);
    std::fprintf(stderr, "tarnwick-loadgen: %s\n", error.c_str());
    return 1;
  }
  const double joined_in = static_cast<double>(NowNs() - join_start) / 1e9;
  // Every client has its session id; --gaps still needs to know who got
  // what, and sealed deliveries are opened with their receiver's keys.
  if (!o.gaps && !o.sealed) udp_fleet.StopAttributing();
  const UdpCounters udp_before = ReadUdpCounters();

  // With --rate 0, deliveries allowed in flight: enough poses to give the
  // relay full batches, never more than the clients' receive buffers hold.
  double fanout = 0;
  for (int n : room_size) fanout += static_cast<double>(n) * (n - 1);
  fanout /= o.clients;
  const int64_t in_flight = std::max<int64_t>(
      64, std::min(static_cast<int64_t>(kPosesInFlight * std::max(fanout, 1.0)),
                   udp_clients > 0 ? udp_fleet.receive_buffer_bytes() / kBytesPerDelivery
                                   : INT64_MAX));

  Tally t;
  auto take = [&](int receiver, const uint8_t* data, unsigned size, int64_t at, bool ws) {
    if (!ws && receiver >= 0 && clients[static_cast<size_t>(receiver)].sealed) {
      static ng::PacketBuf inner;
      uint64_t pn = 0;
      if (!clients[static_cast<size_t>(receiver)].seal.Open(data, size, inner, pn)) return;
      t.Take(receiver, reinterpret_cast<const uint8_t*>(&inner), ng::PacketSize(inner), at, ws);
      return;
    }
    t.Take(receiver, data, size, at, ws);
  };
  t.gaps = o.gaps;
  if (o.gaps) t.last_at.assign(clients.size(), 0);
  std::vector<int64_t> sent_by(clients.size(), 0);  // poses of the window, per sender
  int64_t expected_by_path[2][2] = {};

  ng::PacketBuf pose;
  std::vector<uint8_t> zeros(static_cast<size_t>(o.size), 0);
  ng::BuildPacket(pose, ng::kTypePose, zeros.data(), static_cast<uint16_t>(o.size));
  const uint16_t pose_bytes = ng::PacketSize(pose);

  const int64_t start = NowNs();
  const int64_t window_start = start + static_cast<int64_t>(o.warmup * 1e9);
  const int64_t window_end = window_start + static_cast<int64_t>(o.duration * 1e9);
  t.window_start = window_start;
  t.window_end = window_end;
  const bool tty = isatty(STDOUT_FILENO) && !o.json;
  int64_t host_busy_before = -1;
  int64_t relay_cpu_before = -1, relay_ws_cpu_before = -1, own_cpu_before = -1,
          sent_in_window = 0, expected = 0, expected_all = 0;
  uint64_t poses_sent = 0, pings_sent = 0;
  int64_t next_progress = window_start + 1000000000;
  int64_t stalled_since = 0;  // unpaced mode: when deliveries stopped coming
  int64_t next_round = 0;     // paced mode: when poses may leave again
  const double total_rate = o.rate * o.clients;
  const double ns_per_pose = total_rate > 0 ? 1e9 / total_rate : 0;

  int64_t now = NowNs();
  for (; now < window_end && g_interrupted == 0; now = NowNs()) {
    double elapsed = static_cast<double>(now - start) / 1e9;
    if (own_cpu_before < 0 && now >= window_start) {
      own_cpu_before = OwnCpuNs();
      host_busy_before = HostBusyNs();
      if (o.relay_pid > 0) {
        relay_cpu_before = ProcessCpuNs(o.relay_pid);
        relay_ws_cpu_before = ProcessCpuNs(o.relay_pid, "tarnwick-ws");
      }
    }
    // Keep-alive Pings, staggered over the interval.
    auto pings_due = static_cast<uint64_t>(elapsed * o.clients / o.ping_interval);
    while (pings_sent < pings_due) {
      size_t i = pings_sent++ % clients.size();
      QueueJoinLike(fleet, static_cast<int>(i), clients[i], ng::kTypePing, "");
    }
    bool waiting = false;  // for the rate, or for deliveries to come back
    int sent = 0;
    for (; sent < kPosesPerRound; ++sent) {
      if (o.rate > 0) {
        if (now < next_round || static_cast<double>(poses_sent) >= elapsed * total_rate) {
          waiting = true;
          break;
        }
      } else if (expected_all - t.received_all > in_flight) {
        // Write off what was lost so a dropped datagram cannot stall us.
        if (stalled_since == 0) stalled_since = now;
        if (now - stalled_since > 100000000) expected_all = t.received_all;
        waiting = true;
        break;
      }
      stalled_since = 0;
      size_t i = poses_sent++ % clients.size();
      SimClient& c = clients[i];
      const bool from_ws = fleet.is_ws(static_cast<int>(i));
      uint64_t seq = c.seq++ | (from_ws ? kFromWebSocket : 0);
      int64_t sent_at = NowNs();
      uint32_t credential = c.credential();
      std::memcpy(pose.payload, &credential, 4);
      std::memcpy(pose.payload + 4, &seq, 8);
      std::memcpy(pose.payload + 12, &sent_at, 8);
      if (c.sealed) {
        QueueSealedOr(fleet, static_cast<int>(i), c, pose);
      } else {
        fleet.Queue(static_cast<int>(i), &pose, pose_bytes);
      }
      int others = room_size[static_cast<size_t>(c.room_index)] - 1;
      expected_all += others;
      if (sent_at >= window_start && sent_at < window_end) {
        ++sent_in_window;
        ++sent_by[i];
        expected += others;
        int ws_others = room_ws[static_cast<size_t>(c.room_index)] - (from_ws ? 1 : 0);
        expected_by_path[from_ws][1] += ws_others;
        expected_by_path[from_ws][0] += others - ws_others;
      }
    }
    fleet.Flush();
    if (o.rate > 0 && sent > 0) next_round = now + kPacedRoundNs;
    // Sleep only when there is nothing to send: until the next pose is due
    // or a delivery arrives.
    int64_t timeout = 0;
    if (waiting && !o.busy_poll) {
      timeout = kLongestWaitNs;
      if (o.rate > 0) {
        auto due = start + static_cast<int64_t>(static_cast<double>(poses_sent) * ns_per_pose);
        timeout = std::clamp<int64_t>(std::max(due, next_round) - now, 0, kLongestWaitNs);
      }
      timeout = std::min(timeout, window_end - now);
    }
    fleet.Poll(std::max<int64_t>(timeout, 0), take);
    if (tty && now >= next_progress) {
      std::printf("%5.1f s  sent %lld  received %lld  ratio %.4f\n",
                  static_cast<double>(now - window_start) / 1e9,
                  static_cast<long long>(sent_in_window), static_cast<long long>(t.received),
                  expected ? static_cast<double>(t.received) / static_cast<double>(expected) : 1.0);
      std::fflush(stdout);
      next_progress += 1000000000;
    }
  }
  // Both processes' CPU over the window itself, before the tail drains.
  const int64_t measured_ns = now - window_start;
  const int64_t own_cpu = own_cpu_before >= 0 ? OwnCpuNs() - own_cpu_before : -1;
  int64_t host_busy = -1;
  if (host_busy_before >= 0) {
    int64_t after = HostBusyNs();
    if (after >= 0) host_busy = after - host_busy_before;
  }
  int64_t relay_cpu = -1, relay_ws_cpu = -1;
  if (relay_cpu_before >= 0) {
    int64_t after = ProcessCpuNs(o.relay_pid);
    if (after >= 0) relay_cpu = after - relay_cpu_before;
    int64_t ws_after = ProcessCpuNs(o.relay_pid, "tarnwick-ws");
    if (ws_after >= 0 && relay_ws_cpu_before >= 0) relay_ws_cpu = ws_after - relay_ws_cpu_before;
  }
  for (int64_t drain_end = NowNs() + static_cast<int64_t>(kDrainSec * 1e9);
       (now = NowNs()) < drain_end;) {
    fleet.Poll(std::min<int64_t>(drain_end - now, kLongestWaitNs), take);
  }
  LeaveAll(fleet, clients);

  const int64_t received = t.received;
  auto lat = t.latency_ns.Summary();
  double ratio = expected ? static_cast<double>(received) / static_cast<double>(expected) : 1.0;
  double fwd_per_sec = static_cast<double>(received) / o.duration;
  // CPU per forwarded datagram and share of one core, or -1 (JSON null).
  auto per_forward = [&](int64_t cpu_ns) {
    return cpu_ns < 0 || received == 0 ? -1.0
                                       : static_cast<double>(cpu_ns) / 1e3 / static_cast<double>(received);
  };
  auto cores = [&](int64_t cpu_ns) {
    return cpu_ns < 0 || measured_ns <= 0 ? -1.0
                                          : static_cast<double>(cpu_ns) / static_cast<double>(measured_ns);
  };
  auto json_number = [](double v) { return v < 0 ? std::string("null") : std::to_string(v); };
  const double relay_us = per_forward(relay_cpu), own_us = per_forward(own_cpu);
  // Say plainly when the run was not what was asked for, and where lost
  // datagrams went.
  double target = o.rate * o.clients * o.duration;
  if (o.rate > 0 && static_cast<double>(sent_in_window) < 0.95 * target) {
    std::fprintf(stderr,
                 "tarnwick-loadgen: sent %lld poses of the %.0f the rate asked for: this "
                 "generator could not keep up (fewer clients, or run it on another core)\n",
                 static_cast<long long>(sent_in_window), target);
  }
  if (ratio < 0.999) {
    UdpCounters udp = ReadUdpCounters();
    std::fprintf(stderr,
                 "tarnwick-loadgen: delivery %.4f: %lld of %lld deliveries missing. On this "
                 "host during the run the kernel dropped %lld datagrams for want of receive "
                 "buffer (the relay's or this generator's sockets) and %lld for want of send "
                 "buffer; the relay's own drops are on its /metrics "
                 "(tarnwick_kernel_receive_drops_total, tarnwick_datagrams_dropped_total)\n",
                 ratio, static_cast<long long>(expected - received),
                 static_cast<long long>(expected),
                 static_cast<long long>(udp.rcvbuf_errors - udp_before.rcvbuf_errors),
                 static_cast<long long>(udp.sndbuf_errors - udp_before.sndbuf_errors));
  }
  // Delivery by path, where there is more than one transport: "udp_ws" is
  // from UDP senders to WebSocket receivers.
  const char* kPath[2][2] = {{"udp_udp", "udp_ws"}, {"ws_udp", "ws_ws"}};
  std::string paths_json, paths_text;
  for (int from = 0; from < 2; ++from) {
    for (int to = 0; to < 2; ++to) {
      if (expected_by_path[from][to] == 0) continue;
      double r = static_cast<double>(t.by_path[from][to]) /
                 static_cast<double>(expected_by_path[from][to]);
      char one[96];
      std::snprintf(one, sizeof one, "%s\"%s\": %.6f", paths_json.empty() ? "" : ", ",
                    kPath[from][to], r);
      paths_json += one;
      std::snprintf(one, sizeof one, "  %s %.6f (%lld of %lld)", kPath[from][to], r,
                    static_cast<long long>(t.by_path[from][to]),
                    static_cast<long long>(expected_by_path[from][to]));
      paths_text += one;
    }
  }
  if (ws_clients > 0 && ws_fleet.closed() > 0) {
    std::fprintf(stderr, "tarnwick-loadgen: %d WebSocket connection(s) ended during the run\n",
                 ws_fleet.closed());
  }
  // The most poses of one sender that one receiver in its room missed.
  int64_t most_lost = 0;
  if (o.gaps) {
    for (size_t r = 0; r < clients.size(); ++r) {
      for (size_t s = 0; s < clients.size(); ++s) {
        if (r == s || clients[r].room_index != clients[s].room_index) continue;
        auto it = t.pair_got.find((static_cast<uint64_t>(r) << 32) | clients[s].session);
        int64_t got = it == t.pair_got.end() ? 0 : it->second;
        most_lost = std::max(most_lost, sent_by[s] - got);
      }
    }
  }
  if (o.gaps) {
    if (o.json) {
      std::printf("{\"largest_gap_ms\": %.1f, \"most_lost_per_pair\": %lld, ",
                  static_cast<double>(t.longest_gap) / 1e6, static_cast<long long>(most_lost));
    } else {
      std::printf("longest wait for a pose  %.1f ms\nmost lost per pair     %lld\n",
                  static_cast<double>(t.longest_gap) / 1e6, static_cast<long long>(most_lost));
    }
  }
  if (o.json) {
    std::printf(
        "%s\"clients\": %d, \"rooms\": %d, \"size\": %d, \"rate\": %g, "
        "\"joined_in_s\": %.3f, \"duration\": %g, \"sent\": %lld, \"expected\": %lld, "
        "\"received\": %lld, \"ratio\": %.6f, \"forwarded_per_sec\": %.1f, "
        "\"latency_us\": {\"p50\": %.1f, \"p99\": %.1f, \"max\": %.1f}, "
        "\"relay_cpu_us_per_forward\": %s, \"relay_cpu_cores\": %s, "
        "\"loadgen_cpu_us_per_forward\": %s, \"loadgen_cpu_cores\": %s, "
        "\"host_cpu_us_per_forward\": %s, \"host_cpu_cores\": %s, "
        "\"websocket_clients\": %d, \"delivery_by_path\": {%s}, "
        "\"relay_websocket_thread_cpu_us_per_forward\": %s}\n",
        o.gaps ? "" : "{", o.clients, o.rooms, o.size, o.rate, joined_in, o.duration,
        static_cast<long long>(sent_in_window), static_cast<long long>(expected),
        static_cast<long long>(received), ratio, fwd_per_sec, lat.p50 / 1e3,
        lat.p99 / 1e3, lat.max / 1e3, json_number(relay_us).c_str(),
        json_number(cores(relay_cpu)).c_str(), json_number(own_us).c_str(),
        json_number(cores(own_cpu)).c_str(), json_number(per_forward(host_busy)).c_str(),
        json_number(cores(host_busy)).c_str(), ws_clients, paths_json.c_str(),
        json_number(ws_clients > 0 ? per_forward(relay_ws_cpu) : -1).c_str());
  } else {
    char rate[32] = "full speed";
    if (o.rate > 0) std::snprintf(rate, sizeof rate, "%g Hz", o.rate);
    std::printf("clients %d in %d rooms, %d-byte poses at %s, %g s after %g s warm-up\n",
                o.clients, o.rooms, o.size, rate, o.duration, o.warmup);
    std::printf("all joined in         %.3f s\n", joined_in);
    std::printf("poses sent            %lld\n", static_cast<long long>(sent_in_window));
    std::printf("deliveries expected   %lld\n", static_cast<long long>(expected));
    std::printf("received              %lld\n", static_cast<long long>(received));
    std::printf("delivery ratio        %.6f\n", ratio);
    if (ws_clients > 0) {
      std::printf("by path              %s\n", paths_text.c_str());
    }
    std::printf("forwarded per second  %.1f\n", fwd_per_sec);
    std::printf("latency us            p50 %.1f  p99 %.1f  max %.1f\n",
                lat.p50 / 1e3, lat.p99 / 1e3, lat.max / 1e3);
    if (relay_us >= 0) {
      std::printf("relay CPU us/forward  %.3f  (%.2f of a core)\n", relay_us, cores(relay_cpu));
      if (ws_clients > 0 && relay_ws_cpu >= 0) {
        std::printf("  its WebSocket thread %.3f  (%.2f of a core)\n", per_forward(relay_ws_cpu),
                    cores(relay_ws_cpu));
      }
    }
    if (own_us >= 0) {
      std::printf("own CPU us/forward    %.3f  (%.2f of a core)\n", own_us, cores(own_cpu));
    }
    if (host_busy >= 0) {
      std::printf("host CPU us/forward   %.3f  (%.2f of a core, every process and interrupt)\n",
                  per_forward(host_busy), cores(host_busy));
    }
    if (udp_fleet.send_failures() > 0) {
      std::printf("datagrams not sent    %lld\n", udp_fleet.send_failures());
    }
  }
  return 0;
}
