// SPDX-License-Identifier: MIT
// A relay handed to the next process: the snapshot's format (what it keeps
// and what it refuses), the engine's hand-over in one process, and the
// real program taking over through its control socket while players send
// poses at 60 Hz: their ids, rooms and proofs stay, and nothing is lost
// beyond what the pause holds in the socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "korvid_native_ghost_snapshot.h"
#include "korvid_native_ghost_token.h"
#include "korvid_native_tarnwick.h"
#include "process.h"
#include "tarnwick_client.hpp"
#include "tarnwick_control.h"

namespace korvid::native_ghost::testing {
namespace {

using korvid::ghost_client::Client;
using korvid::ghost_client::Message;

SnapshotMember Member(const char* ip, uint16_t port, uint32_t id, const char* room,
                      const char* name, double seen) {
  SnapshotMember m;
  GhostAddrParse(ip, port, m.addr);
  m.session_id = id;
  m.room_len = static_cast<uint8_t>(std::strlen(room));
  std::memcpy(m.room, room, m.room_len);
  m.name_len = static_cast<uint8_t>(std::strlen(name));
  std::memcpy(m.name, name, m.name_len);
  m.last_seen = seen;
  m.proof = id * 7919u;
  m.player = id % 2 == 0 ? 1000 + id : 0;
  return m;
}

Snapshot Sample() {
  Snapshot s;
  s.captured_at = 1234.5;
  s.next_session = 42;
  s.cookie_current.set = true;
  s.cookie_current.epoch = 77;
  s.cookie_current.bytes[0] = 0xAB;
  s.members = {Member("127.0.0.1", 5000, 3, "AB12", "alice", 1230.0),
               Member("::1", 5001, 4, "AB12", "b\xc3\xa4r", 1234.0),
               Member("127.0.0.2", 5000, 9, "", "", 1229.5)};
  s.members[2].refused = true;
  return s;
}

TEST(Snapshot, RoundTripsEveryField) {
  Snapshot in = Sample();
  std::vector<uint8_t> bytes = SnapshotEncode(in);
  Snapshot out;
  std::string why;
  ASSERT_TRUE(SnapshotDecode(bytes.data(), bytes.size(), 64, out, why)) << why;
  EXPECT_EQ(out.captured_at, in.captured_at);
  EXPECT_EQ(out.next_session, 42u);
  EXPECT_TRUE(out.cookie_current.set);
  EXPECT_EQ(out.cookie_current.epoch, 77u);
  EXPECT_EQ(out.cookie_current.bytes[0], 0xAB);
  EXPECT_FALSE(out.cookie_previous.set);
  ASSERT_EQ(out.members.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const SnapshotMember& a = in.members[i];
    const SnapshotMember& b = out.members[i];
    EXPECT_TRUE(GhostAddrEqual(a.addr, b.addr)) << i;
    EXPECT_EQ(b.session_id, a.session_id);
    EXPECT_EQ(std::string(b.room, b.room_len), std::string(a.room, a.room_len));
    EXPECT_EQ(std::string(b.name, b.name_len), std::string(a.name, a.name_len));
    EXPECT_EQ(b.refused, a.refused);
    EXPECT_EQ(b.last_seen, a.last_seen);
    EXPECT_EQ(b.proof, a.proof);
    EXPECT_EQ(b.player, a.player);
  }
}

// Whatever is wrong, the reader refuses it whole and says what.
TEST(Snapshot, RefusesWhatItCannotReadWhole) {
  std::vector<uint8_t> good = SnapshotEncode(Sample());
  auto resum = [](std::vector<uint8_t> b) {  // a consistent snapshot with a bad field
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i + 8 < b.size(); ++i) h = (h ^ b[i]) * 1099511628211ull;
    std::memcpy(b.data() + b.size() - 8, &h, 8);
    return b;
  };
  constexpr size_t kFirstMember = 8 + 2 + 2 + 4 + 4 + 8 + 2 * 25;
  constexpr size_t kMember = 1 + 16 + 2 + 4 + 4 + 1 + 8 + 1 + 16 + 1 + 8 + 4 + 8;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t max;
    const char* says;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, 64, "not a relay snapshot"});
  auto b = good;
  b[0] = 'X';
  cases.push_back({"wrong magic", b, 64, "not a relay snapshot"});
  b = good;
  b[8] = 2;
  cases.push_back({"a newer version", resum(b), 64,
                   "snapshot version 2, and this relay reads version 1 (it was written by a newer relay)"});
  b = good;
  b[8] = 0;
  cases.push_back({"an older version", resum(b), 64, "snapshot version 0, and this relay reads version 1"});
  cases.push_back({"more clients than the cap", good, 2,
                   "the snapshot holds 3 clients, more than this relay's --max-clients 2"});
  b = good;
  b.pop_back();
  cases.push_back({"cut short", b, 64, "cannot hold 3 clients"});
  b = good;
  b[kFirstMember + 30] ^= 1;
  cases.push_back({"a flipped bit", b, 64, "the snapshot's checksum is wrong"});
  b = good;
  b[kFirstMember] = 5;
  cases.push_back({"a bad family", resum(b), 64, "client 1 has an address that is neither"});
  b = good;
  std::memset(&b[kFirstMember + 23], 0, 4);
  cases.push_back({"id 0", resum(b), 64, "client 1 has session id 0"});
  b = good;
  b[kFirstMember + 28] = 'a';  // lower case: not a code the relay keeps
  cases.push_back({"a bad room", resum(b), 64, "client 1 has an impossible room code"});
  b = good;
  b[kFirstMember + 36] = 17;
  cases.push_back({"a long name", resum(b), 64, "client 1 has a name longer than 16 bytes"});
  b = good;
  std::memcpy(&b[kFirstMember + kMember + 23], &b[kFirstMember + 23], 4);
  cases.push_back({"an id twice", resum(b), 64, "client 2 has a session id held twice"});
  for (const Case& c : cases) {
    Snapshot out;
    std::string why;
    EXPECT_FALSE(SnapshotDecode(c.bytes.data(), c.bytes.size(), c.max, out, why)) << c.what;
    EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
  }
}

// Two players with poses in flight; at most `lost` of `sent` may go missing.
struct Players {
  Client a, b;
  uint32_t ida = 0, idb = 0;
  int sent = 0, got_b = 0, got_a = 0;
  bool Join(uint16_t port, const std::vector<uint8_t>& ta = {}, const std::vector<uint8_t>& tb = {}) {
    std::string error, relay = "127.0.0.1:" + std::to_string(port);
    if (!a.Open(relay, error) || !b.Open(relay, error)) return false;
    a.SetToken(ta);
    b.SetToken(tb);
    auto ha = a.Join("TAKE", "a", 2000);
    auto hb = b.Join("TAKE", "b", 2000);
    if (!ha || !hb || ha->refused() || hb->refused()) return false;
    ida = ha->session_id;
    idb = hb->session_id;
    return true;
  }
  // One frame at 60 Hz: each sends a pose, each reads what came.
  void Frame() {
    uint8_t pose[32] = {};
    a.SendPose(pose, sizeof pose);
    b.SendPose(pose, sizeof pose);
    ++sent;
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
    Drain();
  }
  void Drain() {
    for (Message m = b.Receive(0); m.kind != Message::kTimeout; m = b.Receive(0)) {
      got_b += m.kind == Message::kPose && m.pose.sender == ida;
    }
    for (Message m = a.Receive(0); m.kind != Message::kTimeout; m = a.Receive(0)) {
      got_a += m.kind == Message::kPose && m.pose.sender == idb;
    }
  }
};

// In one process: the engine pauses, its state goes through the snapshot
// and its socket to a second engine, which serves the same players.
TEST(TakeOver, TheEngineHandsOverItsSocketAndTable) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verifying" : "open");
    Tarnwick old_relay(0);
    old_relay.SetVerifySenders(verify);
    ASSERT_TRUE(old_relay.Start());
    Players p;
    ASSERT_TRUE(p.Join(old_relay.BoundPort()));
    old_relay.PauseForHandOver();
    std::vector<uint8_t> bytes = SnapshotEncode(old_relay.Capture());
    for (int i = 0; i < 5; ++i) p.Frame();  // sent while nobody reads: they wait in the socket
    Snapshot state;
    std::string why;
    ASSERT_TRUE(SnapshotDecode(bytes.data(), bytes.size(), 64, state, why)) << why;
    Tarnwick next(0);
    next.SetVerifySenders(verify);
    ASSERT_TRUE(next.Adopt(UniqueFd(::dup(old_relay.socket_fd())), state, why)) << why;
    ASSERT_TRUE(next.Start());
    old_relay.Stop();
    EXPECT_EQ(next.ClientCount(), 2u);
    for (int i = 0; i < 5; ++i) p.Frame();
    EXPECT_TRUE(Eventually([&] {
      p.Drain();
      return p.got_b == 10 && p.got_a == 10;
    })) << p.got_b << " and " << p.got_a << " of 10";
    auto again = p.a.Ping("TAKE", "a", 2000);  // the proof still counts
    ASSERT_TRUE(again);
    EXPECT_EQ(again->session_id, p.ida);
    ASSERT_EQ(again->roster.size(), 1u);
    EXPECT_EQ(again->roster[0].session_id, p.idb);
    EXPECT_EQ(next.metrics().admissions.Get(), 0u) << "nobody was admitted afresh";
    next.Stop();
  }
}

// A large table (the table's storage moves as it fills) in an order of
// activity unlike its table order: expiry afterwards takes exactly the
// silent ones, oldest first, as the old relay would have.
TEST(TakeOver, AnAdoptedTableExpiresByLastActivity) {
  Snapshot s;
  s.next_session = 500;
  for (uint32_t i = 0; i < 300; ++i) {
    char ip[32];
    std::snprintf(ip, sizeof ip, "127.0.%u.%u", i / 200, i % 200 + 1);
    // Seen between 100 and 109.97 s, scattered over the table.
    double seen = 100.0 + static_cast<double>((i * 37) % 300) / 30.0;
    s.members.push_back(Member(ip, 6000, i + 1, i % 3 == 0 ? "AB12" : "CD34", "p", seen));
  }
  Tarnwick relay(0);
  relay.SetMaxClients(300);
  std::string why;
  ASSERT_TRUE(relay.Adopt(UniqueFd(::socket(AF_INET6, SOCK_DGRAM, 0)), s, why)) << why;
  EXPECT_EQ(relay.ClientCount(), 300u);
  EXPECT_EQ(relay.RoomCodes(10), (std::vector<std::string>{"AB12", "CD34"}));
  // At 113 s, those silent for more than 8 s (seen before 105 s) are gone.
  size_t stale = 0;
  for (const SnapshotMember& m : s.members) stale += m.last_seen < 105.0;
  relay.OnIdle(113.0);
  EXPECT_EQ(relay.ClientCount(), 300u - stale);
  relay.OnIdle(118.0);
  EXPECT_EQ(relay.ClientCount(), 0u);
  Tarnwick small(0);
  EXPECT_FALSE(small.Adopt(UniqueFd(::socket(AF_INET6, SOCK_DGRAM, 0)), s, why));
  EXPECT_EQ(why, "the state holds 300 clients, more than --max-clients 64");
  EXPECT_FALSE(small.Adopt(UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0)), Snapshot{}, why));
  EXPECT_EQ(why, "the descriptor handed over is not a UDP socket");
}

std::string TempDir() {
  char dir[] = "/tmp/tarnwick-takeover-XXXXXX";
  return ::mkdtemp(dir) != nullptr ? dir : "";
}

std::vector<std::string> RelayArgs(uint16_t port, const std::string& control,
                                   std::vector<std::string> more) {
  std::vector<std::string> a = {TARNWICK_BIN, "--port", std::to_string(port),
                                "--control-socket", control, "--status-interval", "0"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The real program: a second process takes over while two players send
// poses at 60 Hz, open, verifying, and with join tokens; the first exits 0.
TEST(TakeOver, ANewProcessTakesOverWhilePlayersPlay) {
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  TokenKey key{};
  key[0] = 7;
  {
    std::ofstream keys(dir + "/keys");
    keys << "1 07";
    for (int i = 1; i < 32; ++i) keys << "00";
    keys << "\n";
  }
  ::chmod((dir + "/keys").c_str(), 0600);
  auto token = [&](uint64_t player) {
    JoinToken t;
    EXPECT_TRUE(TokenMint(key, 1, static_cast<uint32_t>(std::time(nullptr) + 600), "", player, t));
    auto* b = reinterpret_cast<const uint8_t*>(&t);
    return std::vector<uint8_t>(b, b + sizeof t);
  };
  struct Mode {
    const char* name;
    std::vector<std::string> args;
    bool tokens;
  };
  std::vector<Mode> modes = {{"open", {}, false},
                             {"verifying", {"--verify-senders"}, false},
                             {"tokens", {"--verify-senders", "--join-keys", dir + "/keys"}, true}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    uint16_t port = FreeUdpPort();
    std::string control = dir + "/control";
    ChildProcess old_relay(RelayArgs(port, control, mode.args));
    ASSERT_TRUE(old_relay.WaitForOutput("listening on UDP", 5)) << old_relay.err();
    Players p;
    ASSERT_TRUE(mode.tokens ? p.Join(port, token(11), token(12)) : p.Join(port));
    for (int i = 0; i < 30; ++i) p.Frame();
    ChildProcess next(RelayArgs(port, control, [&] {
      auto a = mode.args;
      a.push_back("--take-over");
      return a;
    }()));
    for (int i = 0; i < 90; ++i) p.Frame();  // 1.5 s of play across the take-over
    std::string line = "taken over from pid " + std::to_string(old_relay.pid()) +
                       ": 2 clients in 1 room";
    EXPECT_TRUE(next.WaitForOutput(line, 5)) << next.out() << next.err();
    EXPECT_EQ(old_relay.WaitExit(5), 0);
    EXPECT_NE(old_relay.out().find("handed over to pid " + std::to_string(next.pid())),
              std::string::npos) << old_relay.out();
    EXPECT_TRUE(Eventually([&] {
      p.Drain();
      return p.got_b >= p.sent - 3 && p.got_a >= p.sent - 3;
    })) << p.got_b << " and " << p.got_a << " of " << p.sent;
    auto again = p.a.Ping("TAKE", "a", 2000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->session_id, p.ida) << "the same id, on the new process";
    ASSERT_EQ(again->roster.size(), 1u);
    EXPECT_EQ(again->roster[0].session_id, p.idb);
    // The next take-over goes through the new process's own control socket.
    ChildProcess third(RelayArgs(port, control, [&] {
      auto a = mode.args;
      a.push_back("--take-over");
      return a;
    }()));
    EXPECT_TRUE(third.WaitForOutput("taken over from pid " + std::to_string(next.pid()), 5))
        << third.err();
    EXPECT_EQ(next.WaitExit(5), 0);
    third.Signal(SIGTERM);
    EXPECT_EQ(third.WaitExit(5), 0);
  }
}

// A take-over refused by the new process (its cap is smaller than the
// table) or abandoned halfway (it took the state and vanished): the old
// process serves on with every player, and says why.
TEST(TakeOver, ARefusedOrFailedTakeOverLeavesTheOldRelayServing) {
  std::string dir = TempDir();
  uint16_t port = FreeUdpPort();
  std::string control = dir + "/control";
  ChildProcess old_relay(RelayArgs(port, control, {"--verify-senders"}));
  ASSERT_TRUE(old_relay.WaitForOutput("listening on UDP", 5));
  Players p;
  ASSERT_TRUE(p.Join(port));

  ChildProcess second(RelayArgs(FreeUdpPort(), control, {}));  // without --take-over
  EXPECT_EQ(second.WaitExit(5), 1);
  EXPECT_NE(second.err().find("a relay already serves " + control), std::string::npos)
      << second.err();

  ChildProcess small(RelayArgs(port, control, {"--verify-senders", "--take-over", "--max-clients", "1"}));
  EXPECT_EQ(small.WaitExit(10), 1);
  EXPECT_NE(small.err().find("take-over refused: the snapshot holds 2 clients, more than this "
                             "relay's --max-clients 1"), std::string::npos) << small.err();
  EXPECT_TRUE(old_relay.WaitForError("failed (the snapshot holds 2 clients", 5)) << old_relay.err();

  {
    korvid::tarnwick_service::TakeOver t;
    std::string why;
    ASSERT_TRUE(korvid::tarnwick_service::RequestTakeOver(control, t, why)) << why;
    EXPECT_GT(t.state.size(), 0u);
  }  // gone without an answer, as a crash would
  EXPECT_TRUE(old_relay.WaitForError("failed (no answer", 5)) << old_relay.err();

  int before = p.got_b;
  for (int i = 0; i < 10; ++i) p.Frame();
  EXPECT_TRUE(Eventually([&] {
    p.Drain();
    return p.got_b - before == 10;
  })) << "the old relay serves on";
  auto again = p.a.Ping("TAKE", "a", 2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, p.ida);
  old_relay.Signal(SIGTERM);
  EXPECT_EQ(old_relay.WaitExit(5), 0);
}

// Only the relay's user or root: a socket whose mode was loosened still
// turns another user away, by the peer's credentials.
TEST(TakeOver, AnotherUserIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string dir = TempDir();
  ::chmod(dir.c_str(), 0755);
  uint16_t port = FreeUdpPort();
  std::string control = dir + "/control";
  ChildProcess old_relay(RelayArgs(port, control, {}));
  ASSERT_TRUE(old_relay.WaitForOutput("listening on UDP", 5));
  struct stat st {};
  ASSERT_EQ(::stat(control.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(control.c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    korvid::tarnwick_service::TakeOver t;
    std::string why;
    bool taken = korvid::tarnwick_service::RequestTakeOver(control, t, why);
    if (!taken && why.find("only the relay's own user or root") != std::string::npos) _exit(0);
    std::fprintf(stderr, "as another user: %s\n", taken ? "taken" : why.c_str());
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  old_relay.Signal(SIGTERM);
  EXPECT_EQ(old_relay.WaitExit(5), 0);
  EXPECT_EQ(old_relay.out().find("handed over"), std::string::npos);
}

// A stand-in for systemd's notify socket: what the relay says, and the
// descriptors it stores, by name.
class FakeSystemd {
 public:
  explicit FakeSystemd(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeSystemd() {
    ::close(fd_);
    for (auto& [name, fd] : stored) ::close(fd);
  }
  // Reads what came: "FDSTORE=1" messages keep their descriptor under FDNAME.
  void Read() {
    for (;;) {
      char text[1024];
      iovec iov{text, sizeof text - 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
      if (n < 0) return;
      text[n] = 0;
      said += std::string(text) + "\n";
      std::string body(text);
      size_t at = body.find("FDNAME=");
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        std::string name = at == std::string::npos ? "" : body.substr(at + 7, body.find('\n', at) - at - 7);
        if (body.find("FDSTORE=1") != std::string::npos && !stored.count(name)) {
          stored[name] = fd;
        } else {
          ::close(fd);
        }
      }
    }
  }
  std::string said;
  std::map<std::string, int> stored;

 private:
  std::string path_;
  int fd_ = -1;
};

// systemctl restart: SIGUSR2 (the unit's RestartKillSignal) puts the socket
// and the state in the descriptor store and ends the process at once,
// without a drain; the next process, handed them as systemd hands them
// (LISTEN_FDS, named), serves the same players; it then empties the store.
TEST(Restart, ThroughSystemdsDescriptorStoreWithoutADrain) {
  std::string dir = TempDir();
  FakeSystemd systemd(dir + "/notify");
  uint16_t port = FreeUdpPort();
  auto with_notify = [&] { ::setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1); };
  std::vector<std::string> args = {TARNWICK_BIN, "--port", std::to_string(port),
                                   "--verify-senders", "--drain-seconds", "20",
                                   "--status-interval", "0"};
  ChildProcess old_relay(args, ChildProcess::Stream::kRead, ChildProcess::Stream::kRead,
                         with_notify);
  ASSERT_TRUE(old_relay.WaitForOutput("listening on UDP", 5));
  Players p;
  ASSERT_TRUE(p.Join(port));
  for (int i = 0; i < 10; ++i) p.Frame();
  auto start = std::chrono::steady_clock::now();
  old_relay.Signal(SIGUSR2);
  EXPECT_EQ(old_relay.WaitExit(5), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no drain";
  EXPECT_NE(old_relay.out().find("restarting: 2 client(s) kept in systemd's descriptor store"),
            std::string::npos) << old_relay.out() << old_relay.err();
  systemd.Read();
  ASSERT_EQ(systemd.stored.count("udp"), 1u) << systemd.said;
  ASSERT_EQ(systemd.stored.count("state"), 1u) << systemd.said;
  for (int i = 0; i < 5; ++i) p.Frame();  // into the socket while no process runs
  int udp = systemd.stored["udp"], state = systemd.stored["state"];
  auto hand_back = [&] {
    int u = ::fcntl(udp, F_DUPFD, 100), s = ::fcntl(state, F_DUPFD, 100);
    ::dup2(u, 3);
    ::dup2(s, 4);
    ::setenv("LISTEN_FDS", "2", 1);
    ::setenv("LISTEN_FDNAMES", "udp:state", 1);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    with_notify();
  };
  ChildProcess next(args, ChildProcess::Stream::kRead, ChildProcess::Stream::kRead, hand_back);
  EXPECT_TRUE(next.WaitForOutput("restarted from systemd's descriptor store: 2 clients in 1 room", 5))
      << next.out() << next.err();
  for (int i = 0; i < 5; ++i) p.Frame();
  EXPECT_TRUE(Eventually([&] {
    p.Drain();
    return p.got_b == 20 && p.got_a == 20;
  })) << p.got_b << " and " << p.got_a << " of 20";
  auto again = p.a.Ping("TAKE", "a", 2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, p.ida);
  systemd.Read();
  EXPECT_NE(systemd.said.find("FDSTOREREMOVE=1\nFDNAME=udp"), std::string::npos) << systemd.said;
  // A plain stop still drains.
  next.Signal(SIGTERM);
  EXPECT_TRUE(next.WaitForOutput("draining 2 client(s)", 5)) << next.out();
  next.Signal(SIGTERM);
  EXPECT_EQ(next.WaitExit(5), 0);
}

// Without a service manager SIGUSR2 changes nothing.
TEST(Restart, SigusrTwoWithoutAServiceManagerIsIgnored) {
  uint16_t port = FreeUdpPort();
  ChildProcess relay({TARNWICK_BIN, "--port", std::to_string(port), "--status-interval", "0"});
  ASSERT_TRUE(relay.WaitForOutput("listening on UDP", 5));
  relay.Signal(SIGUSR2);
  EXPECT_TRUE(relay.WaitForOutput("SIGUSR2 ignored", 5));
  Players p;
  EXPECT_TRUE(p.Join(port)) << "still serving";
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.WaitExit(5), 0);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
