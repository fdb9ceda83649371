// SPDX-License-Identifier: MIT
#include "tarnwick_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvid::tarnwick_service {
namespace {

// Run serves one connection at a time, so a client that connects and stays silent keeps the next
// one waiting until this runs out.
constexpr int kRequestTimeoutMs = 5000;
// Long enough for the new process to check the state and start; a new
// process that hangs longer leaves the old one serving.
constexpr int kAnswerTimeoutMs = 10000;
// 67,108,864 bytes. RequestTakeOver checks the announced size against this before it allocates the
// buffer.
constexpr size_t kMaxState = 64u << 20;
constexpr size_t kMaxCommandLine = 64u << 10;

}  // namespace

bool UnixAddress(const std::string& path, sockaddr_un& a, std::string& why) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  // One byte must stay free for the NUL: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 are refused.
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    why = "socket path '" + path + "' is empty or longer than " +
          std::to_string(sizeof a.sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

namespace {

void SetTimeout(int fd, int ms) {
  // Splits into seconds and microseconds: 1500 ms becomes {1, 500000}. The limit holds for each
  // send or recv call, not for an exchange as a whole.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The same user, or root: a socket mode alone can be loosened by mistake.
bool PeerAllowed(int fd, pid_t& pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel fills in the credentials, so the peer cannot choose them. The pid is stored even
  // when the uid is then turned down, which lets RequestTakeOver name that process.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  pid = cred.pid;
  return cred.uid == 0 || cred.uid == ::geteuid();
}

// Reads byte by byte so that nothing past the newline is consumed: a command line or a snapshot
// may follow directly, and the caller's next recv must find its first byte. False on a close, a
// timeout or a 513th character.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (line.size() >= 512) return false;
    line.push_back(c);
  }
}

bool SendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
    // kill the relay.
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool SendLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  return SendAll(fd, l.data(), l.size());
}

// One descriptor's room beside a buffer, for sending or receiving it.
struct FdMessage {
  iovec iov{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  // msg points into this object's own iov and control, so a copy would still refer to the
  // original's buffers.
  FdMessage(const FdMessage&) = delete;
  FdMessage(void* data, size_t n) : iov{data, n} {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
};

// The line, with the descriptor riding on its first byte.
bool SendWithFd(int fd, const std::string& line, int passed) {
  std::string l = line + "\n";
  FdMessage m(l.data(), l.size());
  msghdr& msg = m.msg;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
  // The descriptor goes with whatever part of the line this call accepts. Any rest is sent as
  // plain bytes, so the descriptor is never passed twice.
  ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (n < 0) return false;
  return static_cast<size_t>(n) == l.size() ||
         SendAll(fd, l.data() + n, l.size() - static_cast<size_t>(n));
}

}  // namespace

// The thread uses the hooks and descriptors held here, and destroying a std::thread that is still
// joinable ends the process.
ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string& path, Hooks hooks, bool replace, std::string& why) {
  sockaddr_un a;
  if (!UnixAddress(path, a, why)) return false;
  // A live socket there is another relay's; a dead one is a crash's leftover.
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // With `replace` no connection is tried, as the old process may still be listening and would
  // make this look like a conflict.
  if (!replace && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    why = "a relay already serves " + path + " (start this one with --take-over to replace it)";
    return false;
  }
  struct stat st {};
  // lstat judges the path itself: a symlink counts as "not a socket" and is left alone. A socket
  // has to be unlinked, since bind fails on a name that exists.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      why = path + " exists and is not a socket";
      return false;
    }
    ::unlink(path.c_str());
  }
  listen_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The umask belongs to the whole process, so it is put back right after bind, before any error
  // is handled.
  mode_t old = ::umask(0177);  // 0600 from the start, not after a chmod
  int rc = ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (rc != 0 || ::listen(listen_.get(), 4) != 0) {
    why = "cannot listen at " + path + ": " + std::strerror(errno);
    listen_.reset();
    return false;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    why = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  wake_read_ = UniqueFd(pipe_fds[0]);
  wake_write_ = UniqueFd(pipe_fds[1]);
  // Set only once bind and listen have succeeded: after an earlier failure an empty path_ keeps
  // Stop from unlinking a file this server did not make.
  path_ = path;
  // The hooks must be in place before the thread starts, because it reads them without a lock.
  hooks_ = std::move(hooks);
  thread_ = std::thread(&ControlServer::Run, this);
  pthread_setname_np(thread_.native_handle(), "tarnwick-ctl");
  return true;
}

// The byte in the pipe wakes poll, but a request already being served runs to its end before join
// returns. The hooks run on that thread, so none of them may call Stop.
void ControlServer::Stop() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_write_.get(), &c, 1);
    thread_.join();
  }
  // ForgetPath empties path_ after a hand-over; otherwise this would delete the new process's
  // socket.
  if (listen_.valid() && !path_.empty()) ::unlink(path_.c_str());
  listen_.reset();
}

void ControlServer::Run() {
  for (;;) {
    pollfd p[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accept, so a connection still queued when Stop is called is not served.
    if (p[1].revents != 0) return;
    UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) Serve(conn.get());
  }
}

// The command line, checked for shape only: who may send one may already
// run anything as this user.
void ControlServer::ServeReexec(int fd, unsigned version, unsigned long long bytes) {
  if (version != 1 || bytes == 0 || bytes > kMaxCommandLine || !hooks_.reexec) {
    SendLine(fd, "REFUSED expected 'RE-EXEC 1 PID BYTES' and a command line of at most " +
                     std::to_string(kMaxCommandLine) + " bytes");
    return;
  }
  std::string blob(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::recv(fd, blob.data() + got, bytes - got, 0);
    if (n <= 0) return;
    got += static_cast<size_t>(n);
  }
  // With a NUL at the end, every find below succeeds and `end` is never npos. As `bytes` is not 0,
  // argv also has at least one word.
  if (blob.back() != '\0') {
    SendLine(fd, "REFUSED the command line's last word has no NUL");
    return;
  }
  std::vector<std::string> argv;
  // "/a", NUL, "-b", NUL is 6 bytes: the words end at 2 and 5, `at` goes 0, 3, 6, and argv is
  // {"/a", "-b"}. Empty words are kept.
  for (size_t at = 0; at < blob.size();) {
    size_t end = blob.find('\0', at);
    argv.emplace_back(blob, at, end - at);
    at = end + 1;
  }
  if (argv[0].empty() || argv[0][0] != '/') {
    SendLine(fd, "REFUSED the binary must be an absolute path");
    return;
  }
  SendLine(fd, "REFUSED " + hooks_.reexec(argv));  // reached only if it failed
}

// Every check that can refuse comes before pause, so a bad request never interrupts the players.
// Once pause has run, each path must end in hooks_.done, or the relay would stay paused.
void ControlServer::Serve(int fd) {
  pid_t peer = 0;
  if (!PeerAllowed(fd, peer)) {
    SendLine(fd, "REFUSED only the relay's own user or root may take it over");
    return;
  }
  SetTimeout(fd, kRequestTimeoutMs);
  std::string line;
  unsigned version = 0;
  int pid = 0;
  char role[8] = "";
  unsigned long long bytes = 0;
  bool read = ReadLine(fd, line);
  if (read && std::sscanf(line.c_str(), "RE-EXEC %u %d %llu", &version, &pid, &bytes) == 3) {
    ServeReexec(fd, version, bytes);
    return;
  }
  // The role is optional: "TAKE-OVER 1 4242" yields 2 fields, with "hold" 3. %7s leaves room for
  // the NUL in role[8].
  if (!read ||
      std::sscanf(line.c_str(), "TAKE-OVER %u %d %7s", &version, &pid, role) < 2) {
    SendLine(fd, "REFUSED expected 'TAKE-OVER 1 PID'");
    return;
  }
  // A hold started for nothing (a stray connection to its bell) must not
  // take a running relay's players away.
  if (std::strcmp(role, "hold") == 0 && !(hooks_.hold_wanted && hooks_.hold_wanted())) {
    SendLine(fd, "REFUSED no restart is under way: nothing to hold");
    return;
  }
  if (version != 1) {
    SendLine(fd, "REFUSED take-over version " + std::to_string(version) + " (this relay speaks 1)");
    return;
  }
  int sock = -1;
  std::vector<uint8_t> state = hooks_.pause(sock);
  std::string header =
      "STATE 1 " + std::to_string(::getpid()) + " " + std::to_string(state.size());
  bool sent = SendWithFd(fd, header, sock) && SendAll(fd, state.data(), state.size());
  SetTimeout(fd, kAnswerTimeoutMs);
  std::string answer;
  bool answered = sent && ReadLine(fd, answer);
  if (answered && answer == "OK") {
    hooks_.done(true, peer, "");
    return;
  }
  // "REFUSED " is 8 characters, so "REFUSED bad state" is reported as "bad state".
  std::string why = !sent ? "the state could not be sent"
                    : !answered ? "no answer (the new process failed or hung)"
                    : answer.rfind("REFUSED ", 0) == 0 ? answer.substr(8)
                                                       : "an unexpected answer";
  hooks_.done(false, peer, why);
}

// On success out.conn stays open and the old relay stays paused, waiting for AnswerTakeOver. It
// resumes after kAnswerTimeoutMs of silence, so the caller has to check the state and answer
// within that time.
bool RequestTakeOver(const std::string& path, TakeOver& out, std::string& why, bool as_hold) {
  sockaddr_un a;
  if (!UnixAddress(path, a, why)) return false;
  out.conn = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(out.conn.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why = "no relay serves " + path + " (" + std::strerror(errno) + ")";
    return false;
  }
  // A socket and a table are taken only from our own user or root: anyone
  // else who got to the path first could hand us a socket of theirs and
  // players of their choosing.
  pid_t listener = 0;
  if (!PeerAllowed(out.conn.get(), listener)) {
    why = "the process at " + path + " (pid " + std::to_string(listener) +
          ") is neither this user nor root: not taken over from";
    out.conn.reset();
    return false;
  }
  SetTimeout(out.conn.get(), kAnswerTimeoutMs);
  // A relay that turns us away may have said why and closed before our
  // request went: its line is read all the same.
  bool asked = SendLine(out.conn.get(), "TAKE-OVER 1 " + std::to_string(::getpid()) +
                                            (as_hold ? " hold" : ""));
  // The first byte carries the descriptor.
  char first = 0;
  FdMessage m(&first, 1);
  msghdr& msg = m.msg;
  // The descriptor must be collected by recvmsg along with the first byte; a plain recv would
  // discard it. MSG_CMSG_CLOEXEC keeps it from leaking into a program executed later.
  if (::recvmsg(out.conn.get(), &msg, MSG_CMSG_CLOEXEC) != 1) {
    why = asked ? "the running relay did not answer" : "the running relay closed the control socket";
    return false;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      out.socket = UniqueFd(fd);
    }
  }
  std::string line;
  if (!ReadLine(out.conn.get(), line)) {
    why = "the running relay's answer was cut short";
    return false;
  }
  // ReadLine saw only "TATE 1 ..." or "EFUSED ...", so the byte read earlier goes back in front
  // before parsing.
  line.insert(line.begin(), first);
  unsigned version = 0;
  int pid = 0;
  unsigned long long size = 0;
  if (line.rfind("REFUSED ", 0) == 0) {
    why = "the running relay refused: " + line.substr(8);
    return false;
  }
  if (std::sscanf(line.c_str(), "STATE %u %d %llu", &version, &pid, &size) != 3 || version != 1 ||
      size > kMaxState || !out.socket.valid()) {
    why = "the running relay's answer is not a hand-over: '" + line + "'";
    return false;
  }
  out.pid = pid;
  out.state.resize(size);
  size_t got = 0;
  // A stream may deliver the state in pieces, so this repeats until the announced size is reached;
  // a size of 0 skips the loop.
  while (got < size) {
    ssize_t n = ::recv(out.conn.get(), out.state.data() + got, size - got, 0);
    if (n <= 0) {
      why = "the state was cut short after " + std::to_string(got) + " of " +
            std::to_string(size) + " bytes";
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool RequestReexec(const std::string& path, const std::vector<std::string>& argv,
                   std::string& why) {
  sockaddr_un a;
  if (!UnixAddress(path, a, why)) return false;
  UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(conn.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why = "no relay serves " + path + " (" + std::strerror(errno) + ")";
    return false;
  }
  std::string blob;
  // The NULs count towards the size sent: {"/a", "-b"} is announced as 6 bytes.
  for (const std::string& w : argv) blob.append(w).push_back('\0');
  SetTimeout(conn.get(), kAnswerTimeoutMs);
  if (!SendLine(conn.get(), "RE-EXEC 1 " + std::to_string(::getpid()) + " " +
                                std::to_string(blob.size())) ||
      !SendAll(conn.get(), blob.data(), blob.size())) {
    why = "the running relay closed the control socket";
    return false;
  }
  std::string line;
  // Any line at all means failure, since a relay that becomes the new command writes nothing and
  // its end just closes.
  if (ReadLine(conn.get(), line)) {
    why = line.rfind("REFUSED ", 0) == 0 ? line.substr(8) : "an unexpected answer: " + line;
    return false;
  }
  // Closed: the process is the new command now. Done once that serves.
  for (int i = 0; i < 200; ++i) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    // 200 tries 50 ms apart give the new command about 10 s to listen again.
    timespec t{0, 50 * 1000 * 1000};
    nanosleep(&t, nullptr);
  }
  why = "the relay went quiet after it was asked (see its log)";
  return false;
}

// ReadLine on the other side stops at 512 characters, so `why` can have at most 504 and no
// newline; a longer one counts there as no answer. The connection is closed either way, so this is
// called once per TakeOver.
bool AnswerTakeOver(TakeOver& t, bool ok, const std::string& why) {
  bool sent = SendLine(t.conn.get(), ok ? "OK" : "REFUSED " + why);
  t.conn.reset();
  return sent;
}

}  // namespace korvid::tarnwick_service
