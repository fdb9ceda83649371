// SPDX-License-Identifier: MIT
// What a Tarnwick holds (korvid_native_tarnwick.cpp is its only writer):
// the socket and its thread, the hub, the fan-out and the host watch, and
// the core they serve, behind the one lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvid_native_ghost_clock.h"
#include "korvid_native_ghost_host_watch.h"
#include "korvid_native_ghost_send_batch.h"
#include "korvid_native_ghost_send_report.h"
#include "korvid_native_kernel_fanout.h"
#include "korvid_native_relay_core.h"
#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {

struct Tarnwick::Host {
  explicit Host(uint16_t p) : port(p) {}

  void Run();
  // What the connections sent since the last pass, handled in order.
  size_t DrainConnections();
  // Until a datagram or a message arrives, or the receive time-out passes.
  bool SleepForInput();
  template <typename F>
  void Guarded(F&& f);
  // Each datagram's aftermath the core does not see: send failures told,
  // the fan-out's counts taken in.
  void Tick(double now);
  void StartKernelFanout();
  void StopKernelFanout();  // with mu held
  void OnHostChange();
  // The host's addresses into the loop guard and the fan-out; a failure
  // is said once until a read works again.
  bool RefreshAddresses();
  void SyncKernelFanout(bool starting);
  void AddKernelCounts();  // with mu held
  GhostSink* Out() { return sink != nullptr ? sink : socket_sink.get(); }
  bool verbose() const { return verbose_flag.load(std::memory_order_relaxed); }

  // Set before Start, or the receive thread's alone.
  UniqueFd sock;
  UniqueFd adopted;  // a socket handed over, for Start to serve from
  uint16_t port;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  bool segmentation = true;
  bool kernel_fanout_wanted = false;
  ConnectionHub* hub = nullptr;
  std::string bind;
  std::vector<SelfGuard::Public> public_endpoints;
  int start_error = 0;
  double (*clock)() = &GhostMonotonicSeconds;
  std::atomic<bool> verbose_flag{false};
  RelayMetrics metrics;
  SendReport send_report{metrics};
  std::unique_ptr<GhostBatchSink> socket_sink;  // made by Start
  GhostSink* sink = nullptr;

  // Guards everything below it. The receive thread holds it for the whole
  // of each datagram and each sweep; the settings and queries take it
  // briefly.
  mutable std::mutex mu;
  RelayCore core{metrics};
  std::atomic<bool> addresses_ok{true};
  int granted_rcv = 0, granted_snd = 0;  // the last read of them worked
  // Mirrors the table into the kernel while it is loaded. Set before the
  // watch starts and reset after it stops, so the watch may use it without
  // the lock for what only it touches (interfaces).
  std::unique_ptr<KernelFanout> fanout;
  std::unique_ptr<HostWatch> host_watch;
  double next_fanout_tick = 0.0;
};

}  // namespace korvid::native_ghost
