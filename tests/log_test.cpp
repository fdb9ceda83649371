// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "log_capture.h"
#include "korvid_native_ghost_log.h"

namespace korvid::native_ghost {
namespace {

// Each "{}" takes the next argument in order. Placeholders left over stay as written, surplus
// arguments are dropped, and braces with anything between them are plain text.
TEST(LogTemplate, FillsPlaceholdersInOrder) {
  struct Case {
    std::string got, want;
  };
  // Typed as a char pointer so that the argument is a null string, which prints as "(null)".
  const char* null_text = nullptr;
  // The uint8_t case must print the number 4, not the character with that code.
  const Case cases[] = {
      {StandaloneFill("a {} b {}", {StandaloneArg(1u)}), "a 1 b {}"},
      {StandaloneFill("x={}", {StandaloneArg("p"), StandaloneArg("q")}), "x=p"},
      {StandaloneFill("{ } {x} {", {StandaloneArg(5)}), "{ } {x} {"},
      {StandaloneFill("{}{}", {StandaloneArg(-3), StandaloneArg(null_text)}),
       "-3(null)"},
      {StandaloneFill("v{}", {StandaloneArg(uint8_t{4})}), "v4"},
      {StandaloneFill("{}", {StandaloneArg(4294967295u)}), "4294967295"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogTemplate, WarningsGoToStderrInfoToStdout) {
  CaptureLogStderr();
  CaptureLogStdout();
  StandaloneLog("W", "cap ({}); dropping {}", 64u, std::string("1.2.3.4:5"));
  StandaloneLog("I", "{} left", "1.2.3.4:5");
  // Stdout may be buffered, so the line is pushed out before the capture is read.
  std::fflush(stdout);
  // Comparing the whole stream also catches a line sent to the wrong one.
  EXPECT_EQ(TakeStdout(),
            "[tarnwick] I: 1.2.3.4:5 left\n");
  EXPECT_EQ(TakeStderr(),
            "[tarnwick] W: cap (64); dropping 1.2.3.4:5\n");
}

}  // namespace
}  // namespace korvid::native_ghost
