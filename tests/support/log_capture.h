// SPDX-License-Identifier: MIT
// Relay log lines are written by the log writer's thread: flush it before
// reading what a test captured.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "korvid_native_ghost_log_writer.h"

namespace korvid::native_ghost {

// Lines logged before the capture starts must not land in it.
inline void CaptureLogStderr() {
  EXPECT_TRUE(LogWriter::Get().Flush(2.0));
  ::testing::internal::CaptureStderr();
}

inline void CaptureLogStdout() {
  EXPECT_TRUE(LogWriter::Get().Flush(2.0));
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
}

inline std::string TakeStderr() {
  EXPECT_TRUE(LogWriter::Get().Flush(2.0));
  return ::testing::internal::GetCapturedStderr();
}

inline std::string TakeStdout() {
  EXPECT_TRUE(LogWriter::Get().Flush(2.0));
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace korvid::native_ghost
