// SPDX-License-Identifier: MIT
// What the relay counts, for a metrics endpoint. Each counter has one
// writer (a load and a store, no lock, no allocation): the receive thread,
// or for the WebSocket door's own counts its serving thread; any thread
// may read.
// With the in-kernel fan-out, the program's own counts are added in once a
// second, so the series mean the same in both modes.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvid::native_ghost {

class Counter {
 public:
  // Single writer: a plain add is enough and costs no locked instruction.
  void Add(uint64_t n = 1) {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  void Set(uint64_t n) { v_.store(n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

struct RelayMetrics {
  // Datagrams in by UDP (messages over WebSocket: ws_received), and what
  // passed the acceptance rule of either.
  Counter received, accepted;
  Counter dropped_size, dropped_magic, dropped_payload_size;
  // Accepted datagrams by type (other: any type value a relay does not use).
  Counter rx_join, rx_hello, rx_pose, rx_ping, rx_pong, rx_leave, rx_pose_chunk,
      rx_list, rx_rooms, rx_other;
  // Datagrams from senders not in the table that admit nobody (poses, Leave).
  Counter dropped_not_member;
  // Dropped by the kernel before the relay saw them: the receive buffer
  // was full (the socket's own count, as the kernel reports it).
  Counter kernel_drops;
  // Sources that can never be a client: port 0, the relay's own endpoint.
  Counter dropped_port_zero, dropped_own_endpoint;
  // Verifying relays: datagrams from a member's address without its proof
  // (or a valid cookie), and requests that cannot be challenged (a List
  // without a nonce, a Join shorter than its record).
  Counter dropped_bad_proof, dropped_unproven;
  // Verifying relays: datagrams from a member's address dropped unchecked,
  // its budget of wrong proofs spent (a flood of guesses).
  Counter dropped_flooded;
  // Verifying relays: cookies that came back too late or wrong (a forger's
  // guess, or another relay's), and floods of wrong proofs at a member (each
  // counted once, from the first datagram dropped unchecked until the member
  // shows itself again).
  Counter cookie_expired, cookie_bad, proof_mutes;
  // Verifying relays: requests of clients older than cookies, refused.
  Counter refused_outdated;
  // Datagrams and bytes the kernel took, by kind.
  Counter sent_hello, sent_rooms, sent_pose, sent_challenge;
  Counter bytes_hello, bytes_rooms, bytes_pose, bytes_challenge;
  // Datagrams the kernel refused to send, by reason: each one is lost.
  Counter send_err_buffer, send_err_unreachable, send_err_too_big, send_err_denied,
      send_err_other;
  // Client lifecycle.
  Counter admissions, refusals, cap_drops, drain_drops, leaves, expiries;
  // Newcomers refused, and moves not made, because their address (an IPv4
  // address or IPv6 /64) or network (/24 or /48) held its share of the cap.
  Counter share_address, share_network;
  // Sessions taken back (a new connection, a new handshake) and requests to
  // take one back that named no resumable session or the wrong secret.
  Counter resumed, resume_refused;
  // Sealed sessions: datagrams that came sealed (accepted ones also count
  // by what they carried), handshakes that opened a session; what was
  // dropped before it changed anything, by reason (not the form, no such
  // connection id, a packet number seen before, a seal that does not
  // open, a datagram in clear from a sealed member's address, too large
  // to seal for a receiver); moves to a new address and the path checks
  // sent for them; stateless resets sent.
  Counter rx_sealed, sealed_opened;
  Counter sealed_malformed, sealed_unknown, sealed_replayed, sealed_bad_tag, sealed_plain,
      sealed_too_big;
  Counter sealed_moves, sealed_path_checks, sealed_resets;
  // Replies held back or senders dropped by the per-address budgets.
  Counter held_list, held_admit, held_hello;
  // Join tokens (--join-keys): Joins and Pings refused, by reason, and
  // seats taken over by a newer client of the same player.
  Counter token_missing, token_malformed, token_unknown_key, token_bad_mac, token_expired,
      token_wrong_room, token_takeovers;
  // Warnings counted into a summary line instead of printed.
  Counter log_suppressed;
  // Gauges.
  Counter clients, rooms;
  Counter max_clients, draining, bound;
  // 1 while poses are copied in the kernel (--kernel-fanout took, and is
  // attached to an interface), on how many interfaces, and the poses and
  // chunks it copied (counted in rx_pose and the rest too).
  Counter kernel_fanout, kernel_fanout_interfaces, kernel_poses;
  // 1 when --kernel-fanout was given, so an alert can tell "off, as asked"
  // from "asked for, and off".
  Counter kernel_fanout_requested;
  // Poses the kernel left to the relay on purpose: each member's once a
  // second, and those for a receiver the relay's own datagrams have not
  // been seen reaching lately (an OUTPUT rule, or none sent yet).
  Counter kernel_sampled, kernel_uncleared;
  // Monotonic ns at which the receive loop last went round (0: never).
  Counter loop_ns;
  // The WebSocket door (--websocket), written by its serving thread:
  // connections open (a gauge) and upgraded; turned away (every place
  // taken, the network's share taken, not an upgrade or past its deadline,
  // an origin not allowed, a failed TLS handshake); closed (a message over
  // the largest datagram, a text message, a protocol error such as an
  // unmasked frame, a flood of control frames, no answer to pings);
  // messages in, and dropped (over the member's budget, the relay's inbound
  // queue full); messages and bytes written by kind.
  Counter ws_connections, ws_accepted;
  Counter ws_rejected_full, ws_rejected_network, ws_rejected_request, ws_rejected_origin,
      ws_rejected_tls, ws_rejected_rate;
  Counter ws_closed_oversized, ws_closed_text, ws_closed_protocol, ws_closed_control_flood,
      ws_closed_idle, ws_closed_unjoined;
  Counter ws_received, ws_dropped_rate, ws_dropped_inbound;
  Counter ws_sent_hello, ws_sent_rooms, ws_sent_pose, ws_sent_challenge;
  Counter ws_bytes_hello, ws_bytes_rooms, ws_bytes_pose, ws_bytes_challenge;
  // Messages to a slow reader dropped, oldest first, to make room (the
  // receive thread's count).
  Counter ws_dropped_slow_reader;
};

}  // namespace korvid::native_ghost
