// SPDX-License-Identifier: MIT
// What became of the datagrams a sink handed to the kernel: the ones it
// took are counted by kind, the ones it refused by reason, and refusals are
// told on standard error (the first of a spell in full, the rest in a
// summary every 10 s), so a lost datagram is never lost in silence.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "korvid_native_ghost_log.h"
#include "korvid_native_ghost_metrics.h"
#include "korvid_native_ghost_net.h"

namespace korvid::native_ghost {

// The series datagrams are counted in.
enum class SendKind : uint8_t { kHello, kRooms, kPose, kChallenge };

class SendReport {
 public:
  static constexpr double kSummarySec = 10.0;
  enum Reason { kBufferFull, kUnreachable, kTooBig, kDenied, kOther, kReasons };

  static Reason Classify(int err) {
    switch (err) {
      case EAGAIN:
      case ENOBUFS:
      case ENOMEM:
        return kBufferFull;
      case ENETUNREACH:
      case EHOSTUNREACH:
      case ENETDOWN:
      case EHOSTDOWN:
      case EADDRNOTAVAIL:
      case EAFNOSUPPORT:
        return kUnreachable;
      case EMSGSIZE:
        return kTooBig;
      case EPERM:
      case EACCES:
        return kDenied;
      default:
        return kOther;
    }
  }
  static const char* Name(Reason r) {
    static const char* const kNames[kReasons] = {"buffer_full", "unreachable", "too_big",
                                                 "denied", "other"};
    return kNames[r];
  }

  explicit SendReport(RelayMetrics& m) : m_(m) {}

  void Accepted(SendKind kind, size_t bytes) {
    switch (kind) {
      case SendKind::kHello:
        m_.sent_hello.Add();
        m_.bytes_hello.Add(bytes);
        break;
      case SendKind::kRooms:
        m_.sent_rooms.Add();
        m_.bytes_rooms.Add(bytes);
        break;
      case SendKind::kPose:
        m_.sent_pose.Add();
        m_.bytes_pose.Add(bytes);
        break;
      case SendKind::kChallenge:
        m_.sent_challenge.Add();
        m_.bytes_challenge.Add(bytes);
        break;
    }
  }

  void Failed(const GhostAddr& to, int err) {
    Reason r = Classify(err);
    Counter* const counters[kReasons] = {&m_.send_err_buffer, &m_.send_err_unreachable,
                                         &m_.send_err_too_big, &m_.send_err_denied,
                                         &m_.send_err_other};
    counters[r]->Add();
    if (!told_) {
      told_ = true;
      StandaloneLog("W", "could not send to {}: {} ({}); further failures are summarised "
                    "every 10 s", to, std::strerror(err), Name(r));
      return;
    }
    ++pending_[r];
  }

  // Cheap on every datagram: looks at the counts once per summary period.
  void Tick(double now) {
    if (now < next_summary_) return;
    next_summary_ = now + kSummarySec;
    uint64_t total = 0;
    std::string detail;
    for (int r = 0; r < kReasons; ++r) {
      if (pending_[r] == 0) continue;
      total += pending_[r];
      if (!detail.empty()) detail += ", ";
      detail += std::string(Name(static_cast<Reason>(r))) + " " + std::to_string(pending_[r]);
      pending_[r] = 0;
    }
    if (total == 0) {
      told_ = false;  // a quiet spell: the next failure is told in full
      return;
    }
    StandaloneLog("W", "{} more datagram(s) could not be sent in the last 10 s ({})", total,
                  detail);
  }

 private:
  RelayMetrics& m_;
  uint64_t pending_[kReasons] = {};
  bool told_ = false;
  double next_summary_ = 0;
};

}  // namespace korvid::native_ghost
