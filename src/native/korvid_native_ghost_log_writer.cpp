// SPDX-License-Identifier: MIT
#include "korvid_native_ghost_log_writer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>

#include "korvid_native_ghost_log.h"

namespace korvid::native_ghost {
namespace {

// A failed or broken output loses the line, nothing more.
void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    // A short write goes round again with the rest; a result of zero stops too, or the loop could
    // spin.
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

// A ready-made text wins over the template. An initializer list has its length fixed at compile
// time, hence one case for each argument count.
std::string FormatLogText(const LogEvent& e) {
  std::string text;
  if (e.text[0] != '\0') {
    text = e.text;
  } else {
    switch (e.nargs) {
      case 0: text = StandaloneFill(e.fmt, {}); break;
      case 1: text = StandaloneFill(e.fmt, {e.args[0]}); break;
      case 2: text = StandaloneFill(e.fmt, {e.args[0], e.args[1]}); break;
      case 3: text = StandaloneFill(e.fmt, {e.args[0], e.args[1], e.args[2]}); break;
      default:
        text = StandaloneFill(e.fmt, {e.args[0], e.args[1], e.args[2], e.args[3]});
        break;
    }
  }
  return text;
}

std::string FormatLogLine(const LogEvent& e) {
  return std::string("[tarnwick] ") + e.level + ": " + FormatLogText(e) + "\n";
}

LogWriter& LogWriter::Get() {
  static LogWriter* writer = new LogWriter();  // leaked on purpose, see header
  return *writer;
}

LogWriter::LogWriter() : ring_(new LogEvent[kCapacity]) {}

void LogWriter::Submit(const LogEvent& e) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The thread starts with the first line, under the lock so that only one is made. It can be
    // detached because the writer is never destroyed.
    if (!started_) {
      started_ = true;
      std::thread(&LogWriter::Loop, this).detach();
    }
    ++submitted_;
    if (count_ == kCapacity) {
      dropped_.store(dropped_.load(std::memory_order_relaxed) + 1,
                     std::memory_order_relaxed);
      // A dropped line counts as done, or Flush would wait for a line that is never written.
      ++done_;
      return;
    }
    // The oldest line is at head_ and the next free slot count_ further on, wrapping: head_ 1000
    // with 30 queued gives slot 6.
    ring_[(head_ + count_) % kCapacity] = e;
    ++count_;
  }
  wake_.notify_one();
}

// The target is fixed on entry, so lines submitted during the wait do not extend it. Waiting
// releases the mutex, which lets Loop advance done_.
bool LogWriter::Flush(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t target = submitted_;
  return done_cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return done_ >= target; });
}

void LogWriter::Write(char level, int syslog_level, const std::string& line) {
  bool prefix = level == 'W' ? prefix_err_.load() : prefix_out_.load();
  // Joined into one buffer so that prefix and line normally leave in a single write.
  std::string out = prefix ? "<" + std::to_string(syslog_level) + ">" + line : line;
  WriteAll(level == 'W' ? STDERR_FILENO : STDOUT_FILENO, out.data(), out.size());
}

void LogWriter::Loop() {
  // A reader that went away must not kill the process: with SIGPIPE blocked
  // here, a write to a broken pipe just fails with EPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  constexpr size_t kBatch = 64;
  auto batch = std::make_unique<LogEvent[]>(kBatch);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return count_ > 0; });
    size_t n = count_ < kBatch ? count_ : kBatch;
    // Copied out under the lock and written after it is released, so a blocked output holds up
    // this thread alone while Submit can already reuse the slots.
    for (size_t i = 0; i < n; ++i) batch[i] = ring_[(head_ + i) % kCapacity];
    head_ = (head_ + n) % kCapacity;
    count_ -= n;
    uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    lock.unlock();

    for (size_t i = 0; i < n; ++i) {
      const LogEvent& e = batch[i];
      if (e.console_level != 0) {
        Write(e.level, e.console_level, e.text);
      } else {
        Write(e.level, e.level == 'W' ? 4 : 6, FormatLogLine(e));
      }
    }
    // dropped_ is a running total, so only the difference is announced: 12 now with 5 already
    // reported says 7. This thread alone uses dropped_reported_, so it needs no lock.
    if (dropped > dropped_reported_) {
      Write('W', 4, "[tarnwick] W: " + std::to_string(dropped - dropped_reported_) +
                     " log line(s) dropped: the log output was not keeping up\n");
      dropped_reported_ = dropped;
    }

    lock.lock();
    // Advanced only after the writes were attempted, so Flush does not count lines still held in
    // the batch.
    done_ += n;
    done_cv_.notify_all();
  }
}

}  // namespace korvid::native_ghost
