// SPDX-License-Identifier: MIT
// The relay's command line, kept apart from main so tests and the fuzzer can
// drive it without starting a process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvid_native_ghost_proto.h"

namespace korvid::native_ghost {

struct TarnwickOptions {
  uint16_t port = kGhostDefaultPort;
  std::string room;  // as typed; empty means not locked
  uint32_t max_clients = 64;
  // --max-per-address, --max-per-network; UINT32_MAX: derived from the cap.
  uint32_t max_per_address = UINT32_MAX, max_per_network = UINT32_MAX;
  bool verbose = false;
  // Service options, off by default.
  std::string metrics;  // HOST:PORT, empty: no metrics endpoint
  std::string metrics_ip;
  uint16_t metrics_port = 0;
  uint32_t drain_seconds = 0;
  bool verify_senders = false;
  bool sealed_only = false;   // --sealed-only: older forms over UDP refused
  std::string relay_key;      // --relay-key FILE; empty: the default place
  uint32_t status_interval = 5;  // seconds between status lines; 0: none
  std::string bind;          // one address to listen on; empty: all, IPv4 and IPv6
  bool segmentation = true;  // --no-gso turns it off
  bool kernel_fanout = false;  // --kernel-fanout: poses copied in the kernel
  std::vector<std::string> public_addresses;  // --public-address, as given
  std::string join_keys;               // --join-keys FILE; empty: anyone may join
  bool agones = false;                 // --agones: an Agones game server
  uint32_t agones_room_grace = 30;     // seconds an empty room stays listed
  // --websocket [ADDR:]PORT: as given (empty: none), and parsed (an empty
  // address: --bind's, or every address).
  std::string websocket;
  std::string websocket_ip;
  uint16_t websocket_port = 0;
  std::string websocket_cert, websocket_key;   // both or neither: wss://
  std::vector<std::string> websocket_origins;  // empty: any page
  std::string control_socket;  // --control-socket PATH; empty: none
  bool take_over = false;      // --take-over: the socket and state of the relay at PATH
  bool detach = false;         // --detach: with --take-over, on in the background once it took
  std::string restart_hold;    // --restart-hold PATH: a hold's socket for restarts; empty: none
  bool hold = false;           // --hold: serve as that hold (takes over --control-socket)
  bool reexec = false;         // --reexec: have the relay at --control-socket become this command
};

enum class ArgsOutcome { kRun, kHelp, kVersion, kError };

extern const char kTarnwickUsage[];

// On kError, `error` holds the whole message line for standard error,
// newline included.
ArgsOutcome ParseTarnwickArgs(int argc, const char* const* argv,
                              TarnwickOptions& opt, std::string& error);

}  // namespace korvid::native_ghost
