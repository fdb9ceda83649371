// Relay log lines: "[tarnwick] LEVEL: text", built from "{}" templates.
// "W" goes to standard error always; "I" to standard output, and only when
// the caller has found verbose on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <type_traits>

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

template <typename... Args>
void StandaloneLog(const char* level, const char* fmt, const Args&... args) {
  std::string line = "[tarnwick] " + std::string(level) + ": " +
                     StandaloneFill(fmt, {StandaloneArg(args)...}) + "\n";
  bool warn = level[0] == 'W';
  std::fwrite(line.data(), 1, line.size(), warn ? stderr : stdout);
}

}  // namespace korvid::native_ghost
