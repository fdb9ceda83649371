// SPDX-License-Identifier: MIT
// Where relay log lines go: a bounded queue in memory, written out by a
// thread of its own. The packet path only copies a small record into the
// queue, so a stuck log collector (a pipe nobody reads) stops the log, never
// the relay; when the queue is full, lines are dropped and counted, and a
// line saying how many is written once output moves again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvid::native_ghost {

inline constexpr size_t kLogArgLen = 96;
inline constexpr int kLogMaxArgs = 4;

// One line before formatting: the template and its arguments as text.
struct LogEvent {
  char level = 'I';            // 'W': standard error; 'I': standard output
  const char* fmt = nullptr;   // a string literal
  uint8_t nargs = 0;
  char args[kLogMaxArgs][kLogArgLen] = {};
  // A whole line that is written as it is (summaries), when not empty.
  char text[2 * kLogArgLen + 64] = {};
  // Non-zero: a console line of the program's own ("tarnwick: ..."), `text`
  // written with no "[tarnwick]" frame, with this syslog level when the
  // stream is the journal.
  uint8_t console_level = 0;
};

// The text alone, the template filled in; and the whole line,
// "[tarnwick] LEVEL: text\n".
std::string FormatLogText(const LogEvent& e);
std::string FormatLogLine(const LogEvent& e);

class LogWriter {
 public:
  static constexpr size_t kCapacity = 1024;

  // The process's one writer. Never destroyed: a writer stuck on a full
  // pipe must not hold up the process's exit.
  static LogWriter& Get();

  // Never waits for output. A full queue drops the line and counts it.
  void Submit(const LogEvent& e);
  // Waits up to `seconds` until every line submitted so far is written or
  // dropped; false on time-out (the output is stuck).
  bool Flush(double seconds);

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Each line is prefixed with its syslog level ("<4>" for W, "<6>" for I),
  // for standard streams connected to the journal.
  void SetSyslogPrefix(bool out, bool err) {
    prefix_out_.store(out);
    prefix_err_.store(err);
  }

 private:
  LogWriter();
  void Loop();
  void Write(char level, int syslog_level, const std::string& line);

  std::mutex mu_;
  std::condition_variable wake_, done_cv_;
  std::unique_ptr<LogEvent[]> ring_;
  size_t head_ = 0, count_ = 0;
  uint64_t submitted_ = 0, done_ = 0;  // done: written or dropped
  std::atomic<uint64_t> dropped_{0};
  uint64_t dropped_reported_ = 0;
  std::atomic<bool> prefix_out_{false}, prefix_err_{false};
  bool started_ = false;
};

}  // namespace korvid::native_ghost
