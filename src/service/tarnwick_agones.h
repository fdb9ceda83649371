// SPDX-License-Identifier: MIT
// The relay as an Agones game server: Ready once bound, Health while the
// packet loop turns, a Counter "players" and a List "rooms" kept in line
// with the client table, Ready again when idle, Shutdown on the way out.
// All of it runs on a thread of its own, fed by the host with a snapshot
// of the relay; a sidecar that is absent, slow or failing is retried with
// backoff while the relay serves on, and never touches the packet path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvid::tarnwick_service {

// One exchange with the SDK sidecar's REST API; status 0: no answer.
struct SdkReply {
  int status = 0;
  std::string body;
  std::string error;  // why there was no answer, or the sidecar's message
};

class SdkTransport {
 public:
  virtual ~SdkTransport() = default;
  virtual SdkReply Call(const char* method, const std::string& path,
                        const std::string& body) = 0;
};

// libcurl to the sidecar on http://127.0.0.1:PORT, each call bounded to 2 s;
// nullptr with `why` when libcurl cannot be loaded (it is loaded only here).
std::unique_ptr<SdkTransport> MakeCurlTransport(uint16_t port, std::string& why);
// The sidecar's port: $AGONES_SDK_HTTP_PORT, 9358 when unset or invalid.
uint16_t SdkPortFromEnvironment();

// What the relay looks like now, as the host thread sees it.
struct RelayView {
  size_t clients = 0;
  // Codes with at least one member: the first rooms up to the list's
  // capacity, and, of the codes on the list, those still in use.
  std::vector<std::string> rooms;
  bool loop_alive = false;  // the packet loop turned within 2 s
  // Before a stop: the codes leave the list at once, no player slot is
  // left free and the label "draining" is set, so no allocation sends
  // anyone here while the players already here finish.
  bool draining = false;
};

struct AgonesOptions {
  uint64_t capacity = 64;   // the players counter's capacity (--max-clients)
  double room_grace = 30;   // seconds an empty room stays on the list
};

class AgonesLink {
 public:
  using Clock = std::function<double()>;
  static constexpr double kHealthEverySec = 2.0;
  static constexpr double kCountEverySec = 1.0;
  static constexpr double kListEverySec = 1.5;
  static constexpr double kMaxBackoffSec = 5.0;

  AgonesLink(std::unique_ptr<SdkTransport> transport, AgonesOptions options, Clock clock);
  ~AgonesLink();
  AgonesLink(const AgonesLink&) = delete;
  AgonesLink& operator=(const AgonesLink&) = delete;

  // Runs Tick on its own thread, every 200 ms.
  void Start();
  // Never waits on the sidecar: a copy under a short lock.
  void Publish(RelayView view);
  // The socket is bound: Ready goes out on the next tick.
  void SetReady();
  // Stops the thread, takes the relay's codes off the list, then posts
  // Shutdown, retrying for up to `seconds`. True once the sidecar took it.
  bool Shutdown(double seconds);

  // One round of the link's work at `now`; the thread calls it, tests call
  // it with a clock of their own.
  void Tick(double now);

  // tarnwick_agones_requests_total{call,result} in the exposition format.
  std::string Metrics() const;
  // The codes on the sidecar's list as last read (for tests).
  std::set<std::string> listed() const;

 private:
  bool Call(const char* name, const char* method, const std::string& path,
            const std::string& body, double now, SdkReply* reply = nullptr);
  void SyncList(const RelayView& view, double now);

  std::unique_ptr<SdkTransport> transport_;
  AgonesOptions options_;
  Clock clock_;

  mutable std::mutex mu_;  // guards view_, ready_wanted_ and counts_
  RelayView view_;
  bool ready_wanted_ = false;
  std::map<std::string, uint64_t> counts_;  // "call,result" -> n

  // The link thread's own state.
  bool ready_done_ = false, capacity_done_ = false, failing_ = false;
  bool drain_told_ = false;  // label set and capacity closed
  double next_try_ = 0, next_health_ = 0, next_count_ = 0, next_list_ = 0, backoff_ = 0;
  int64_t sent_count_ = -1;
  std::set<std::string> listed_;
  std::map<std::string, double> empty_since_;
  bool allocated_ = false;

  std::thread thread_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
};

}  // namespace korvid::tarnwick_service
