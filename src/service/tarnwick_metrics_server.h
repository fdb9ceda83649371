// Prometheus metrics and health checks over HTTP, for running the relay as
// a service. GET /metrics gives the text exposition format; GET /healthz
// (liveness) gives 200 while the receive loop has gone round within the
// last two seconds, 503 otherwise; GET /readyz (readiness) gives 200 while
// the relay is bound and admitting, 503 while draining or not listening.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "korvid_native_ghost_clock.h"
#include "korvid_native_ghost_metrics.h"

struct MHD_Daemon;

namespace korvid::tarnwick_service {

using korvid::native_ghost::RelayMetrics;

inline constexpr double kHealthyLoopAgeSec = 2.0;

std::string FormatMetrics(const RelayMetrics& m, const std::string& version = "");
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

  // Answers one request; public for the HTTP library's callback.
  void Answer(const std::string& url, int& status, std::string& body,
              std::string& content_type) const;

 private:
  const RelayMetrics& metrics_;
  Clock clock_;
  MHD_Daemon* daemon_ = nullptr;
  std::string version_;
  uint16_t port_ = 0;
};

}  // namespace korvid::tarnwick_service
