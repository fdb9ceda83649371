// SPDX-License-Identifier: MIT
// The WebSocket door (--websocket): browsers, and clients on networks that
// block UDP, join the same rooms as UDP clients. A connection is one
// member; each binary message carries exactly what one datagram carries.
// Boost.Beast does the HTTP upgrade, the framing, masking, pings and
// closing, over Asio's sockets and, for wss://, its OpenSSL stream; all of
// it runs on a thread of its own, and meets the relay only through the
// ConnectionHub (korvid_native_ghost_connections.h), so the packet path
// never waits on a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvid_native_ghost_connections.h"
#include "korvid_native_ghost_metrics.h"

namespace korvid::native_ghost {

class WebSocketServer {
 public:
  struct Options {
    std::string address;  // empty: every address, IPv6 and IPv4
    uint16_t port = 0;
    std::string cert, key;             // PEM files; both set: wss://
    std::vector<std::string> origins;  // pages allowed to connect; empty: any
    // Per IPv4 address or IPv6 /64: room for a school's or an office's
    // players behind one address, not for one host to take every place.
    uint32_t per_network = 32;
    // Connections not (or no longer) members: per network, and in all
    // (0: half the places, at least 32; past it the oldest gives way). A
    // connection that has not joined this long after its upgrade is closed.
    uint32_t pending_per_network = 4;
    uint32_t pending_total = 0;
    double join_deadline_sec = 5;
    // New connections per network: a network that keeps reopening is slowed.
    double connects_per_sec = 4;
    double connect_burst = 16;
    double upgrade_deadline_sec = 5;   // from the connection to the upgrade
    double idle_sec = 20;              // pinged after half of it
    double messages_per_sec = 240;     // a member's budget, like a datagram's
    double message_burst = 480;
    uint32_t control_frames_per_sec = 30;  // past it the connection is closed
  };

  // Counts into the ws_* series of `metrics`, which outlive it.
  WebSocketServer(ConnectionHub& hub, RelayMetrics& metrics);
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Listens and starts its thread; false with the reason.
  bool Start(const Options& o, std::string& error);
  void Stop();
  uint16_t port() const;
  bool tls() const;
  // Reads the certificate and key again (SIGHUP): new connections use them;
  // on failure the old ones stay and `error` says why.
  bool ReloadTls(std::string& error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvid::native_ghost
