// SPDX-License-Identifier: MIT
// The bridge between the relay's receive thread and the thread that serves
// members over connections (WebSocket today; another transport could share
// it). In: the serving thread puts each message, and each connection's
// end, on one bounded ring in arrival order; the receive thread takes them
// between its datagrams and handles them as datagrams. Out: the receive
// thread puts what it sends a connection on that connection's bounded ring
// (a slow reader's oldest messages make room, and are counted) and the
// serving thread writes it out. Memory is taken when the hub is made and
// when a connection first uses a place: nothing per message. Neither thread
// waits for the other but for a connection's ring lock, held for one copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "korvid_native_ghost_fd.h"
#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_send_report.h"

namespace korvid::native_ghost {

struct ConnectionLimits {
  uint32_t connections = 1024;       // at once
  size_t inbound_bytes = 1 << 20;    // messages on their way in, all connections
  size_t outbound_bytes = 64 << 10;  // messages on their way out, per connection
};

class ConnectionHub {
 public:
  using Limits = ConnectionLimits;
  enum class Event : uint8_t { kMessage = 1, kClosed = 2 };
  // The largest message: what one datagram can carry.
  static constexpr size_t kMaxMessage = sizeof(PacketBuf);

  explicit ConnectionHub(const Limits& limits = Limits{});
  uint32_t capacity() const { return static_cast<uint32_t>(slots_.size()); }

  // --- The serving thread.
  // A place for a new connection from `peer`; its record (as the client
  // table will know it) in `record`. False when every place is taken.
  bool Open(Transport t, const GhostAddr& peer, GhostAddr& record);
  // A message in. False when the inbound ring is full: dropped.
  bool Deliver(const GhostAddr& record, const void* data, size_t n);
  // The connection ended: the receive thread hears it after its messages,
  // and frees its place then. Never fails (room is kept for it).
  void Close(const GhostAddr& record);
  // The next message to write to `record` into out (kMaxMessage bytes);
  // false when there is none.
  bool Take(const GhostAddr& record, uint8_t* out, size_t& n, SendKind& kind);
  // Connections that got something to write since they were last listed
  // (each once), at most `max` ids.
  size_t Pending(uint64_t* ids, size_t max);
  // Readable when Pending may have something; read it with Woken().
  int serving_fd() const { return serving_wake_.get(); }
  void Woken();

  // --- The receive thread.
  // Hands each waiting event to f(Event, const GhostAddr& record, const
  // uint8_t* data, size_t n), in arrival order, at most `max`; frees the
  // places of the connections that ended. Returns how many.
  template <typename F>
  size_t Drain(F&& f, size_t max);
  // Into the connection's ring: how many of its oldest messages were
  // dropped to make room (a slow reader's), or -1 when the connection is
  // gone.
  int Send(const GhostAddr& record, const void* data, size_t n, SendKind kind);
  // Wakes the serving thread when anything was sent since the last call.
  void Kick();
  // Before the receive thread sleeps on its socket and receive_fd(): false
  // when there is something to drain instead. Call Awake() after the sleep,
  // saying whether the wake descriptor was readable.
  bool MaySleep();
  void Awake(bool signalled);
  int receive_fd() const { return receive_wake_.get(); }
  bool waiting() const;

 private:
  struct Slot {
    std::atomic<uint64_t> id{0};  // 0: free
    std::atomic<bool> pending{false};
    uint32_t generation = 0;
    std::mutex mu;  // the ring
    std::unique_ptr<uint8_t[]> ring;
    size_t head = 0, used = 0;  // bytes
  };
  // The inbound ring: records of a header, the connection's record and the
  // bytes, 8-byte aligned; a zero-length header marks a wrap.
  struct InHeader {
    uint32_t size;  // the whole record, header included
    uint8_t event;
    uint8_t pad[3];
  };
  static constexpr size_t kRecordBytes = sizeof(GhostConnectionRecord);
  static size_t Align(size_t n) { return (n + 7) & ~size_t{7}; }

  Slot& SlotOf(uint64_t id) { return slots_[id % slots_.size()]; }
  bool PushIn(Event e, const GhostAddr& record, const void* data, size_t n, size_t reserve);
  void WriteAt(size_t pos, const void* data, size_t n);

  size_t outbound_bytes_;
  std::vector<Slot> slots_;
  size_t next_free_ = 0;  // the serving thread's search start
  // Inbound: one producer (serving), one consumer (receive).
  std::unique_ptr<uint8_t[]> in_;
  size_t in_size_;
  size_t close_reserve_;
  std::atomic<uint64_t> in_head_{0}, in_tail_{0};
  // Pending ids: one producer (receive), one consumer (serving).
  std::unique_ptr<std::atomic<uint64_t>[]> pending_;
  size_t pending_size_;
  std::atomic<uint64_t> pending_head_{0}, pending_tail_{0};
  bool kick_ = false;
  std::atomic<bool> receiver_sleeping_{false};
  UniqueFd receive_wake_, serving_wake_;
};

template <typename F>
size_t ConnectionHub::Drain(F&& f, size_t max) {
  size_t n = 0;
  uint64_t head = in_head_.load(std::memory_order_relaxed);
  while (n < max) {
    uint64_t tail = in_tail_.load(std::memory_order_acquire);
    if (head == tail) break;
    size_t pos = static_cast<size_t>(head % in_size_);
    InHeader h;
    std::memcpy(&h, &in_[pos], sizeof h);
    if (h.size == 0) {  // the rest of the ring was skipped
      head += in_size_ - pos;
      continue;
    }
    GhostAddr record;
    std::memcpy(&record.ss, &in_[pos + sizeof h], kRecordBytes);
    record.len = kRecordBytes;
    const uint8_t* data = &in_[pos + sizeof h + kRecordBytes];
    size_t bytes = h.size - sizeof h - kRecordBytes;
    auto event = static_cast<Event>(h.event);
    f(event, record, data, bytes);
    if (event == Event::kClosed) {
      Slot& s = SlotOf(GhostAddrConnection(record));
      std::lock_guard<std::mutex> lock(s.mu);
      s.used = s.head = 0;
      s.id.store(0, std::memory_order_release);  // the place is free again
    }
    head += Align(h.size);
    in_head_.store(head, std::memory_order_release);
    ++n;
  }
  return n;
}

}  // namespace korvid::native_ghost
