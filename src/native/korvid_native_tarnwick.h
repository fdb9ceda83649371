// SPDX-License-Identifier: MIT
// The relay service: one UDP socket, one receive thread, the connections'
// hub, the in-kernel fan-out and the host watch around one RelayCore
// (korvid_native_relay_core.h), which makes every decision. A datagram comes
// in through korvid_native_ghost_recv_batch.h, is judged by the core, and
// leaves through the egress gate into the sink. Settings are for before
// Start unless said; the lock is the host's, taken for each datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvid_native_ghost_connections.h"
#include "korvid_native_ghost_fd.h"
#include "korvid_native_ghost_metrics.h"
#include "korvid_native_ghost_sink.h"
#include "korvid_native_ghost_snapshot.h"
#include "korvid_native_ghost_token.h"
#include "korvid_native_relay_config.h"

namespace korvid::native_ghost {

class Tarnwick {
 public:
  explicit Tarnwick(uint16_t port);
  ~Tarnwick();
  Tarnwick(const Tarnwick&) = delete;
  bool Start();
  int StartError() const;  // the errno of the last failed Start
  void Stop();
  bool running() const;
  uint16_t port() const;
  uint16_t BoundPort() const;  // what the socket got (port() may be 0); 0 when stopped
  static constexpr int kBufferBytesAsked = 4 << 20;  // room for bursts; and granted:
  int granted_receive_buffer() const;
  int granted_send_buffer() const;
  size_t ClientCount() const;
  // Codes of at most `max` rooms in use (oldest first); which of `codes` are.
  std::vector<std::string> RoomCodes(size_t max) const;
  std::vector<std::string> RoomsInUse(const std::vector<std::string>& codes) const;

  // What the relay decides by (korvid_native_relay_config.h says what each means).
  void SetLockedRoom(const char* room);  // safe while running
  void SetMaxClients(uint32_t max_clients, CapShares shares = {});
  void SetVerbose(bool verbose);        // safe while running
  void SetDraining(bool draining);      // safe while running
  void SetVerifySenders(bool on);
  bool verify_senders() const;
  void SetSealedOnly(bool on);  // older forms over datagrams refused (reason 1)
  void SetBudgetLimits(const BudgetLimits& limits);
  void SetJoinKeys(std::shared_ptr<const JoinKeys> keys);  // safe while running: a reload
  void SetWallClock(int64_t (*wall)());  // Unix seconds, for token expiry
  void SetClock(double (*clock)());      // the receive loop's time source
  // The long-term key sealed sessions prove (a fresh one, kept nowhere, by default).
  void SetRelayKey(const uint8_t secret[32]);
  std::string RelayPublicKey() const;  // 64 hex digits

  // Where it listens (a literal; empty: all of IPv4 and IPv6), addresses the
  // outside reaches it by ("ADDR[:PORT]"), offload, the in-kernel fan-out.
  bool SetBindAddress(const std::string& literal);
  bool AddPublicAddress(const std::string& text);
  void SetSegmentation(bool on);
  void SetKernelFanout(bool on);
  bool kernel_fanout_active() const;
  bool RefreshLocalAddresses();  // done by itself when they change, and every 30 s

  // Hand-over to another process: the old one pauses (its loop stops, what
  // it queued is sent, the socket stays open, the fan-out is let go),
  // captures its state and passes the socket on, or resumes if that fails.
  // The new one adopts both before Start.
  void PauseForHandOver();
  void ResumeAfterHandOver();
  Snapshot Capture() const;
  int socket_fd() const;
  // Past --max-clients the most recently active are kept; `dropped`, how many not.
  bool Adopt(UniqueFd sock, const Snapshot& state, std::string& why, size_t* dropped = nullptr);

  const RelayMetrics& metrics() const;
  RelayMetrics& door_metrics();  // for a door that counts its own series (ws_*)
  // The seams for the receive thread, tests, fuzzers and benchmarks: n
  // bytes from `from` (a connection's record) at `now`; nothing; an end.
  void OnDatagram(const GhostAddr& from, const PacketBuf& p, int n, double now);
  void OnIdle(double now);
  void OnConnectionClosed(const GhostAddr& record, double now);
  // Members over connections (the hub outlives the relay's use of it), and
  // where datagrams go (nullptr: the relay's socket).
  void SetConnectionHub(ConnectionHub* hub);
  void SetSink(GhostSink* sink);

  struct Host;
 private:
  friend class TarnwickTestPeer;
  std::unique_ptr<Host> h_;
};

}  // namespace korvid::native_ghost
