// SPDX-License-Identifier: MIT
// The relay service: one UDP socket, one receive thread, one client table.
// This header is the engine's whole public surface. Where a datagram goes:
// korvid_native_tarnwick.cpp (the loop and the frame), then by type
// _admission.cpp (a Join or Ping: strangers, tokens, seats), _verify.cpp
// (proofs and cookies), _hello.cpp, _pose.cpp or _rooms.cpp, and out
// through _egress.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvid_native_ghost_budget.h"
#include "korvid_native_ghost_clock.h"
#include "korvid_native_ghost_connections.h"
#include "korvid_native_ghost_cookie.h"
#include "korvid_native_ghost_fd.h"
#include "korvid_native_ghost_host_watch.h"
#include "korvid_native_ghost_metrics.h"
#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_recv_batch.h"
#include "korvid_native_ghost_self_guard.h"
#include "korvid_native_ghost_send_report.h"
#include "korvid_native_ghost_send_batch.h"
#include "korvid_native_ghost_session_ids.h"
#include "korvid_native_ghost_sink.h"
#include "korvid_native_ghost_snapshot.h"
#include "korvid_native_ghost_table.h"
#include "korvid_native_ghost_token.h"
#include "korvid_native_ghost_warn_limiter.h"
#include "korvid_native_kernel_fanout.h"

namespace korvid::native_ghost {

class Tarnwick {
 public:
  explicit Tarnwick(uint16_t port);
  ~Tarnwick();
  Tarnwick(const Tarnwick&) = delete;
  Tarnwick& operator=(const Tarnwick&) = delete;

  bool Start();
  // The errno of the last failed Start (0 after a successful one).
  int StartError() const { return start_error_; }
  void Stop();
  bool running() const { return running_.load(std::memory_order_relaxed); }
  uint16_t port() const { return port_; }
  // The port the socket actually got (differs from port() when that is 0);
  // 0 while not running.
  uint16_t BoundPort() const;
  // The socket buffers asked for, room for bursts (the default, about
  // 208 KB, holds some 256 poses), and what the kernel granted (after Start).
  static constexpr int kBufferBytesAsked = 4 << 20;
  int granted_receive_buffer() const { return granted_rcv_; }
  int granted_send_buffer() const { return granted_snd_; }
  size_t ClientCount() const;
  // For the host to publish, at its own pace (about once a second): the
  // codes of at most `max` rooms in use (those the room list shows, oldest
  // first), and which of `codes` are in use. Both hold the lock for what
  // they return, never for the whole table.
  std::vector<std::string> RoomCodes(size_t max) const;
  std::vector<std::string> RoomsInUse(const std::vector<std::string>& codes) const;

  void SetLockedRoom(const char* room);
  void SetMaxClients(uint32_t max_clients) {
    max_clients_ = max_clients;
    metrics_.max_clients.Set(max_clients);
  }
  void SetVerbose(bool verbose) { verbose_.store(verbose); }
  // Reply budgets per source address; the defaults suit honest use. Call
  // before Start.
  void SetBudgetLimits(const BudgetLimits& limits) { budget_.SetLimits(limits); }
  // While draining, Joins and Pings from new addresses are refused
  // ("draining"); known clients are served as usual. For a graceful stop.
  void SetDraining(bool draining) {
    draining_.store(draining);
    metrics_.draining.Set(draining ? 1 : 0);
  }
  // For relays open to the internet: a stranger is admitted only once it
  // has shown it receives at its address, by sending back the cookie of
  // the relay's Challenge (which costs the relay no state); session ids are
  // random; and a member's datagrams count only with the secret proof its
  // Hello gave it. Call before Start.
  void SetVerifySenders(bool on) { verify_senders_ = on; }
  bool verify_senders() const { return verify_senders_; }
  // Re-reads the host's addresses for the loop guard and the in-kernel
  // fan-out. A running relay does it whenever the host's addresses or
  // interfaces change (and every 30 s): rarely needed by hand. False, with
  // a W line the first time, when they cannot be read.
  bool RefreshLocalAddresses();
  // Listen on one address only (an IPv4 or IPv6 literal); empty, the
  // default: every address, IPv4 and IPv6. False when the text is not an
  // address. Call before Start.
  bool SetBindAddress(const std::string& literal) {
    GhostAddr probe;
    if (!literal.empty() && !GhostAddrParse(literal.c_str(), 0, probe)) return false;
    bind_ = literal;
    return true;
  }
  // An address by which the outside reaches this relay (NAT, a load
  // balancer): "ADDR" (the relay's port) or "ADDR:PORT", "[IPv6]:PORT".
  // Datagrams from it are dropped like datagrams from the relay's own
  // endpoint, so forged members there cannot loop it. False when the text is
  // not of that form. Call before Start.
  bool AddPublicAddress(const std::string& text);
  // Generic segmentation offload for forwarded copies (on by default).
  // Call before Start.
  void SetSegmentation(bool on) { segmentation_ = on; }
  // Poses copied to their rooms inside the kernel, at the interfaces the
  // relay receives on (korvid_native_kernel_fanout.h). Start tries it and,
  // where it cannot load or attach, says why in a W line and runs in user
  // space. Call before Start.
  void SetKernelFanout(bool on) {
    kernel_fanout_wanted_ = on;
    metrics_.kernel_fanout_requested.Set(on ? 1 : 0);
  }
  bool kernel_fanout_active() const { return metrics_.kernel_fanout.Get() != 0; }
  // Join tokens: with keys, only holders of a valid token are admitted, a
  // move needs a token for the new room, one player id holds one seat, and
  // the room list answers members only. nullptr: anyone may join. Safe
  // while running (a reload): clients already admitted stay.
  void SetJoinKeys(std::shared_ptr<const JoinKeys> keys) {
    std::lock_guard<std::mutex> lock(mu_);
    join_keys_ = std::move(keys);
  }
  // Unix seconds, for token expiry (the wall clock by default).
  void SetWallClock(int64_t (*wall)()) { wall_ = wall; }
  // The time source of the receive loop; the monotonic clock by default.
  // Call before Start.
  void SetClock(double (*clock)()) { clock_ = clock; }

  // Handing the relay to another process (korvid_native_tarnwick_handover.cpp).
  // The old one pauses: its receive loop stops and what it queued is sent,
  // the socket stays open (datagrams wait in it), the kernel fan-out is let
  // go so the next process can attach its own. It then captures its state
  // and passes the socket on; if the hand-over fails it resumes, and
  // nobody but the queue in the socket noticed.
  void PauseForHandOver();
  void ResumeAfterHandOver();
  Snapshot Capture() const;
  int socket_fd() const { return sock_.get(); }
  // The new one adopts the socket and the state before Start, which then
  // serves from that socket instead of binding one. False with `why` when
  // the descriptor is not a UDP socket or the state does not fit.
  bool Adopt(UniqueFd sock, const Snapshot& state, std::string& why);

  const RelayMetrics& metrics() const { return metrics_; }
  // For a door that counts its own series into the same set (the
  // WebSocket server's ws_* counters, which only it writes).
  RelayMetrics& door_metrics() { return metrics_; }

  // The seam every datagram passes through, shared by the receive thread,
  // tests, fuzzers and benchmarks: n bytes received from `from` at time
  // `now` are checked for acceptance, handled, and followed by the sweep.
  // A connection's message comes this way too, `from` being its record.
  void OnDatagram(const GhostAddr& from, const PacketBuf& p, int n, double now);
  // A connection ended: its member, if any, is forgotten at once.
  void OnConnectionClosed(const GhostAddr& record, double now);
  // Members over connections (the WebSocket server's, or a test's): their
  // messages are taken from the hub between datagrams, and what they are
  // sent is put on it. Set before Start, or while no datagram is handled;
  // the hub outlives the relay's use of it.
  void SetConnectionHub(ConnectionHub* hub) { hub_ = hub; }
  // A receive that brought nothing: only the sweep runs.
  void OnIdle(double now);
  // Where replies and forwarded poses go. nullptr (the default) is the
  // relay's own socket. Set it while the relay is not handling datagrams.
  void SetSink(GhostSink* sink) {
    sink_ = sink;
    if (sink_ != nullptr) sink_->SetReport(&send_report_);
  }

 private:
  friend class TarnwickTestPeer;

  using Client = ClientTable::Client;

  // The loop and the frame (korvid_native_tarnwick.cpp).
  void Run();
  // What the WebSocket members sent since the last pass, handled in order.
  size_t DrainConnections();
  // Until a datagram or a connection's message arrives, or the receive
  // time-out passes.
  bool SleepForInput();
  template <typename F>
  void Guarded(F&& f);
  void HandlePacket(const GhostAddr& from, const PacketBuf& p, double now);
  void Sweep(double now);

  // Join and Ping (korvid_native_tarnwick_admission.cpp): a member's, or a
  // stranger's, which admission turns into a member or refuses.
  void HandleRequest(const GhostAddr& from, Client* me, const PacketBuf& p, double now);
  Client* Admit(const GhostAddr& from, const Request& r, double now);
  uint32_t NextSessionId();
  bool TokenAdmits(const GhostAddr& from, const Request& r, double now, JoinToken& token);
  bool TokenAllowsMove(const Client& me, const Request& r, const GhostAddr& from, double now);
  // Counts and logs it; what the refusal Hello says.
  RefusalReason CountTokenRefusal(TokenVerdict v, const GhostAddr& from, double now);

  // Sender verification (korvid_native_tarnwick_verify.cpp). A
  // connection's address is proven by the connection itself: only datagram
  // senders are challenged and asked for proofs.
  bool Verifies(const GhostAddr& from) const {
    return verify_senders_ && !GhostAddrIsConnection(from);
  }
  // A stranger's request: true when its cookie shows it receives at its
  // address; otherwise it is challenged (or, too old to be, refused).
  bool Vouched(const GhostAddr& from, const Request& r, double now);
  // A member's request: its proof, or a valid cookie, shows it is the
  // member's own.
  bool Proven(const Client& me, const Request& r, const GhostAddr& from, double now);
  // Bytes 0-3 of a pose, or a Leave's payload, hold the member's proof.
  static bool CarriesProof(const Client& me, const PacketBuf& p);
  // A datagram from a member's address that does not show its proof:
  // counted, limited, and (a request, within the limit) challenged.
  void Unproven(Client& me, const Request* r, const GhostAddr& from, double now);
  // A List on a verifying relay: true when it may be answered.
  bool ListVouched(const GhostAddr& from, const PacketBuf& p, double now);
  void Challenge(const GhostAddr& to, uint64_t nonce, const uint8_t* cookie);

  // The handlers (korvid_native_tarnwick_{hello,pose,rooms}.cpp).
  void HandleJoin(Client& me, const Request& r, const GhostAddr& from, double now);
  void BuildHello(const Client& me, const Request& r, PacketBuf& out);
  void AssignRandomRoom(Client& me, double now);
  // To every other member of the room; with `connections_only`, to those
  // the kernel fan-out cannot reach (it has copied it to the rest).
  void HandlePose(Client& me, const PacketBuf& p, double now, bool connections_only = false);
  // A pose the kernel fan-out copied and sent up marked: true when it was
  // one (from a member that may send it), handled; false: an ordinary
  // datagram after all.
  bool HandleKernelCopied(const GhostAddr& from, const PacketBuf& p, double now);
  void HandleLeave(const Client& me, const GhostAddr& from);
  void HandleList(const GhostAddr& from, Client* member, const PacketBuf& p, double now);
  void BuildRoomList(PacketBuf& out);

  // Everything the relay sends, by the rules it leaves under.
  enum class Outgoing {
    kHello,              // to a member
    kRefusal,            // to a member, or to an address that showed it receives
    kRefusalToStranger,  // to an address that showed nothing
    kChallenge,          // never larger than what it answers: no budget
    kRooms,
    kPoseCopy,           // to a member the rights say may receive
  };
  // The one way out (korvid_native_tarnwick_egress.cpp): handlers name the
  // kind and the recipient (`member`, the recipient's record when it has
  // one); the gate applies that kind's budget or recipient rule and queues
  // the datagram, which is counted once the kernel takes it. `build`
  // returns the packet and runs only when the gate is open, so a held
  // reply costs no work.
  template <typename Build>
  void Emit(Outgoing kind, const GhostAddr& to, Client* member, double now, Build&& build) {
    if (GateOpen(kind, to, member, now)) Queue(kind, to, build());
  }
  bool GateOpen(Outgoing kind, const GhostAddr& to, Client* member, double now);
  // The refusal Hello: session id 0, the version and the reason, every
  // other byte 0, and the request's nonce when it sent one. A request
  // shorter than its record is never answered.
  void Refuse(const GhostAddr& to, Client* member, double now, RefusalReason why,
              const Request& r, Outgoing kind = Outgoing::kRefusal);
  void Queue(Outgoing kind, const GhostAddr& to, const PacketBuf& p);

  void UpdateGauges();
  void StartKernelFanout();
  void StopKernelFanout();
  // The host's interfaces or addresses changed (the watch's thread).
  void OnHostChange();
  void SyncKernelFanout(bool starting);
  // Adds what the kernel copied into the counters and renews its lease.
  void AddKernelCounts();
  void CountType(uint8_t type);
  // A "W" line about `from`, through the repeated-warning summary.
  void Warn(const LogEvent& e, const GhostAddr& from, double now);
  GhostSink* Out() { return sink_ != nullptr ? sink_ : socket_sink_.get(); }
  bool verbose() const { return verbose_.load(std::memory_order_relaxed); }

  UniqueFd sock_;
  UniqueFd adopted_;  // a socket handed over, for Start to serve from
  uint16_t port_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  uint32_t max_clients_ = 64;
  bool verify_senders_ = false;
  bool segmentation_ = true;
  bool kernel_fanout_wanted_ = false;
  ConnectionHub* hub_ = nullptr;
  std::string bind_;
  std::vector<SelfGuard::Public> public_;
  int start_error_ = 0;
  double (*clock_)() = &GhostMonotonicSeconds;
  int64_t (*wall_)() = &GhostWallSeconds;
  std::atomic<bool> verbose_{false};
  std::atomic<bool> draining_{false};
  RelayMetrics metrics_;
  SendReport send_report_{metrics_};
  std::unique_ptr<GhostBatchSink> socket_sink_;  // made by Start
  GhostSink* sink_ = nullptr;

  // Guards everything below it. The receive thread holds it for the whole
  // of each datagram and each sweep; ClientCount, SetLockedRoom,
  // RefreshLocalAddresses and Stop take it briefly. Everything above is
  // either set before Start, atomic, or the receive thread's alone.
  mutable std::mutex mu_;
  ClientTable clients_;
  uint32_t next_session_ = 1;
  RandomIds random_ids_;
  RandomIds proofs_;
  CookieJar cookies_;
  SelfGuard self_guard_;
  std::atomic<bool> addresses_ok_{true};
  int granted_rcv_ = 0, granted_snd_ = 0;  // the last read of them worked
  bool locked_ = false;
  char locked_room_[kGhostMaxRoomLen] = {};
  uint8_t locked_room_len_ = 0;
  ReplyBudget budget_;
  WarnLimiter warn_limiter_;
  // Mirrors clients_ into the kernel while it is loaded. Set before the
  // watch starts and reset after it stops, so the watch may use it
  // without the lock for what only it touches (interfaces).
  std::unique_ptr<KernelFanout> fanout_;
  std::unique_ptr<HostWatch> host_watch_;
  double next_fanout_tick_ = 0.0;
  std::shared_ptr<const JoinKeys> join_keys_;
};

}  // namespace korvid::native_ghost
