// SPDX-License-Identifier: MIT
// The frame every datagram goes through: acceptance, the sender, the
// policies, the handler, the sweep.
#include "korvid_native_relay_core.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "korvid_native_ghost_log.h"
#include "korvid_native_ghost_rights.h"
#include "korvid_native_ghost_times.h"
#include "korvid_native_kernel_fanout.h"
#include "korvid_native_relay_admission.h"
#include "korvid_native_relay_egress.h"
#include "korvid_native_relay_handlers.h"
#include "korvid_native_relay_rosters.h"
#include "korvid_native_relay_sessions.h"
#include "korvid_native_relay_verification.h"
#include "korvid_native_relay_warnings.h"

namespace korvid::native_ghost {

RelayCore::RelayCore(RelayMetrics& metrics)
    : metrics_(metrics),
      warnings_(std::make_unique<Warnings>(metrics)),
      egress_(std::make_unique<Egress>(config_, metrics)),
      verification_(
          std::make_unique<Verification>(config_, metrics, *egress_, table_, *warnings_)),
      admission_(std::make_unique<Admission>(config_, metrics, table_, *egress_, *warnings_)),
      handlers_(std::make_unique<Handlers>(
          Handlers{config_, metrics, table_, *egress_, *admission_, *warnings_, 0})),
      sessions_(std::make_unique<Sessions>(config_, metrics, table_, *egress_, *admission_,
                                           *handlers_, verification_->cookies())),
      rosters_(std::make_unique<Rosters>(table_, *egress_)) {
  egress_->SetSealer(sessions_.get());
  table_.SetListener(sessions_.get());
  table_.SetRosterWatch(rosters_.get());
  handlers_->rosters = rosters_.get();
  while (instance_ == 0) {
    if (::getrandom(&instance_, sizeof instance_, GRND_NONBLOCK) != sizeof instance_) {
      instance_ = static_cast<uint64_t>(GhostMonotonicSeconds() * 1e9);
    }
  }
  handlers_->instance = instance_;
}

RelayCore::~RelayCore() {
  table_.SetListener(nullptr);
  table_.SetRosterWatch(nullptr);
}

void RelayCore::SetRelayKey(std::shared_ptr<const RelayKey> key) {
  sessions_->SetKey(std::move(key));
}

const RelayKey& RelayCore::relay_key() const { return sessions_->key(); }

void RelayCore::SetBudgetLimits(const BudgetLimits& limits) {
  config_.budget = limits;
  egress_->SetLimits(limits);
}

void RelayCore::OnDatagram(const GhostAddr& from, const PacketBuf& p, int n, double now) {
  // The kernel counted the pose a marked copy is of: it is not counted again.
  bool marked = kernel_copies_ && n >= static_cast<int>(sizeof(p.h)) &&
                (p.h.type & KernelFanout::kTypeCopied) && !GhostAddrIsConnection(from) &&
                PacketCheck(&p, n) == PacketVerdict::kAccepted;
  if (marked && HandleKernelCopied(from, p, now)) {
    Sweep(now);
    return;
  }
  if (!GhostAddrIsConnection(from)) metrics_.received.Add();  // a message: counted at its door
  switch (PacketCheck(&p, n)) {
    case PacketVerdict::kAccepted:
      break;
    case PacketVerdict::kTooShort:
      metrics_.dropped_size.Add();
      return;
    case PacketVerdict::kBadMagic:
      metrics_.dropped_magic.Add();
      return;
    case PacketVerdict::kBadPayloadSize:
      metrics_.dropped_payload_size.Add();
      return;
  }
  metrics_.accepted.Add();
  CountType(p.h.type);
  HandlePacket(from, p, now);
  Sweep(now);
}

void RelayCore::OnIdle(double now) { Sweep(now); }

void RelayCore::OnConnectionClosed(const GhostAddr& record, double now) {
  ClientTable::Client* me = table_.Find(record);
  if (me == nullptr) return;
  // A resumable member may come back over a new connection until it
  // expires; the others leave at once.
  if (me->resumable) return;
  if (config_.verbose) StandaloneLog("I", "{} left (connection closed)", record);
  table_.Remove(*me);
  metrics_.leaves.Add();
  UpdateGauges();
  rosters_->Flush(now);
}

void RelayCore::CountType(uint8_t type) {
  switch (type) {
    case kTypeJoin: metrics_.rx_join.Add(); break;
    case kTypeHello: metrics_.rx_hello.Add(); break;
    case kTypePose: metrics_.rx_pose.Add(); break;
    case kTypePing: metrics_.rx_ping.Add(); break;
    case kTypePong: metrics_.rx_pong.Add(); break;
    case kTypeLeave: metrics_.rx_leave.Add(); break;
    case kTypePoseChunk: metrics_.rx_pose_chunk.Add(); break;
    case kTypeList: metrics_.rx_list.Add(); break;
    case kTypeRooms: metrics_.rx_rooms.Add(); break;
    default: metrics_.rx_other.Add(); break;
  }
}

void RelayCore::HandlePacket(const GhostAddr& from, const PacketBuf& p, double now) {
  // A connection has no address a loop could be made with.
  switch (GhostAddrIsConnection(from) ? SelfGuard::kOk : self_guard_.Check(from)) {
    case SelfGuard::kOk:
      break;
    case SelfGuard::kPortZero:
      metrics_.dropped_port_zero.Add();
      return;
    case SelfGuard::kOwnEndpoint:
      metrics_.dropped_own_endpoint.Add();
      return;
  }
  if (p.h.type == kTypeSealed) {
    HandleSealed(from, p, PacketSize(p), now);
    UpdateGauges();
    return;
  }
  ClientTable::Client* me = table_.Find(from);
  // A sealed member takes nothing in clear: whoever sent it, it was not
  // the member (a connection's records are never sealed ones).
  if (me != nullptr && me->sealed != 0) {
    metrics_.sealed_plain.Add();
    me = nullptr;
    if (p.h.type != kTypeJoin && p.h.type != kTypeList) return;
  }
  switch (p.h.type) {
    case kTypeJoin:
    case kTypePing:
      if (p.h.type == kTypeJoin && p.h.payload_size >= sizeof(JoinPayload) &&
          p.payload[0] == kSealedVersion && !GhostAddrIsConnection(from)) {
        sessions_->OnHandshake(from, p, now);
        break;
      }
      HandleRequest(from, me, p, now);
      break;
    case kTypeList:
      if (verification_->Verifies(from) && !verification_->ListVouched(from, p, now)) break;
      handlers_->List(from, me, p, now);
      break;
    case kTypePose:
    case kTypePoseChunk:
    case kTypeLeave:
      if (me == nullptr || (config_.sealed_only && !GhostAddrIsConnection(from))) {
        metrics_.dropped_not_member.Add();
      } else if (verification_->Verifies(from) && !verification_->Proven(*me, p, from, now)) {
        // dropped, and counted by why
      } else {
        HandleMember(*me, from, p, now);
      }
      break;
    default:  // Hello, Pong, Rooms, Challenge and unknown types
      if (me == nullptr) metrics_.dropped_not_member.Add();
      break;
  }
  UpdateGauges();
}

// Whatever a sealed session carried, handled as the same packet in clear
// from its member would be, with every reply going to the member's proven
// address (a new address gets only a path check until it has answered).
void RelayCore::HandleSealed(const GhostAddr& from, const PacketBuf& p, int n, double now) {
  static thread_local PacketBuf inner;
  uint64_t pn = 0;
  ClientTable::Client* me = sessions_->Open(from, p, n, now, inner, pn);
  if (me == nullptr) return;
  CountType(inner.h.type);
  switch (inner.h.type) {
    case kTypeJoin:
    case kTypePing: {
      Request r;
      r.type = inner.h.type;
      r.form = RequestForm::kSealed;
      r.nonce = pn;
      r.resumable = true;
      uint16_t size = inner.h.payload_size;
      if (size != sizeof(JoinPayload) && size != sizeof(JoinPayload) + kJoinTokenBytes) {
        metrics_.sealed_malformed.Add();
        return;
      }
      std::memcpy(&r.record, inner.payload, sizeof r.record);
      if (size > sizeof(JoinPayload)) r.token = inner.payload + sizeof(JoinPayload);
      handlers_->Join(*me, r, me->addr, now);
      break;
    }
    case kTypePose:
    case kTypePoseChunk:
      handlers_->Pose(*me, inner, now);
      break;
    case kTypeLeave:
      handlers_->Leave(*me, me->addr);
      metrics_.leaves.Add();
      break;
    case kTypeList: {
      // Answered with the List's packet number where a List's nonce goes.
      ListRequest lr{};
      lr.nonce = pn;
      BuildPacket(inner, kTypeList, &lr, sizeof lr);
      handlers_->List(me->addr, me, inner, now);
      break;
    }
    default:  // a path check's answer (handled by Open), or nothing a client sends
      break;
  }
}

void RelayCore::HandleMember(ClientTable::Client& me, const GhostAddr& from, const PacketBuf& p,
                             double now) {
  Handlers& h = *handlers_;
  if (p.h.type == kTypeLeave) {
    h.Leave(me, from);
    metrics_.leaves.Add();
  } else {
    h.Pose(me, p, now);
  }
}

// A member's Join or Ping goes to its handler once it shows it is the
// member's own; a stranger's is, on a verifying relay, first vouched for by
// its cookie, and then meets admission.
void RelayCore::HandleRequest(const GhostAddr& from, ClientTable::Client* me, const PacketBuf& p,
                              double now) {
  Handlers& h = *handlers_;
  Request r = ReadRequest(p);
  // Only sealed sessions over datagrams: an older form is told to update,
  // within the budget for replies to addresses that showed nothing.
  if (config_.sealed_only && !GhostAddrIsConnection(from)) {
    metrics_.refused_outdated.Add();
    egress_->Refuse(from, nullptr, now, kRefusedVersion, r, Egress::Kind::kRefusalToStranger);
    return;
  }
  if (me != nullptr) {
    if (verification_->Verifies(from) && !verification_->Proven(*me, r, from, now)) return;
    h.Join(*me, r, from, now);
    return;
  }
  if (verification_->Verifies(from) && !verification_->Vouched(from, r, now)) return;
  // A connection's request may take back the session of one that dropped.
  if (GhostAddrIsConnection(from)) me = admission_->Resume(from, r, false, now);
  if (me == nullptr) {
    Admission::Verdict v = admission_->Admit(from, r, now);
    if (v.refused) {
      // On an open relay the stranger may be anyone, forged or not.
      bool proven = config_.verify_senders || GhostAddrIsConnection(from);
      egress_->Refuse(from, nullptr, now, v.reason, r,
                      proven ? Egress::Kind::kRefusal : Egress::Kind::kRefusalToStranger);
    }
    me = v.member;
  }
  if (me != nullptr) h.Join(*me, r, from, now);
}

bool RelayCore::HandleKernelCopied(const GhostAddr& from, const PacketBuf& p, double now) {
  uint8_t type = p.h.type & static_cast<uint8_t>(~KernelFanout::kTypeCopied);
  if (type != kTypePose && type != kTypePoseChunk) return false;
  ClientTable::Client* me = table_.Find(from);
  if (me == nullptr || !RightsOf(*me).send || !RightsOf(*me).kernel) return false;
  // The program checked the proof; anyone can set the mark, so the relay
  // checks it again, within the member's budget like any other.
  if (config_.verify_senders && !verification_->Proven(*me, p, from, now)) return true;
  PacketBuf plain;
  std::memcpy(&plain, &p, PacketSize(p));
  plain.h.type = type;
  handlers_->Pose(*me, plain, now, true);
  return true;
}

void RelayCore::UpdateGauges() {
  metrics_.clients.Set(table_.size());
  metrics_.rooms.Set(table_.room_count());
}

void RelayCore::Sweep(double now) {
  if (now <= 0.0) return;
  warnings_->Tick(now);
  size_t before = table_.size();
  // A refused client admitted by the packet just handled goes at once,
  // with its W line said: nothing more to tell about it.
  bool tell = config_.verbose;
  table_.Expire(now, kClientTimeoutSec, [&](const ClientTable::Client& c) {
    if (tell && c.last_seen != 0.0) {
      StandaloneLog("I", "{} timed out (silent for {} s, session {})", c.addr,
                    static_cast<int>(kClientTimeoutSec), c.session_id);
    }
  });
  if (table_.size() != before) {
    metrics_.expiries.Add(before - table_.size());
    UpdateGauges();
  }
  // Last, so what this datagram and the sweep changed goes out as one push,
  // ahead of anything the next datagram brings.
  rosters_->Flush(now);
}

Snapshot RelayCore::Capture(double now) const {
  Snapshot s;
  s.captured_at = now;
  s.next_session = admission_->next_session();
  s.instance = instance_;
  s.cookie_current = verification_->cookies().current();
  s.cookie_previous = verification_->cookies().previous();
  s.members.reserve(table_.size());
  // Connections cannot follow: their streams end with this process.
  table_.ForEach([&](const ClientTable::Client& c) {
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
    m.resumable = c.resumable;
    std::copy(c.resume_secret, c.resume_secret + sizeof c.resume_secret, m.resume_secret);
    // A session still in its handshake has no keys yet: it starts over.
    if (c.sealed != 0 && !sessions_->Capture(c, m.session)) return;
    m.sealed = c.sealed != 0;
    s.members.push_back(m);
  });
  return s;
}

void RelayCore::Restore(const Snapshot& state, size_t& dropped) {
  table_.Clear();
  // Past the cap, the most recently active are kept: those most likely
  // still playing.
  std::vector<size_t> by_age(state.members.size());
  std::iota(by_age.begin(), by_age.end(), size_t{0});
  std::stable_sort(by_age.begin(), by_age.end(), [&](size_t a, size_t b) {
    return state.members[a].last_seen < state.members[b].last_seen;
  });
  std::vector<bool> kept(state.members.size(), true);
  dropped = by_age.size() > config_.max_clients ? by_age.size() - config_.max_clients : 0;
  for (size_t i = 0; i < dropped; ++i) kept[by_age[i]] = false;
  // Table order first (rosters follow it), then the activity order, which
  // expiry walks from its oldest end. (Clients are found again by address:
  // the table's storage moves as it grows.)
  for (size_t i = 0; i < state.members.size(); ++i) {
    const SnapshotMember& m = state.members[i];
    if (!kept[i] || table_.Find(m.addr) != nullptr || table_.HasSession(m.session_id) ||
        m.session_id == 0) {
      continue;
    }
    ClientTable::Client& c = table_.Add(m.addr, m.session_id);
    std::copy(m.name, m.name + sizeof m.name, c.name);
    c.name_len = m.name_len;
    c.proof = m.proof;
    c.resumable = m.resumable;
    std::copy(m.resume_secret, m.resume_secret + sizeof m.resume_secret, c.resume_secret);
    if (m.sealed) sessions_->Restore(c, m.session);
    if (m.room_len != 0) table_.SetRoom(c, m.room, m.room_len);
    if (m.refused) table_.MarkRefused(c);
    if (m.player != 0) table_.SetPlayer(c, m.player);
  }
  for (size_t i : by_age) {
    if (!kept[i]) continue;
    if (ClientTable::Client* c = table_.Find(state.members[i].addr)) {
      table_.Touch(*c, state.members[i].last_seen);
    }
  }
  admission_->set_next_session(state.next_session);
  verification_->cookies().Restore(state.cookie_current, state.cookie_previous);
  if (state.instance != 0) {
    instance_ = state.instance;
    handlers_->instance = instance_;
  }
  UpdateGauges();
}

}  // namespace korvid::native_ghost
