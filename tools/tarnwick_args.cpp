#include "tarnwick_args.h"

#include <cstring>

namespace korvid::native_ghost {
namespace {

// Whole base-10 integers only, checked against the field's range: silently
// truncating 70000 to port 4464 would bind a port nobody asked for.
bool ParseWhole(const char* s, uint64_t max, uint64_t& out) {
  if (*s == '+') ++s;
  if (*s == '\0') return false;
  uint64_t v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    if (v > max) return false;
  }
  out = v;
  return true;
}

std::string RangeError(const char* option, const char* value, uint64_t max) {
  return std::string("tarnwick: ") + option +
         " must be a whole number from 0 to " + std::to_string(max) +
         ", not '" + value + "'\n";
}

}  // namespace

const char kTarnwickUsage[] =
    "tarnwick - ghost multiplayer UDP relay\n"
    "usage: tarnwick [--port 40001] [--room CODE] [--max-clients 64] "
    "[--verbose]\n"
    "  --port         UDP port to listen on (clients connect here; allow\n"
    "                 this port through any firewall, e.g.\n"
    "                 `ufw allow 40001/udp`)\n"
    "  --room         optional: force every client into one room code\n"
    "  --max-clients  hard cap on simultaneously tracked clients (default 64)\n"
    "  --verbose      log every join/leave to stdout\n";

ArgsOutcome ParseTarnwickArgs(int argc, const char* const* argv,
                              TarnwickOptions& opt, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool takes_value = std::strcmp(arg, "--port") == 0 ||
                       std::strcmp(arg, "--room") == 0 ||
                       std::strcmp(arg, "--max-clients") == 0;
    if (takes_value) {
      if (i + 1 >= argc) {
        error = std::string("tarnwick: ") + arg + " requires a value\n";
        return ArgsOutcome::kError;
      }
      const char* value = argv[++i];
      uint64_t v = 0;
      if (std::strcmp(arg, "--room") == 0) {
        opt.room = value;
      } else if (std::strcmp(arg, "--port") == 0) {
        if (!ParseWhole(value, 65535, v)) {
          error = RangeError(arg, value, 65535);
          return ArgsOutcome::kError;
        }
        opt.port = static_cast<uint16_t>(v);
      } else {
        if (!ParseWhole(value, UINT32_MAX, v)) {
          error = RangeError(arg, value, UINT32_MAX);
          return ArgsOutcome::kError;
        }
        opt.max_clients = static_cast<uint32_t>(v);
      }
    } else if (std::strcmp(arg, "--verbose") == 0) {
      opt.verbose = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      return ArgsOutcome::kHelp;
    } else {
      error = std::string("tarnwick: unknown argument '") + arg + "'\n";
      return ArgsOutcome::kError;
    }
  }
  return ArgsOutcome::kRun;
}

}  // namespace korvid::native_ghost
