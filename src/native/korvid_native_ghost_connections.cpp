// SPDX-License-Identifier: MIT
#include "korvid_native_ghost_connections.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace korvid::native_ghost {
namespace {

// The outbound ring's records: length and kind, then the bytes, 4-aligned.
struct OutHeader {
  // The message's own length, without header or padding. Send and Take pass it to OutSize to find
  // where the next record starts.
  uint16_t size;
  uint8_t kind;
  uint8_t pad;
};
// The added 3 and the mask round up to a multiple of 4: a 10-byte message takes 4 + 10 = 14 bytes,
// so 16 in the ring.
size_t OutSize(size_t n) { return (sizeof(OutHeader) + n + 3) & ~size_t{3}; }

// An eventfd adds up what is written to it, so several signals before a read still make one wake.
// The result can be ignored: the write would block only if the counter were full, and then the
// descriptor is readable already.
void Signal(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// One read sets the counter back to zero however many signals it holds; with none, the
// non-blocking descriptor returns at once.
void Clear(int fd) {
  uint64_t v;
  (void)!::read(fd, &v, sizeof v);
}

}  // namespace

// A limit of zero connections becomes one place, since ids are mapped to places modulo
// slots_.size(). An outbound ring holds at least one largest message, so dropping old records in
// Send can always make enough room.
ConnectionHub::ConnectionHub(const Limits& limits)
    // Whole records of the largest message, at the records' alignment.
    : outbound_bytes_(std::max(limits.outbound_bytes, OutSize(kMaxMessage)) & ~size_t{3}),
      slots_(limits.connections == 0 ? 1 : limits.connections),
      in_size_(Align(limits.inbound_bytes)),
      pending_size_(slots_.size() + 1),
      receive_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      serving_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  in_.reset(new uint8_t[in_size_]);
  // Every place may end at once: room for all those ends, always.
  close_reserve_ = slots_.size() * Align(sizeof(InHeader) + kRecordBytes);
  pending_.reset(new std::atomic<uint64_t>[pending_size_]);
}

// The id is generation * places + index, so SlotOf finds the place by modulo while each reuse gets
// a new id: with 1024 places, place 5 in generation 1 is 1029, then 2053. A record of an earlier
// connection therefore no longer matches.
bool ConnectionHub::Open(Transport t, const GhostAddr& peer, GhostAddr& record) {
  for (size_t k = 0; k < slots_.size(); ++k) {
    size_t i = (next_free_ + k) % slots_.size();
    Slot& s = slots_[i];
    // Pairs with the release store of 0 in Drain, which frees the place after the last event of
    // its old connection.
    if (s.id.load(std::memory_order_acquire) != 0) continue;
    next_free_ = i + 1;
    ++s.generation;
    uint64_t id = static_cast<uint64_t>(s.generation) * slots_.size() + i;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (!s.ring) s.ring.reset(new uint8_t[outbound_bytes_]);  // once per place
      s.head = s.used = 0;
    }
    s.pending.store(false, std::memory_order_relaxed);
    // Stored last: until then Send and Take find no matching id and leave the ring alone.
    s.id.store(id, std::memory_order_release);
    record = GhostAddrOfConnection(t, id, peer);
    return true;
  }
  return false;
}

void ConnectionHub::WriteAt(size_t pos, const void* data, size_t n) {
  std::memcpy(&in_[pos], data, n);
}

// The producer's side of the inbound ring; `reserve` bytes stay free for
// the ends of connections.
bool ConnectionHub::PushIn(Event e, const GhostAddr& record, const void* data, size_t n,
                           size_t reserve) {
  size_t size = sizeof(InHeader) + kRecordBytes + n;
  size_t need = Align(size);
  // Head and tail are running byte counts, reduced modulo in_size_ only to find a position. This
  // thread alone moves the tail; acquiring the head ensures the receiver has finished with the
  // bytes about to be overwritten.
  uint64_t tail = in_tail_.load(std::memory_order_relaxed);
  uint64_t head = in_head_.load(std::memory_order_acquire);
  size_t pos = static_cast<size_t>(tail % in_size_);
  // A record is never split, so Drain can hand out a plain pointer to its data. With 16 bytes left
  // and a 64-byte record, the 16 are skipped and the record starts at 0.
  size_t skip = in_size_ - pos < need ? in_size_ - pos : 0;  // no room before the end
  // Skipped bytes count as used. Nothing has been written yet, so a refusal leaves the ring as it
  // was.
  if (tail + skip + need + reserve - head > in_size_) return false;
  if (skip != 0) {
    // Positions and ring size are multiples of 8, so any gap has room for this 8-byte header,
    // whose zero size sends Drain to the start.
    InHeader wrap{};
    WriteAt(pos, &wrap, sizeof wrap);
    tail += skip;
    pos = 0;
  }
  InHeader h{};
  h.size = static_cast<uint32_t>(size);
  h.event = static_cast<uint8_t>(e);
  WriteAt(pos, &h, sizeof h);
  WriteAt(pos + sizeof h, &record.ss, kRecordBytes);
  if (n != 0) WriteAt(pos + sizeof h + kRecordBytes, data, n);
  // Both sequentially consistent, as in MaySleep: otherwise the flag could
  // be read before the message is visible (a store then a load may pass
  // each other), and the receiver sleep on a message nobody woke it for.
  in_tail_.store(tail + need, std::memory_order_seq_cst);
  if (receiver_sleeping_.load(std::memory_order_seq_cst)) Signal(receive_wake_.get());
  return true;
}

bool ConnectionHub::Deliver(const GhostAddr& record, const void* data, size_t n) {
  if (n > kMaxMessage) return false;
  return PushIn(Event::kMessage, record, data, n, close_reserve_);
}

// Passes no reserve, so it may use the space Deliver must leave free. The place stays taken until
// Drain reaches this event, so its id cannot change while its messages are still queued.
void ConnectionHub::Close(const GhostAddr& record) {
  PushIn(Event::kClosed, record, nullptr, 0, 0);
}

// The flag goes up before the tail is read, while PushIn moves the tail before reading the flag,
// so at least one side notices the other.
bool ConnectionHub::MaySleep() {
  receiver_sleeping_.store(true, std::memory_order_seq_cst);
  if (in_head_.load(std::memory_order_relaxed) != in_tail_.load(std::memory_order_seq_cst)) {
    receiver_sleeping_.store(false, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void ConnectionHub::Awake(bool signalled) {
  receiver_sleeping_.store(false, std::memory_order_relaxed);
  if (signalled) Clear(receive_wake_.get());
}

bool ConnectionHub::waiting() const {
  return in_head_.load(std::memory_order_relaxed) != in_tail_.load(std::memory_order_acquire);
}

int ConnectionHub::Send(const GhostAddr& record, const void* data, size_t n, SendKind kind) {
  uint64_t id = GhostAddrConnection(record);
  Slot& s = SlotOf(id);
  size_t need = OutSize(n);
  if (need > outbound_bytes_ || n > kMaxMessage) return -1;
  int dropped = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Checked under the lock because Drain frees the place under the same lock; the place may
    // since belong to another connection.
    if (s.id.load(std::memory_order_relaxed) != id) return -1;
    // A slow reader: its oldest messages make room.
    while (outbound_bytes_ - s.used < need) {
      OutHeader old;
      uint8_t raw[sizeof old];
      for (size_t k = 0; k < sizeof raw; ++k) raw[k] = s.ring[(s.head + k) % outbound_bytes_];
      std::memcpy(&old, raw, sizeof old);
      ++dropped;
      size_t gone = OutSize(old.size);
      s.head = (s.head + gone) % outbound_bytes_;
      s.used -= gone;
    }
    // Records may wrap: written in two pieces when they do.
    OutHeader h{static_cast<uint16_t>(n), static_cast<uint8_t>(kind), 0};
    uint8_t head[sizeof h];
    std::memcpy(head, &h, sizeof h);
    size_t at = (s.head + s.used) % outbound_bytes_;
    auto put = [&](const uint8_t* from, size_t len) {
      // In a 65536-byte ring at 65532, a 10-byte piece puts 4 bytes at the end and 6 at the start.
      size_t first = std::min(len, outbound_bytes_ - at);
      std::memcpy(&s.ring[at], from, first);
      std::memcpy(&s.ring[0], from + first, len - first);
      at = (at + len) % outbound_bytes_;
    };
    put(head, sizeof h);
    put(static_cast<const uint8_t*>(data), n);
    // Counts the padding too, though it is never written, so the next record starts 4-aligned.
    s.used += need;
  }
  // Only the first message since Pending cleared the flag lists the connection; later ones find it
  // listed.
  if (!s.pending.exchange(true, std::memory_order_acq_rel)) {
    uint64_t tail = pending_tail_.load(std::memory_order_relaxed);
    pending_[tail % pending_size_].store(id, std::memory_order_relaxed);
    pending_tail_.store(tail + 1, std::memory_order_release);
    kick_ = true;
  }
  return dropped;
}

void ConnectionHub::Kick() {
  if (!kick_) return;
  kick_ = false;
  Signal(serving_wake_.get());
}

// Call it before Pending: clearing afterwards could swallow the signal for an id added in between.
void ConnectionHub::Woken() { Clear(serving_wake_.get()); }

// Ids left over beyond max raise no new signal, so a caller that gets max ids should ask again.
size_t ConnectionHub::Pending(uint64_t* ids, size_t max) {
  size_t n = 0;
  uint64_t head = pending_head_.load(std::memory_order_relaxed);
  uint64_t tail = pending_tail_.load(std::memory_order_acquire);
  while (head != tail && n < max) {
    uint64_t id = pending_[head % pending_size_].load(std::memory_order_relaxed);
    ++head;
    // Cleared before anything is taken, so what is sent meanwhile lists
    // the connection again.
    SlotOf(id).pending.store(false, std::memory_order_release);
    ids[n++] = id;
  }
  pending_head_.store(head, std::memory_order_release);
  return n;
}

// Removes one message per call. Pending lists a connection once however many messages wait, so the
// caller repeats until this returns false.
bool ConnectionHub::Take(const GhostAddr& record, uint8_t* out, size_t& n, SendKind& kind) {
  uint64_t id = GhostAddrConnection(record);
  Slot& s = SlotOf(id);
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.id.load(std::memory_order_relaxed) != id || s.used == 0) return false;
  uint8_t head[sizeof(OutHeader)];
  size_t at = s.head;
  auto get = [&](uint8_t* to, size_t len) {
    size_t first = std::min(len, outbound_bytes_ - at);
    std::memcpy(to, &s.ring[at], first);
    std::memcpy(to + first, &s.ring[0], len - first);
    at = (at + len) % outbound_bytes_;
  };
  get(head, sizeof head);
  OutHeader h;
  std::memcpy(&h, head, sizeof h);
  get(out, h.size);
  n = h.size;
  kind = static_cast<SendKind>(h.kind);
  size_t gone = OutSize(h.size);
  s.head = (s.head + gone) % outbound_bytes_;
  s.used -= gone;
  return true;
}

}  // namespace korvid::native_ghost
