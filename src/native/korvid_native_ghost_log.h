// SPDX-License-Identifier: MIT
// Relay log lines: "[tarnwick] LEVEL: text", built from "{}" templates.
// "W" goes to standard error always; "I" to standard output, and only when
// the caller has found verbose on. Lines leave through the log writer's
// queue, so logging never waits on an output.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "korvid_native_ghost_log_writer.h"
#include "korvid_native_ghost_net.h"

namespace korvid::native_ghost {

inline std::string StandaloneArg(const std::string& v) { return v; }
inline std::string StandaloneArg(const char* v) {
  return v != nullptr ? std::string(v) : std::string("(null)");
}
template <typename T,
          typename = std::enable_if_t<std::is_integral_v<T>>>
std::string StandaloneArg(T v) {
  if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else {
    return std::to_string(static_cast<unsigned long long>(v));
  }
}

// Each "{}" takes the next argument while one is left; a "{}" with none left
// stays as written, and surplus arguments are dropped.
inline std::string StandaloneFill(const char* fmt,
                                  std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (const char* c = fmt; *c != '\0'; ++c) {
    if (c[0] == '{' && c[1] == '}' && next != args.end()) {
      out += *next++;
      ++c;
    } else {
      out += *c;
    }
  }
  return out;
}

// An argument's text in a fixed buffer, cut to fit: no allocation, so the
// packet path can log without touching the heap.
inline void LogArgText(char (&out)[kLogArgLen], std::string_view v) {
  size_t n = v.size() < kLogArgLen - 1 ? v.size() : kLogArgLen - 1;
  std::memcpy(out, v.data(), n);
  out[n] = '\0';
}
inline void LogArgText(char (&out)[kLogArgLen], const char* v) {
  LogArgText(out, std::string_view(v != nullptr ? v : "(null)"));
}
inline void LogArgText(char (&out)[kLogArgLen], const std::string& v) {
  LogArgText(out, std::string_view(v));
}
inline void LogArgText(char (&out)[kLogArgLen], const GhostAddr& a) {
  GhostAddrFormat(a, out, kLogArgLen);
}
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
void LogArgText(char (&out)[kLogArgLen], T v) {
  auto r = std::to_chars(out, out + kLogArgLen - 1, v);
  *r.ptr = '\0';
}

template <typename... Args>
LogEvent MakeLogEvent(const char* level, const char* fmt, const Args&... args) {
  static_assert(sizeof...(Args) <= kLogMaxArgs, "too many log arguments");
  LogEvent e;
  e.level = level[0];
  e.fmt = fmt;
  e.nargs = static_cast<uint8_t>(sizeof...(Args));
  int i = 0;
  (LogArgText(e.args[i++], args), ...);
  return e;
}

template <typename... Args>
void StandaloneLog(const char* level, const char* fmt, const Args&... args) {
  LogWriter::Get().Submit(MakeLogEvent(level, fmt, args...));
}

}  // namespace korvid::native_ghost
