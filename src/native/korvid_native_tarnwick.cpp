// SPDX-License-Identifier: MIT
// Relay lifecycle, the receive loop, and the per-datagram frame: find the
// sender, dispatch on the type, sweep. Join and Ping go to
// korvid_native_tarnwick_admission.cpp, the rest to the handlers in
// korvid_native_tarnwick_{hello,pose,rooms}.cpp, and everything they send
// leaves through korvid_native_tarnwick_egress.cpp.
#include "korvid_native_tarnwick.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "korvid_native_ghost_log.h"
#include "korvid_native_ghost_times.h"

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

Tarnwick::Tarnwick(uint16_t port) : port_(port) { metrics_.max_clients.Set(max_clients_); }

Tarnwick::~Tarnwick() { Stop(); }

bool Tarnwick::Start() {
  if (running_.load(std::memory_order_relaxed)) return true;
  start_error_ = 0;
  UniqueFd sock = adopted_.valid() ? std::move(adopted_) : OpenListeningSocket(bind_, port_);
  if (!sock.valid()) {
    start_error_ = errno;
    return false;
  }
  sock_ = std::move(sock);
  GhostSockSetRecvTimeout(sock_.get(), kRecvTimeoutMs);
  GhostSockSetBuffers(sock_.get(), kBufferBytesAsked, granted_rcv_, granted_snd_);
  GhostSockCountDrops(sock_.get());
  if (!socket_sink_) socket_sink_ = std::make_unique<GhostBatchSink>();
  socket_sink_->SetSocket(sock_.get());
  socket_sink_->SetReport(&send_report_);
  socket_sink_->SetSegmentation(segmentation_);
  metrics_.bound.Set(1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    self_guard_.SetPort(BoundPort());
    self_guard_.SetPublicEndpoints(public_);
  }
  RefreshLocalAddresses();
  if (kernel_fanout_wanted_) StartKernelFanout();
  host_watch_ = std::make_unique<HostWatch>([this] { OnHostChange(); });
  host_watch_->Start();
  running_.store(true, std::memory_order_relaxed);
  stop_.store(false, std::memory_order_relaxed);
  // Healthy from the start, not only once the thread has first run.
  metrics_.loop_ns.Set(static_cast<uint64_t>(GhostMonotonicSeconds() * 1e9));
  thread_ = std::thread(&Tarnwick::Run, this);
  // Named, so top -H and a benchmark can tell it from the other threads.
  pthread_setname_np(thread_.native_handle(), "tarnwick-recv");
  return true;
}

void Tarnwick::Stop() {
  if (!running_.load(std::memory_order_relaxed)) return;
  if (host_watch_) host_watch_->Stop();
  host_watch_.reset();
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
  if (sock_.valid()) {
    sock_.reset();
    socket_sink_->SetSocket(-1);
  }
  metrics_.bound.Set(0);
  running_.store(false, std::memory_order_relaxed);
  // Session numbering and the locked room survive a restart.
  std::lock_guard<std::mutex> lock(mu_);
  StopKernelFanout();
  clients_.Clear();
}

void Tarnwick::StartKernelFanout() {
  KernelFanout::Options o;
  o.port = BoundPort();
  // Map memory is taken up front: past this many slots, clients are left
  // out of the maps, and their rooms' poses go up to the relay.
  o.capacity = std::min<uint32_t>(max_clients_, kKernelFanoutSlots);
  o.check_proof = verify_senders_;
  o.bind = bind_;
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
    std::lock_guard<std::mutex> lock(mu_);
    fanout_ = std::move(f);
    clients_.SetMirror(fanout_.get());
    clients_.Remirror();  // members a take-over brought in, if any
    next_fanout_tick_ = 0.0;
  }
  RefreshLocalAddresses();  // into its map too
  SyncKernelFanout(true);
}

void Tarnwick::OnHostChange() {
  RefreshLocalAddresses();
  if (fanout_) SyncKernelFanout(false);
}

// Attached where the relay receives, as interfaces come and go; copying in
// the kernel is on while at least one is attached.
void Tarnwick::SyncKernelFanout(bool starting) {
  size_t before = static_cast<size_t>(metrics_.kernel_fanout_interfaces.Get());
  KernelFanout::Sync sync = fanout_->SyncInterfaces();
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
                  bind_.empty() ? " but loopback" : " holding --bind " + bind_,
                  starting ? ", and attaches to it then" : "");
  }
  metrics_.kernel_fanout_interfaces.Set(sync.now);
  metrics_.kernel_fanout.Set(sync.now > 0 ? 1 : 0);
}

// Detaches; the program's last counts are kept. Called with mu_ held.
void Tarnwick::StopKernelFanout() {
  if (!fanout_) return;
  AddKernelCounts();
  clients_.SetMirror(nullptr);
  fanout_.reset();
  metrics_.kernel_fanout.Set(0);
  metrics_.kernel_fanout_interfaces.Set(0);
}

void Tarnwick::AddKernelCounts() {
  KernelFanout::Counts k = fanout_->Tick();
  metrics_.received.Add(k.poses + k.chunks);
  metrics_.accepted.Add(k.poses + k.chunks);
  metrics_.kernel_poses.Add(k.poses + k.chunks);
  metrics_.rx_pose.Add(k.poses);
  metrics_.rx_pose_chunk.Add(k.chunks);
  metrics_.sent_pose.Add(k.copies);
  metrics_.bytes_pose.Add(k.copy_bytes);
  metrics_.send_err_other.Add(k.copy_failed);
  metrics_.kernel_sampled.Add(k.sampled);
  metrics_.kernel_uncleared.Add(k.uncleared);
}

uint16_t Tarnwick::BoundPort() const {
  if (!sock_.valid()) return 0;
  GhostAddr a;
  a.len = sizeof a.ss;
  if (::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&a.ss), &a.len) != 0) {
    return 0;
  }
  return GhostAddrPort(a);
}

size_t Tarnwick::ClientCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

std::vector<std::string> Tarnwick::RoomCodes(size_t max) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  if (max == 0) return out;
  clients_.ForEachListedRoom(
      [&](const char* code, uint8_t len, uint32_t, const ClientTable::Room&) {
        out.emplace_back(code, len);
        return out.size() < max;
      });
  return out;
}

std::vector<std::string> Tarnwick::RoomsInUse(const std::vector<std::string>& codes) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const std::string& c : codes) {
    if (c.size() <= kGhostMaxRoomLen &&
        clients_.RoomListed(c.data(), static_cast<uint8_t>(c.size()))) {
      out.push_back(c);
    }
  }
  return out;
}

void Tarnwick::SetLockedRoom(const char* room) {
  std::lock_guard<std::mutex> lock(mu_);
  RoomSet(locked_room_, locked_room_len_, room);
  locked_ = locked_room_len_ != 0;
}

bool Tarnwick::AddPublicAddress(const std::string& text) {
  SelfGuard::Public p;
  if (!SelfGuard::ParsePublic(text, p)) return false;
  public_.push_back(p);
  std::lock_guard<std::mutex> lock(mu_);
  self_guard_.SetPublicEndpoints(public_);
  return true;
}

// A failure keeps the last list, and is said once until a read works
// again: without the list the loop guard knows only loopback and
// --public-address, which an operator must hear about.
bool Tarnwick::RefreshLocalAddresses() {
  std::vector<in6_addr> addrs;
  bool ok = SelfGuard::HostAddresses(addrs);  // outside the lock: a syscall
  int why = errno;
  if (!ok) {
    if (addresses_ok_.exchange(false)) {
      StandaloneLog("W", "cannot read this host's addresses ({}): the loop guard knows only "
                    "127.0.0.0/8, ::1 and --public-address; retrying every 30 s",
                    std::strerror(why));
    }
    return false;
  }
  if (!addresses_ok_.exchange(true)) {
    StandaloneLog("W", "this host's addresses read again ({} found): the loop guard is whole",
                  addrs.size());
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (fanout_) fanout_->SetLocalAddresses(addrs);
  self_guard_.SetLocalAddresses(std::move(addrs));
  return true;
}

void Tarnwick::Run() {
  GhostRecvBatch received;
  // With connections, a poll says which side has input, so a pass woken by
  // a message does not also ask the socket (a syscall) for nothing.
  bool socket_ready = true;
  while (!stop_.load(std::memory_order_relaxed)) {
    metrics_.loop_ns.Set(static_cast<uint64_t>(GhostMonotonicSeconds() * 1e9));
    // Without connections the socket's receive time-out paces the loop;
    // with them, a poll on the socket and the hub does.
    int n = hub_ == nullptr || socket_ready ? received.Receive(sock_.get(), hub_ == nullptr) : 0;
    if (n > 0) metrics_.kernel_drops.Set(received.kernel_drops());
    size_t messages = hub_ != nullptr ? DrainConnections() : 0;
    if (n <= 0 && messages == 0 && hub_ != nullptr) {
      socket_ready = SleepForInput();
      continue;
    }
    // Sweeping on idle too, so silent clients leave the count even when no
    // traffic arrives.
    if (n <= 0 && messages == 0) Guarded([&] { OnIdle(clock_()); });
    // One at a time, in arrival order, each with its own time and sweep.
    for (int i = 0; i < n; ++i) {
      Guarded([&] {
        if (received.size(i) == 0) {
          metrics_.received.Add();
          metrics_.dropped_size.Add();
          OnIdle(clock_());
        } else {
          OnDatagram(received.from(i), received.packet(i), received.size(i), clock_());
        }
      });
    }
    Out()->Flush();
    if (hub_ != nullptr) {
      hub_->Kick();
      // A short batch emptied the socket; the next poll sees whatever came
      // since.
      socket_ready = n == GhostRecvBatch::kMax;
    }
  }
}

size_t Tarnwick::DrainConnections() {
  // A bounded share per pass, so datagrams are not kept waiting.
  constexpr size_t kPerPass = 256;
  return hub_->Drain(
      [&](ConnectionHub::Event e, const GhostAddr& record, const uint8_t* data, size_t n) {
        Guarded([&] {
          if (e == ConnectionHub::Event::kClosed) {
            OnConnectionClosed(record, clock_());
            return;
          }
          // Into a buffer of a datagram's size, as a datagram is received.
          static thread_local PacketBuf p;
          std::memcpy(&p, data, n);
          OnDatagram(record, p, static_cast<int>(n), clock_());
        });
      },
      kPerPass);
}

// True when the socket may have input (an error pending counts: reading
// is what clears it).
bool Tarnwick::SleepForInput() {
  if (!hub_->MaySleep()) return true;
  pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {hub_->receive_fd(), POLLIN, 0}};
  int ready = ::poll(fds, 2, kRecvTimeoutMs);
  hub_->Awake(fds[1].revents != 0);
  if (ready == 0) Guarded([&] { OnIdle(clock_()); });
  return ready < 0 || fds[0].revents != 0;
}

void Tarnwick::OnConnectionClosed(const GhostAddr& record, double now) {
  std::lock_guard<std::mutex> lock(mu_);
  Client* me = clients_.Find(record);
  if (me == nullptr) return;
  if (verbose()) StandaloneLog("I", "{} left (connection closed)", record);
  clients_.Remove(*me);
  metrics_.leaves.Add();
  UpdateGauges();
  (void)now;
}

// Whatever one datagram throws is logged, and the loop goes on.
template <typename F>
void Tarnwick::Guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    StandaloneLog("W", "relay thread exception: {}", e.what());
  } catch (...) {
    StandaloneLog("W", "relay thread unknown exception");
  }
}

void Tarnwick::OnDatagram(const GhostAddr& from, const PacketBuf& p, int n,
                          double now) {
  // The kernel counted the pose a marked copy is of: it is not counted again.
  bool marked = n >= static_cast<int>(sizeof(p.h)) && (p.h.type & KernelFanout::kTypeCopied) &&
                !GhostAddrIsConnection(from) && PacketCheck(&p, n) == PacketVerdict::kAccepted;
  if (marked && HandleKernelCopied(from, p, now)) {
    Sweep(now);
    return;
  }
  if (!GhostAddrIsConnection(from)) metrics_.received.Add();  // a message: counted at its door
  switch (PacketCheck(&p, n)) {
    case PacketVerdict::kAccepted:
      break;
    case PacketVerdict::kTooShort:
      metrics_.dropped_size.Add();
      return;
    case PacketVerdict::kBadMagic:
      metrics_.dropped_magic.Add();
      return;
    case PacketVerdict::kBadPayloadSize:
      metrics_.dropped_payload_size.Add();
      return;
  }
  metrics_.accepted.Add();
  CountType(p.h.type);
  HandlePacket(from, p, now);
  Sweep(now);
}

void Tarnwick::OnIdle(double now) { Sweep(now); }

void Tarnwick::CountType(uint8_t type) {
  switch (type) {
    case kTypeJoin: metrics_.rx_join.Add(); break;
    case kTypeHello: metrics_.rx_hello.Add(); break;
    case kTypePose: metrics_.rx_pose.Add(); break;
    case kTypePing: metrics_.rx_ping.Add(); break;
    case kTypePong: metrics_.rx_pong.Add(); break;
    case kTypeLeave: metrics_.rx_leave.Add(); break;
    case kTypePoseChunk: metrics_.rx_pose_chunk.Add(); break;
    case kTypeList: metrics_.rx_list.Add(); break;
    case kTypeRooms: metrics_.rx_rooms.Add(); break;
    default: metrics_.rx_other.Add(); break;
  }
}

void Tarnwick::HandlePacket(const GhostAddr& from, const PacketBuf& p,
                            double now) {
  std::lock_guard<std::mutex> lock(mu_);
  // A connection has no address a loop could be made with.
  switch (GhostAddrIsConnection(from) ? SelfGuard::kOk : self_guard_.Check(from)) {
    case SelfGuard::kOk:
      break;
    case SelfGuard::kPortZero:
      metrics_.dropped_port_zero.Add();
      return;
    case SelfGuard::kOwnEndpoint:
      metrics_.dropped_own_endpoint.Add();
      return;
  }
  Client* me = clients_.Find(from);
  switch (p.h.type) {
    case kTypeJoin:
    case kTypePing:
      HandleRequest(from, me, p, now);
      break;
    case kTypeList:
      HandleList(from, me, p, now);
      break;
    case kTypePose:
    case kTypePoseChunk:
    case kTypeLeave:
      if (me == nullptr) {
        metrics_.dropped_not_member.Add();
      } else if (Verifies(from) && !CarriesProof(*me, p)) {
        Unproven(*me, nullptr, from, now);
      } else if (p.h.type == kTypeLeave) {
        HandleLeave(*me, from);
        metrics_.leaves.Add();
      } else {
        HandlePose(*me, p, now);
      }
      break;
    default:  // Hello, Pong, Rooms, Challenge and unknown types
      if (me == nullptr) metrics_.dropped_not_member.Add();
      break;
  }
  UpdateGauges();
}

void Tarnwick::Warn(const LogEvent& e, const GhostAddr& from, double now) {
  if (warn_limiter_.Allow(e, from, now)) {
    LogWriter::Get().Submit(e);
  } else {
    metrics_.log_suppressed.Add();
  }
}

void Tarnwick::UpdateGauges() {
  metrics_.clients.Set(clients_.size());
  metrics_.rooms.Set(clients_.room_count());
}

void Tarnwick::Sweep(double now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (now <= 0.0) return;
  warn_limiter_.Tick(now, [](const LogEvent& e) { LogWriter::Get().Submit(e); });
  send_report_.Tick(now);
  if (fanout_ && now >= next_fanout_tick_) {
    next_fanout_tick_ = now + 1.0;
    AddKernelCounts();
  }
  size_t before = clients_.size();
  // A refused client admitted by the packet just handled goes at once,
  // with its W line said: nothing more to tell about it.
  bool tell = verbose();
  clients_.Expire(now, kClientTimeoutSec, [&](const Client& c) {
    if (tell && c.last_seen != 0.0) {
      StandaloneLog("I", "{} timed out (silent for {} s, session {})", c.addr,
                    static_cast<int>(kClientTimeoutSec), c.session_id);
    }
  });
  if (clients_.size() != before) {
    metrics_.expiries.Add(before - clients_.size());
    UpdateGauges();
  }
}

}  // namespace korvid::native_ghost
