// SPDX-License-Identifier: MIT
// The relay's command-line parser on arbitrary argument vectors (the input
// split at NUL bytes).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarnwick_args.h"

using namespace korvid::native_ghost;

// Builds an argument vector from the input, parses it once and aborts if the outcome and the error
// text disagree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"tarnwick"};
  std::string cur;
  for (size_t i = 0; i < size && words.size() < 32; ++i) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  // The last word needs no NUL after it, so empty input still gives one empty argument; with the
  // loop's cap, argv holds at most 33 entries.
  words.push_back(cur);
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());

  TarnwickOptions opt;
  std::string error;
  ArgsOutcome r = ParseTarnwickArgs(static_cast<int>(argv.size()), argv.data(), opt, error);
  if (r == ArgsOutcome::kError) {
    // The prefix test comes first, so back() is never called on an empty string.
    if (error.rfind("tarnwick: ", 0) != 0 || error.back() != '\n') std::abort();
  } else if (!error.empty()) {
    std::abort();
  }
  return 0;
}
