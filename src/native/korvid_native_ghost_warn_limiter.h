// SPDX-License-Identifier: MIT
// Summarises repeated warnings, so a sender cannot fill a disk at its own
// pace: the same warning for the same source address is printed a few
// times a second at most, and the rest are counted and reported in one line
// per 10 s ("... and 19,997 more like it from 1.2.3.4 in the last 10 s").
// The first line of each kind is printed as it is, as long as all sources
// together stay under a global rate (10 lines a second): forged sources are
// free to make, so past it lines and summaries alike are only counted, and
// one line every 10 s says how many were held back.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "korvid_native_ghost_budget.h"
#include "korvid_native_ghost_log.h"
#include "korvid_native_ghost_log_writer.h"
#include "korvid_native_ghost_net.h"

namespace korvid::native_ghost {

class WarnLimiter {
 public:
  static constexpr BucketLimit kRate{2, 5};  // lines per second, burst
  static constexpr BucketLimit kGlobalRate{10, 50};  // all sources together
  static constexpr double kWindowSec = 10.0;
  // Sources tracked at once; past it, new ones share one entry.
  static constexpr size_t kMaxTracked = 1024;

  // True when `e` (about `from`) should be printed; otherwise it is counted.
  bool Allow(const LogEvent& e, const GhostAddr& from, double now) {
    Entry& en = Lookup(e.fmt, from);
    if (en.bucket.Take(kRate, now)) {
      if (global_.Take(kGlobalRate, now)) return true;
      HoldGlobally(1, now);
      ++suppressed_total_;
      return false;
    }
    if (en.suppressed == 0) en.since = now;
    ++en.suppressed;
    en.last = e;
    ++suppressed_total_;
    return false;
  }

  // Summaries of windows that have ended, each handed to `emit`; cheap to
  // call on every datagram (it looks at the table once a second).
  template <typename Emit>
  void Tick(double now, Emit&& emit) {
    if (now < next_tick_) return;
    next_tick_ = now + 1.0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& en = it->second;
      if (en.suppressed > 0 && now - en.since >= kWindowSec) {
        if (global_.Take(kGlobalRate, now)) {
          emit(Summary(en, it->first.ip, now));
        } else {
          HoldGlobally(en.suppressed, now);
        }
        en.suppressed = 0;
      }
      bool idle = en.suppressed == 0 && en.bucket.Available(kRate, now) >= kRate.burst;
      it = idle ? entries_.erase(it) : std::next(it);
    }
    if (global_held_ > 0 && now - global_since_ >= kWindowSec) {
      LogEvent e = MakeLogEvent("W", "{} more warning line(s) held back in the last {} s: all "
                                "sources together are limited to 10 a second",
                                Grouped(global_held_),
                                static_cast<long long>(now - global_since_ + 0.5));
      emit(e);
      global_held_ = 0;
    }
  }

  uint64_t suppressed_total() const { return suppressed_total_; }

  // 19997 -> "19,997".
  static std::string Grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
      out += digits[i];
    }
    return out;
  }

 private:
  void HoldGlobally(uint64_t lines, double now) {
    if (global_held_ == 0) global_since_ = now;
    global_held_ += lines;
  }

  struct Key {
    const char* fmt;
    std::string ip;  // the address without the port; empty: many sources
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.fmt) ^ (std::hash<std::string>()(k.ip) * 31);
    }
  };
  struct Entry {
    TokenBucket bucket;
    uint64_t suppressed = 0;
    double since = 0;
    LogEvent last;
  };

  static std::string Ip(const GhostAddr& a) {
    char text[64];
    GhostAddrFormat(a, text, sizeof text);
    std::string s = text;
    return s.substr(0, s.rfind(':'));
  }

  Entry& Lookup(const char* fmt, const GhostAddr& from) {
    Key k{fmt, Ip(from)};
    auto it = entries_.find(k);
    if (it != entries_.end()) return it->second;
    if (entries_.size() >= kMaxTracked) k.ip.clear();
    return entries_[k];
  }

  static LogEvent Summary(const Entry& en, const std::string& ip, double now) {
    LogEvent s = en.last;
    std::string last = FormatLogText(en.last);
    std::string line = en.suppressed == 1
                           ? last
                           : last + " \u2026 and " + Grouped(en.suppressed - 1) +
                                 " more like it from " +
                                 (ip.empty() ? std::string("many addresses") : ip) +
                                 " in the last " +
                                 std::to_string(static_cast<long long>(now - en.since + 0.5)) +
                                 " s";
    std::snprintf(s.text, sizeof s.text, "%s", line.c_str());
    return s;
  }

  std::unordered_map<Key, Entry, KeyHash> entries_;
  uint64_t suppressed_total_ = 0;
  double next_tick_ = 0;
  TokenBucket global_;
  uint64_t global_held_ = 0;
  double global_since_ = 0;
};

}  // namespace korvid::native_ghost
