// SPDX-License-Identifier: MIT
// SCTP for the browsers' datagram door: usrsctp (the SCTP stack browsers
// themselves have used), in its mode without threads of its own, over the
// DTLS endpoint of each browser (AF_CONN: packets in and out go through
// callbacks, never a socket). One association per browser, one data
// channel on it (DCEP), messages sent unordered and never retransmitted.
// Not thread-safe: every association lives on the door's one thread,
// which also turns the timers (SctpTick).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace korvid::native_ghost {

class SctpAssociation {
 public:
  struct Hooks {
    // An SCTP packet to send to the peer (through DTLS).
    std::function<void(const uint8_t*, size_t)> output;
    // The peer opened a channel: true accepts it (the ACK goes out).
    std::function<bool(uint16_t stream, const std::string& label, bool unreliable)> opened;
    // A message on the open channel.
    std::function<void(const uint8_t*, size_t)> message;
  };

  explicit SctpAssociation(Hooks hooks, uint16_t port = 5000);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Starts the association (both sides do: SCTP takes a simultaneous open).
  bool Connect();
  // An SCTP packet from the peer (DTLS's plaintext).
  void Input(const uint8_t* d, size_t n);
  // Opens the one channel, unordered and without retransmission (the
  // side that is the DTLS client uses even streams: 0).
  bool Open(const std::string& label);
  // A message on the channel; false when there is none yet, or the
  // association's buffer is full (the message is dropped, as a datagram).
  bool Send(const uint8_t* d, size_t n);

  bool up() const { return up_; }
  bool channel_open() const { return channel_open_; }

  // What the stack hands up (its callback's part): a message or a
  // notification.
  void Received(const uint8_t* d, size_t n, uint16_t stream, uint32_t ppid, bool notification);

 private:
  Hooks hooks_;
  uint16_t port_;
  void* sock_ = nullptr;  // usrsctp's socket
  bool up_ = false, channel_open_ = false;
  uint16_t stream_ = 0;
  friend int SctpOutput(void*, void*, size_t, uint8_t, uint8_t);
};

// Turns usrsctp's timers by the milliseconds since the last call.
void SctpTick(uint32_t elapsed_ms);

}  // namespace korvid::native_ghost
