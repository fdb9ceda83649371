// SPDX-License-Identifier: MIT
// The load generator's WebSocket clients: one connection each to the
// relay's --websocket port, served by Boost.Beast on a thread of their own.
// The generator's loop hands them messages as it hands datagrams to its
// UDP fleet (Queue, then Flush), and takes what they received from a queue
// this side fills, with an eventfd to wake its wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvid::ghost_tools {

class WsFleet {
 public:
  WsFleet();
  ~WsFleet();
  WsFleet(const WsFleet&) = delete;
  WsFleet& operator=(const WsFleet&) = delete;

  // Connects and upgrades `clients` connections to HOST:PORT (ws://),
  // `first` being the generator's index of the first one; with `spread`,
  // client i connects from its own loopback host (SpreadHost(i)), as the
  // UDP clients do, so the relay's share per network does not bind. False
  // with the reason.
  bool Open(const std::string& host_port, int clients, int first, bool spread,
            std::string& error);
  // Readable when received messages wait; Poll reads it.
  int wake_fd() const;

  // A message from client (the generator's index), sent at the next Flush.
  void Queue(int client, const void* data, size_t size);
  void Flush();

  // Calls on(client, data, size, arrival CLOCK_MONOTONIC ns) for each
  // message received since the last call. Returns how many.
  template <typename F>
  int Poll(F&& on) {
    Swap();
    for (const Received& r : taken_) on(r.client, taken_bytes_.data() + r.at, r.size, r.arrived);
    return static_cast<int>(taken_.size());
  }

  // Connections the relay closed, or that failed.
  int closed() const;

  struct Received {
    int client;
    uint32_t size;
    size_t at;
    int64_t arrived;
  };
  struct Impl;

 private:
  void Swap();
  std::unique_ptr<Impl> impl_;
  std::vector<Received> taken_;
  std::vector<uint8_t> taken_bytes_;
};

}  // namespace korvid::ghost_tools
