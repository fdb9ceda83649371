// SPDX-License-Identifier: MIT
// Runs a program as a child process with its output captured, for tests of
// the command-line tools. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace korvid::native_ghost::testing {

class ChildProcess {
 public:
  // What the test does with a child's output stream: read it, leave it
  // unread (a stuck log collector), or close it (a reader that went away).
  // kJournal: standard error joins standard output, and JOURNAL_STREAM
  // names that stream, as systemd sets it up for a unit.
  enum class Stream { kRead, kStuck, kBroken, kJournal };

  // `in_child` runs in the child just before exec (descriptors to pass,
  // environment of its own).
  explicit ChildProcess(const std::vector<std::string>& argv,
                        Stream out_mode = Stream::kRead,
                        Stream err_mode = Stream::kRead,
                        const std::function<void()>& in_child = nullptr) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err_mode == Stream::kJournal ? out[1] : err[1], 2);
      if (err_mode == Stream::kJournal) {
        struct stat st {};
        fstat(1, &st);
        std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
      }
      close(out[0]); close(out[1]); close(err[0]); close(err[1]);
      if (in_child) in_child();
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    Apply(out_mode, out_fd_, stuck_out_fd_);
    Apply(err_mode, err_fd_, stuck_err_fd_);
  }

  // The read end of a stream left unread (-1 otherwise).
  int stuck_err_fd() const { return stuck_err_fd_; }
  int stuck_out_fd() const { return stuck_out_fd_; }

  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_, stuck_out_fd_, stuck_err_fd_}) {
      if (fd >= 0) close(fd);
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }

  // Reads both streams until stdout contains `needle` or the time is up.
  bool WaitForOutput(const std::string& needle, double seconds) {
    auto deadline = Clock::now() + ToDuration(seconds);
    while (out_.find(needle) == std::string::npos) {
      if (!Pump(deadline)) return out_.find(needle) != std::string::npos;
    }
    return true;
  }

  // The same for standard error.
  bool WaitForError(const std::string& needle, double seconds) {
    auto deadline = Clock::now() + ToDuration(seconds);
    while (err_.find(needle) == std::string::npos) {
      if (!Pump(deadline)) return err_.find(needle) != std::string::npos;
    }
    return true;
  }

  // Keeps reading output for a while, so a chatty child never blocks on a
  // full pipe.
  void ReadFor(double seconds) {
    auto deadline = Clock::now() + ToDuration(seconds);
    while (Pump(deadline)) {
    }
  }

  // Waits for exit, collecting the rest of the output; -1 on time-out,
  // 128+signal when killed by a signal.
  int WaitExit(double seconds) {
    auto deadline = Clock::now() + ToDuration(seconds);
    while (Pump(deadline)) {
    }
    int status = 0;
    while (Clock::now() < deadline) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status)
                                 : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  using Clock = std::chrono::steady_clock;
  static Clock::duration ToDuration(double s) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(s));
  }

  // One poll round; false once both pipes are closed or time is up.
  bool Pump(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return false;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    ReadSome(fds[0], out_fd_, out_);
    ReadSome(fds[1], err_fd_, err_);
    return true;
  }

  static void ReadSome(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }

  static void Apply(Stream mode, int& fd, int& stuck) {
    if (mode == Stream::kStuck) stuck = fd;
    if (mode == Stream::kBroken || mode == Stream::kJournal) close(fd);
    if (mode != Stream::kRead) fd = -1;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int stuck_out_fd_ = -1, stuck_err_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
};

// A port nobody holds right now (there is a small race until it is used).
inline uint16_t FreePort(int type) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

inline uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }
inline uint16_t FreeTcpPort() { return FreePort(SOCK_STREAM); }

}  // namespace korvid::native_ghost::testing
