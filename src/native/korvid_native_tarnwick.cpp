// SPDX-License-Identifier: MIT
// The host: lifecycle, the receive loop, the in-kernel fan-out and the
// host's addresses; every datagram is handed to the core under the lock.
#include "korvid_native_tarnwick.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "korvid_native_ghost_log.h"
#include "korvid_native_ghost_relay_key.h"
#include "korvid_native_ghost_recv_batch.h"
#include "korvid_native_relay_egress.h"
#include "korvid_native_tarnwick_host.h"

namespace korvid::native_ghost {
namespace {

constexpr int kRecvTimeoutMs = 200;  // bounds how long Stop waits
constexpr uint32_t kKernelFanoutSlots = 65536;

// A socket of `local`'s family bound to it; invalid, with errno kept, when
// that fails. No broadcast (the IPv4 socket once asked for it): nothing a
// relay sends is meant for more than one host, and a forged broadcast
// source must not turn a pose into a LAN-wide one.
UniqueFd BindNew(const GhostAddr& local, bool dual_stack) {
  UniqueFd s(GhostSocketCreateFamily(local.ss.ss_family, dual_stack));
  if (s.valid() && !GhostSockBindAddr(s.get(), local)) {
    int why = errno;
    s.reset();
    errno = why;
  }
  return s;
}

// `bind` empty: one dual-stack socket for IPv4 and IPv6 players, or the
// IPv4 socket on a host with no IPv6. Otherwise that one address.
UniqueFd OpenListeningSocket(const std::string& bind, uint16_t port) {
  GhostAddr local;
  if (!bind.empty()) {
    GhostAddrParse(bind.c_str(), port, local);
    return BindNew(local, false);
  }
  GhostAddrParse("::", port, local);
  UniqueFd s = BindNew(local, true);
  if (s.valid() || (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL)) return s;
  GhostAddrParse("0.0.0.0", port, local);
  return BindNew(local, false);
}

}  // namespace

Tarnwick::Tarnwick(uint16_t port) : h_(std::make_unique<Host>(port)) {
  h_->metrics.max_clients.Set(h_->core.config().max_clients);
}

Tarnwick::~Tarnwick() { Stop(); }

int Tarnwick::StartError() const { return h_->start_error; }
bool Tarnwick::running() const { return h_->running.load(std::memory_order_relaxed); }
uint16_t Tarnwick::port() const { return h_->port; }
int Tarnwick::granted_receive_buffer() const { return h_->granted_rcv; }
int Tarnwick::granted_send_buffer() const { return h_->granted_snd; }
int Tarnwick::socket_fd() const { return h_->sock.get(); }
const RelayMetrics& Tarnwick::metrics() const { return h_->metrics; }
RelayMetrics& Tarnwick::door_metrics() { return h_->metrics; }
bool Tarnwick::kernel_fanout_active() const { return h_->metrics.kernel_fanout.Get() != 0; }
bool Tarnwick::verify_senders() const { return h_->core.config().verify_senders; }

void Tarnwick::SetMaxClients(uint32_t max_clients, CapShares shares) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.config().max_clients = max_clients;
  h_->core.config().shares = shares;
  h_->metrics.max_clients.Set(max_clients);
}
void Tarnwick::SetVerbose(bool verbose) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.config().verbose = verbose;
  h_->verbose_flag.store(verbose);
}
void Tarnwick::SetDraining(bool draining) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.config().draining = draining;
  h_->metrics.draining.Set(draining ? 1 : 0);
}
void Tarnwick::SetVerifySenders(bool on) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.config().verify_senders = on;
}
void Tarnwick::SetSealedOnly(bool on) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.config().sealed_only = on;
}
void Tarnwick::SetBudgetLimits(const BudgetLimits& limits) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.SetBudgetLimits(limits);
}
void Tarnwick::SetJoinKeys(std::shared_ptr<const JoinKeys> keys) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.config().join_keys = std::move(keys);
}
void Tarnwick::SetWallClock(int64_t (*wall)()) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.config().wall = wall;
}
void Tarnwick::SetClock(double (*clock)()) { h_->clock = clock; }
void Tarnwick::SetRelayKey(const uint8_t secret[32]) {
  auto key = std::make_shared<RelayKey>(RelayKey::FromSecret(secret));
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.SetRelayKey(std::move(key));
}
std::string Tarnwick::RelayPublicKey() const {
  std::lock_guard<std::mutex> lock(h_->mu);
  return h_->core.relay_key().PublicHex();
}
void Tarnwick::SetSegmentation(bool on) { h_->segmentation = on; }
void Tarnwick::SetKernelFanout(bool on) {
  h_->kernel_fanout_wanted = on;
  h_->metrics.kernel_fanout_requested.Set(on ? 1 : 0);
}

bool Tarnwick::SetBindAddress(const std::string& literal) {
  GhostAddr probe;
  if (!literal.empty() && !GhostAddrParse(literal.c_str(), 0, probe)) return false;
  h_->bind = literal;
  return true;
}

void Tarnwick::SetConnectionHub(ConnectionHub* hub) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->hub = hub;
  h_->core.egress().SetHub(hub);
}

void Tarnwick::SetSink(GhostSink* sink) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->sink = sink;
  if (sink != nullptr) sink->SetReport(&h_->send_report);
  h_->core.egress().SetSink(h_->Out());
}

void Tarnwick::SetLockedRoom(const char* room) {
  std::lock_guard<std::mutex> lock(h_->mu);
  RelayConfig& c = h_->core.config();
  RoomSet(c.locked_room, c.locked_room_len, room);
}

bool Tarnwick::AddPublicAddress(const std::string& text) {
  SelfGuard::Public p;
  if (!SelfGuard::ParsePublic(text, p)) return false;
  h_->public_endpoints.push_back(p);
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.self_guard().SetPublicEndpoints(h_->public_endpoints);
  return true;
}

bool Tarnwick::Start() {
  Host& h = *h_;
  if (h.running.load(std::memory_order_relaxed)) return true;
  h.start_error = 0;
  UniqueFd sock = h.adopted.valid() ? std::move(h.adopted) : OpenListeningSocket(h.bind, h.port);
  if (!sock.valid()) {
    h.start_error = errno;
    return false;
  }
  h.sock = std::move(sock);
  GhostSockSetRecvTimeout(h.sock.get(), kRecvTimeoutMs);
  GhostSockSetBuffers(h.sock.get(), kBufferBytesAsked, h.granted_rcv, h.granted_snd);
  GhostSockCountDrops(h.sock.get());
  if (!h.socket_sink) h.socket_sink = std::make_unique<GhostBatchSink>();
  h.socket_sink->SetSocket(h.sock.get());
  h.socket_sink->SetReport(&h.send_report);
  h.socket_sink->SetSegmentation(h.segmentation);
  h.metrics.bound.Set(1);
  {
    std::lock_guard<std::mutex> lock(h.mu);
    h.core.egress().SetSink(h.Out());
    h.core.self_guard().SetPort(BoundPort());
    h.core.self_guard().SetPublicEndpoints(h.public_endpoints);
  }
  h.RefreshAddresses();
  if (h.kernel_fanout_wanted) h.StartKernelFanout();
  h.host_watch = std::make_unique<HostWatch>([&h] { h.OnHostChange(); });
  h.host_watch->Start();
  h.running.store(true, std::memory_order_relaxed);
  h.stop.store(false, std::memory_order_relaxed);
  // Healthy from the start, not only once the thread has first run.
  h.metrics.loop_ns.Set(static_cast<uint64_t>(GhostMonotonicSeconds() * 1e9));
  h.thread = std::thread(&Host::Run, &h);
  // Named, so top -H and a benchmark can tell it from the other threads.
  pthread_setname_np(h.thread.native_handle(), "tarnwick-recv");
  return true;
}

void Tarnwick::Stop() {
  Host& h = *h_;
  if (!h.running.load(std::memory_order_relaxed)) return;
  if (h.host_watch) h.host_watch->Stop();
  h.host_watch.reset();
  h.stop.store(true, std::memory_order_relaxed);
  if (h.thread.joinable()) h.thread.join();
  if (h.sock.valid()) {
    h.sock.reset();
    h.socket_sink->SetSocket(-1);
  }
  h.metrics.bound.Set(0);
  h.running.store(false, std::memory_order_relaxed);
  // Session numbering and the locked room survive a restart.
  std::lock_guard<std::mutex> lock(h.mu);
  h.StopKernelFanout();
  h.core.table().Clear();
}

uint16_t Tarnwick::BoundPort() const {
  if (!h_->sock.valid()) return 0;
  GhostAddr a;
  a.len = sizeof a.ss;
  if (::getsockname(h_->sock.get(), reinterpret_cast<sockaddr*>(&a.ss), &a.len) != 0) return 0;
  return GhostAddrPort(a);
}

size_t Tarnwick::ClientCount() const {
  std::lock_guard<std::mutex> lock(h_->mu);
  return h_->core.table().size();
}

std::vector<std::string> Tarnwick::RoomCodes(size_t max) const {
  std::lock_guard<std::mutex> lock(h_->mu);
  std::vector<std::string> out;
  if (max == 0) return out;
  h_->core.table().ForEachListedRoom(
      [&](const char* code, uint8_t len, uint32_t, const ClientTable::Room&) {
        out.emplace_back(code, len);
        return out.size() < max;
      });
  return out;
}

std::vector<std::string> Tarnwick::RoomsInUse(const std::vector<std::string>& codes) const {
  std::lock_guard<std::mutex> lock(h_->mu);
  std::vector<std::string> out;
  for (const std::string& c : codes) {
    if (c.size() <= kGhostMaxRoomLen &&
        h_->core.table().RoomListed(c.data(), static_cast<uint8_t>(c.size()))) {
      out.push_back(c);
    }
  }
  return out;
}

void Tarnwick::OnDatagram(const GhostAddr& from, const PacketBuf& p, int n, double now) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.OnDatagram(from, p, n, now);
  h_->Tick(now);
}

void Tarnwick::OnIdle(double now) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.OnIdle(now);
  h_->Tick(now);
}

void Tarnwick::OnConnectionClosed(const GhostAddr& record, double now) {
  std::lock_guard<std::mutex> lock(h_->mu);
  h_->core.OnConnectionClosed(record, now);
}

void Tarnwick::Host::Tick(double now) {
  if (now <= 0.0) return;
  send_report.Tick(now);
  if (fanout && now >= next_fanout_tick) {
    next_fanout_tick = now + 1.0;
    AddKernelCounts();
  }
}

// A failure keeps the last list, and is said once until a read works
// again: without the list the loop guard knows only loopback and
// --public-address, which an operator must hear about.
bool Tarnwick::RefreshLocalAddresses() { return h_->RefreshAddresses(); }

bool Tarnwick::Host::RefreshAddresses() {
  std::vector<in6_addr> addrs;
  bool ok = SelfGuard::HostAddresses(addrs);  // outside the lock: a syscall
  int why = errno;
  if (!ok) {
    if (addresses_ok.exchange(false)) {
      StandaloneLog("W", "cannot read this host's addresses ({}): the loop guard knows only "
                    "127.0.0.0/8, ::1 and --public-address; retrying every 30 s",
                    std::strerror(why));
    }
    return false;
  }
  if (!addresses_ok.exchange(true)) {
    StandaloneLog("W", "this host's addresses read again ({} found): the loop guard is whole",
                  addrs.size());
  }
  std::lock_guard<std::mutex> lock(mu);
  if (fanout) fanout->SetLocalAddresses(addrs);
  core.self_guard().SetLocalAddresses(std::move(addrs));
  return true;
}

void Tarnwick::Host::StartKernelFanout() {
  KernelFanout::Options o;
  GhostAddr a;
  a.len = sizeof a.ss;
  o.port = ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&a.ss), &a.len) == 0
               ? GhostAddrPort(a)
               : 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Map memory is taken up front: past this many slots, clients are left
    // out of the maps, and their rooms' poses go up to the relay.
    o.capacity = std::min<uint32_t>(core.config().max_clients, kKernelFanoutSlots);
    o.check_proof = core.config().verify_senders;
  }
  o.bind = bind;
  std::string why;
  std::unique_ptr<KernelFanout> f = KernelFanout::Start(o, why);
  if (!f) {
    // Log arguments are short: the reason, with the verifier's verdict,
    // goes in pieces.
    constexpr size_t kPiece = kLogArgLen - 1;
    auto piece = [&](size_t i) {
      return why.size() > i * kPiece ? why.substr(i * kPiece, kPiece) : std::string();
    };
    StandaloneLog("W", "kernel fan-out off: {}{}{}", piece(0), piece(1), piece(2));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    fanout = std::move(f);
    core.table().SetMirror(fanout.get());
    core.table().Remirror();  // members a take-over brought in, if any
    core.SetKernelCopies(true);
    next_fanout_tick = 0.0;
  }
  RefreshAddresses();  // into its map too
  SyncKernelFanout(true);
}

void Tarnwick::Host::OnHostChange() {
  RefreshAddresses();
  if (fanout) SyncKernelFanout(false);
}

// Attached where the relay receives, as interfaces come and go; copying in
// the kernel is on while at least one is attached.
void Tarnwick::Host::SyncKernelFanout(bool starting) {
  size_t before = static_cast<size_t>(metrics.kernel_fanout_interfaces.Get());
  KernelFanout::Sync sync = fanout->SyncInterfaces();
  for (const std::string& failed : sync.failed) {
    StandaloneLog("W", "kernel fan-out: cannot attach to {}", failed);
  }
  for (const std::string& name : sync.detached) {
    if (verbose()) StandaloneLog("I", "kernel fan-out: {} went away", name);
  }
  for (const std::string& name : sync.attached) {
    // Said aloud when it ends a wait the relay warned about.
    if (before == 0 && !starting) {
      StandaloneLog("W", "kernel fan-out attached to {}", name);
    } else if (verbose()) {
      StandaloneLog("I", "kernel fan-out attached to {}", name);
    }
  }
  if (sync.now == 0 && (starting || before != 0)) {
    StandaloneLog("W", "kernel fan-out: no interface to attach to{}: the relay copies poses "
                  "until one comes up{}",
                  bind.empty() ? " but loopback" : " holding --bind " + bind,
                  starting ? ", and attaches to it then" : "");
  }
  metrics.kernel_fanout_interfaces.Set(sync.now);
  metrics.kernel_fanout.Set(sync.now > 0 ? 1 : 0);
}

// Detaches; the program's last counts are kept.
void Tarnwick::Host::StopKernelFanout() {
  if (!fanout) return;
  AddKernelCounts();
  core.SetKernelCopies(false);
  core.table().SetMirror(nullptr);
  fanout.reset();
  metrics.kernel_fanout.Set(0);
  metrics.kernel_fanout_interfaces.Set(0);
}

void Tarnwick::Host::AddKernelCounts() {
  KernelFanout::Counts k = fanout->Tick();
  metrics.received.Add(k.poses + k.chunks);
  metrics.accepted.Add(k.poses + k.chunks);
  metrics.kernel_poses.Add(k.poses + k.chunks);
  metrics.rx_pose.Add(k.poses);
  metrics.rx_pose_chunk.Add(k.chunks);
  metrics.sent_pose.Add(k.copies);
  metrics.bytes_pose.Add(k.copy_bytes);
  metrics.send_err_other.Add(k.copy_failed);
  metrics.kernel_sampled.Add(k.sampled);
  metrics.kernel_uncleared.Add(k.uncleared);
}

void Tarnwick::Host::Run() {
  GhostRecvBatch received;
  // With connections, a poll says which side has input, so a pass woken by
  // a message does not also ask the socket (a syscall) for nothing.
  bool socket_ready = true;
  while (!stop.load(std::memory_order_relaxed)) {
    metrics.loop_ns.Set(static_cast<uint64_t>(GhostMonotonicSeconds() * 1e9));
    // Without connections the socket's receive time-out paces the loop;
    // with them, a poll on the socket and the hub does.
    int n = hub == nullptr || socket_ready ? received.Receive(sock.get(), hub == nullptr) : 0;
    if (n > 0) metrics.kernel_drops.Set(received.kernel_drops());
    size_t messages = hub != nullptr ? DrainConnections() : 0;
    if (n <= 0 && messages == 0 && hub != nullptr) {
      socket_ready = SleepForInput();
      continue;
    }
    // Sweeping on idle too, so silent clients leave the count even when no
    // traffic arrives.
    if (n <= 0 && messages == 0) {
      Guarded([&] {
        std::lock_guard<std::mutex> lock(mu);
        double now = clock();
        core.OnIdle(now);
        Tick(now);
      });
    }
    // One at a time, in arrival order, each with its own time and sweep.
    for (int i = 0; i < n; ++i) {
      Guarded([&] {
        std::lock_guard<std::mutex> lock(mu);
        double now = clock();
        if (received.size(i) == 0) {
          metrics.received.Add();
          metrics.dropped_size.Add();
          core.OnIdle(now);
        } else {
          core.OnDatagram(received.from(i), received.packet(i), received.size(i), now);
        }
        Tick(now);
      });
    }
    Out()->Flush();
    if (hub != nullptr) {
      hub->Kick();
      // A short batch emptied the socket; the next poll sees whatever came
      // since.
      socket_ready = n == GhostRecvBatch::kMax;
    }
  }
}

size_t Tarnwick::Host::DrainConnections() {
  // A bounded share per pass, so datagrams are not kept waiting.
  constexpr size_t kPerPass = 256;
  return hub->Drain(
      [&](ConnectionHub::Event e, const GhostAddr& record, const uint8_t* data, size_t n) {
        Guarded([&] {
          std::lock_guard<std::mutex> lock(mu);
          double now = clock();
          if (e == ConnectionHub::Event::kClosed) {
            core.OnConnectionClosed(record, now);
            return;
          }
          // Into a buffer of a datagram's size, as a datagram is received.
          static thread_local PacketBuf p;
          std::memcpy(&p, data, n);
          core.OnDatagram(record, p, static_cast<int>(n), now);
          Tick(now);
        });
      },
      kPerPass);
}

// True when the socket may have input (an error pending counts: reading
// is what clears it).
bool Tarnwick::Host::SleepForInput() {
  if (!hub->MaySleep()) return true;
  pollfd fds[2] = {{sock.get(), POLLIN, 0}, {hub->receive_fd(), POLLIN, 0}};
  int ready = ::poll(fds, 2, kRecvTimeoutMs);
  hub->Awake(fds[1].revents != 0);
  if (ready == 0) {
    Guarded([&] {
      std::lock_guard<std::mutex> lock(mu);
      double now = clock();
      core.OnIdle(now);
      Tick(now);
    });
  }
  return ready < 0 || fds[0].revents != 0;
}

// Whatever one datagram throws is logged, and the loop goes on.
template <typename F>
void Tarnwick::Host::Guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    StandaloneLog("W", "relay thread exception: {}", e.what());
  } catch (...) {
    StandaloneLog("W", "relay thread unknown exception");
  }
}

// Hand-over: the socket stays the same (so no datagram is refused, and the
// ones that arrive meanwhile wait in its buffer), and the table, ids,
// proofs, keys and cookie keys go with it, so players see only a pause.
void Tarnwick::PauseForHandOver() {
  Host& h = *h_;
  if (!h.running.load(std::memory_order_relaxed)) return;
  h.stop.store(true, std::memory_order_relaxed);
  if (h.thread.joinable()) h.thread.join();
  h.Out()->Flush();
  std::lock_guard<std::mutex> lock(h.mu);
  h.StopKernelFanout();
}

void Tarnwick::ResumeAfterHandOver() {
  Host& h = *h_;
  if (!h.running.load(std::memory_order_relaxed) || h.thread.joinable()) return;
  if (h.kernel_fanout_wanted) h.StartKernelFanout();
  h.stop.store(false, std::memory_order_relaxed);
  h.thread = std::thread(&Host::Run, &h);
  pthread_setname_np(h.thread.native_handle(), "tarnwick-recv");
}

Snapshot Tarnwick::Capture() const {
  std::lock_guard<std::mutex> lock(h_->mu);
  return h_->core.Capture(h_->clock());
}

// Only a UDP socket of either family, bound to the port this relay was told
// to serve (a changed --port or --bind is a new socket, not the old one).
bool Tarnwick::Adopt(UniqueFd sock, const Snapshot& state, std::string& why, size_t* dropped) {
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (!sock.valid() || ::getsockopt(sock.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_DGRAM) {
    why = "the descriptor handed over is not a UDP socket";
    return false;
  }
  len = sizeof domain;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
      (domain != AF_INET && domain != AF_INET6)) {
    why = "the descriptor handed over is not an IPv4 or IPv6 socket";
    return false;
  }
  GhostAddr local;
  local.len = sizeof local.ss;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local.ss), &local.len) != 0 ||
      GhostAddrPort(local) == 0) {
    why = "the socket handed over is not bound";
    return false;
  }
  if (h_->port != 0 && GhostAddrPort(local) != h_->port) {
    why = "the socket handed over is bound to port " + std::to_string(GhostAddrPort(local)) +
          ", not " + std::to_string(h_->port);
    return false;
  }
  if (!h_->bind.empty()) {
    GhostAddr want;
    GhostAddrParse(h_->bind.c_str(), GhostAddrPort(local), want);
    if (!GhostAddrEqual(want, local)) {
      why = "the socket handed over is not bound to --bind " + h_->bind;
      return false;
    }
  }
  size_t lost = 0;
  {
    std::lock_guard<std::mutex> lock(h_->mu);
    h_->core.Restore(state, lost);
  }
  if (dropped != nullptr) *dropped = lost;
  h_->adopted = std::move(sock);
  return true;
}

}  // namespace korvid::native_ghost
