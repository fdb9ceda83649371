// SPDX-License-Identifier: MIT
// Handing the relay to the next process: the socket stays the same (so no
// datagram is refused, and the ones that arrive meanwhile wait in its
// buffer), and the table, ids, proofs and cookie keys go with it, so
// players see nothing but a pause.
#include <sys/socket.h>

#include <algorithm>
#include <numeric>

#include "korvid_native_tarnwick.h"

namespace korvid::native_ghost {

void Tarnwick::PauseForHandOver() {
  if (!running_.load(std::memory_order_relaxed)) return;
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
  Out()->Flush();
  std::lock_guard<std::mutex> lock(mu_);
  StopKernelFanout();
}

void Tarnwick::ResumeAfterHandOver() {
  if (!running_.load(std::memory_order_relaxed) || thread_.joinable()) return;
  if (kernel_fanout_wanted_) StartKernelFanout();
  stop_.store(false, std::memory_order_relaxed);
  thread_ = std::thread(&Tarnwick::Run, this);
  pthread_setname_np(thread_.native_handle(), "tarnwick-recv");
}

Snapshot Tarnwick::Capture() const {
  std::lock_guard<std::mutex> lock(mu_);
  Snapshot s;
  s.captured_at = clock_();
  s.next_session = next_session_;
  s.cookie_current = cookies_.current();
  s.cookie_previous = cookies_.previous();
  s.members.reserve(clients_.size());
  // Connections cannot follow: their streams end with this process.
  clients_.ForEach([&](const Client& c) {
    if (GhostAddrIsConnection(c.addr)) return;
    SnapshotMember m;
    m.addr = c.addr;
    m.session_id = c.session_id;
    std::copy(c.room, c.room + sizeof c.room, m.room);
    m.room_len = c.room_len;
    std::copy(c.name, c.name + sizeof c.name, m.name);
    m.name_len = c.name_len;
    m.refused = c.refused;
    m.last_seen = c.last_seen;
    m.proof = c.proof;
    m.player = c.player;
    s.members.push_back(m);
  });
  return s;
}

bool Tarnwick::Adopt(UniqueFd sock, const Snapshot& state, std::string& why) {
  int type = 0;
  socklen_t len = sizeof type;
  if (!sock.valid() || ::getsockopt(sock.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_DGRAM) {
    why = "the descriptor handed over is not a UDP socket";
    return false;
  }
  if (state.members.size() > max_clients_) {
    why = "the state holds " + std::to_string(state.members.size()) +
          " clients, more than --max-clients " + std::to_string(max_clients_);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  clients_.Clear();
  // Table order first (rosters follow it), then the activity order, which
  // expiry walks from its oldest end. (Clients are found again by address:
  // the table's storage moves as it grows.)
  for (const SnapshotMember& m : state.members) {
    // A state no relay could have had is cut to what one could.
    if (clients_.Find(m.addr) != nullptr || clients_.HasSession(m.session_id) || m.session_id == 0) {
      continue;
    }
    Client& c = clients_.Add(m.addr, m.session_id);
    std::copy(m.name, m.name + sizeof m.name, c.name);
    c.name_len = m.name_len;
    c.proof = m.proof;
    if (m.room_len != 0) clients_.SetRoom(c, m.room, m.room_len);
    if (m.refused) clients_.MarkRefused(c);
    if (m.player != 0) clients_.SetPlayer(c, m.player);
  }
  std::vector<size_t> by_age(state.members.size());
  std::iota(by_age.begin(), by_age.end(), size_t{0});
  std::stable_sort(by_age.begin(), by_age.end(), [&](size_t a, size_t b) {
    return state.members[a].last_seen < state.members[b].last_seen;
  });
  for (size_t i : by_age) {
    if (Client* c = clients_.Find(state.members[i].addr)) clients_.Touch(*c, state.members[i].last_seen);
  }
  next_session_ = state.next_session != 0 ? state.next_session : 1;
  cookies_.Restore(state.cookie_current, state.cookie_previous);
  adopted_ = std::move(sock);
  UpdateGauges();
  return true;
}

}  // namespace korvid::native_ghost
