// SPDX-License-Identifier: MIT
// Prometheus metrics and health checks over HTTP, for running the relay as
// a service. GET /metrics gives the text exposition format; GET /healthz
// (liveness) gives 200 while the receive loop has gone round within the
// last two seconds, 503 otherwise; GET /readyz (readiness) gives 200 while
// the relay is bound and admitting, 503 while draining or not listening.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "korvid_native_ghost_clock.h"
#include "korvid_native_ghost_metrics.h"

struct MHD_Daemon;

namespace korvid::tarnwick_service {

using korvid::native_ghost::RelayMetrics;

inline constexpr double kHealthyLoopAgeSec = 2.0;

// The network a connection is counted in: an IPv4 address, or an IPv6 /64
// (one subscriber usually holds a whole /64).
std::string ClientNetwork(const sockaddr* a);

std::string FormatMetrics(const RelayMetrics& m, const std::string& version = "",
                          const std::string& relay_key = "");
bool Healthy(const RelayMetrics& m, double now);

class MetricsServer {
 public:
  using Clock = std::function<double()>;

  // `clock` gives the time /healthz compares the loop's heartbeat with (a
  // seam for tests).
  explicit MetricsServer(const RelayMetrics& metrics,
                         Clock clock = korvid::native_ghost::GhostMonotonicSeconds);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Port 0 picks a free one. On failure `error` says why (errno text).
  bool Start(const std::string& ip, uint16_t port, std::string& error);
  void Stop();
  uint16_t port() const { return port_; }
  // For tarnwick_build_info; call before Start.
  void SetVersion(const std::string& version) { version_ = version; }
  // The relay key's public half (hex), a label of tarnwick_build_info.
  void SetRelayKey(const std::string& hex) { relay_key_ = hex; }
  // How long one request may take from its connection's start, or from the
  // end of the previous request on the same connection (5 s by default).
  // Call before Start.
  void SetRequestDeadline(double seconds) { deadline_sec_ = seconds; }
  // More series for /metrics from elsewhere (the Agones link); called on
  // the server's thread for each scrape. Call before Start.
  void SetExtraMetrics(std::function<std::string()> extra) { extra_ = std::move(extra); }
  // /readyz says "starting" (503) until this is true: the program says its
  // listening lines first, so whoever waits for ready sees them before any
  // client's. True unless set otherwise.
  void SetStarted(bool started) { started_.store(started); }

  // Answers one request; public for the HTTP library's callback.
  void Answer(const std::string& url, int& status, std::string& body,
              std::string& content_type) const;

  // The connection policy (public for the HTTP library's callbacks):
  // every connection is registered with its network and the time its
  // current request began, from its first byte; the oldest gives way to a
  // newcomer when all places are taken, and a watchdog cuts any that runs
  // past its deadline, whether or not anyone else connects.
  struct Conn {
    int fd;
    std::string net;
    double since;
  };
  Conn* Opened(int fd, const sockaddr* addr);
  void RequestDone(Conn* c);
  void Closed(Conn* c);
  // Connections counted now (the cut ones no longer are).
  size_t connections() const;

  static constexpr unsigned kMaxConnections = 256;
  static constexpr unsigned kMaxConnectionsPerNetwork = 8;

 private:
  void Cut(Conn& c);
  void Uncount(const std::string& net);
  void CutLate(double now);
  void Watch();

  std::atomic<bool> started_{true};
  mutable std::mutex mu_;  // the connection records below; callbacks and the watchdog
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread watchdog_;
  size_t open_ = 0;

 private:
  const RelayMetrics& metrics_;
  Clock clock_;
  MHD_Daemon* daemon_ = nullptr;
  std::string version_;
  std::string relay_key_;
  uint16_t port_ = 0;
  double deadline_sec_ = 5.0;
  std::function<std::string()> extra_;
  std::list<Conn> conns_;  // oldest first
  std::map<std::string, unsigned> per_net_;
};

}  // namespace korvid::tarnwick_service
