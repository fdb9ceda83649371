// SPDX-License-Identifier: MIT
#include "tarnwick_service.h"

#include <poll.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "korvid_native_ghost_clock.h"
#include "korvid_native_ghost_connections.h"
#include "korvid_native_ghost_log_writer.h"
#include "korvid_native_ghost_relay_key.h"
#include "korvid_native_ghost_websocket.h"
#include "tarnwick_agones.h"
#include "tarnwick_control.h"
#include "tarnwick_fdstore.h"
#include "tarnwick_hold.h"
#include "tarnwick_reexec.h"
#include "tarnwick_file_watch.h"
#include "tarnwick_metrics_server.h"

namespace korvid::tarnwick_service {

using namespace korvid::native_ghost;

void Say(FILE* f, int level, const char* fmt, ...) {
  LogEvent e;
  e.level = f == stdout ? 'I' : 'W';
  e.console_level = static_cast<uint8_t>(level);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(e.text, sizeof e.text, fmt, ap);
  va_end(ap);
  LogWriter::Get().Submit(e);
}

namespace {

// Places for WebSocket connections: every member the cap allows and some
// onlookers (a room list, a refused join), up to a bound on what their
// queues may hold.
uint32_t WebSocketPlaces(uint32_t max_clients) {
  constexpr uint32_t kOnlookers = 64, kMost = 4096;
  return max_clients >= kMost - kOnlookers ? kMost : max_clients + kOnlookers;
}

// A connection is a descriptor: the soft limit (often 1024) is raised to
// the hard one, so the relay's own cap, not the descriptor limit, decides.
void RaiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::string Count(size_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// What a handed-over state holds, for the listening line, and who did not
// fit under --max-clients.
std::string Holding(const Snapshot& s, size_t dropped) {
  std::set<std::string> rooms;
  for (const SnapshotMember& m : s.members) {
    if (m.room_len != 0) rooms.emplace(m.room, m.room_len);
  }
  if (dropped == 0) return Count(s.members.size(), "client") + " in " + Count(rooms.size(), "room");
  return std::to_string(s.members.size() - dropped) + " of " + Count(s.members.size(), "client") +
         " in " + Count(rooms.size(), "room") + " (the " + std::to_string(dropped) +
         " least recently active dropped: --max-clients is lower than it was)";
}

// The service manager's watchdog interval, or 0 when it keeps none.
double WatchdogSeconds() {
  uint64_t usec = 0;
  return sd_watchdog_enabled(0, &usec) > 0 ? static_cast<double>(usec) / 1e6 : 0;
}

// The old process still holds its TCP ports for a moment after it took
// the answer: a take-over waits for them, briefly.
template <typename Try>
bool StartWhenFree(bool waiting, Try&& attempt) {
  for (int tries = 0;; ++tries) {
    if (attempt()) return true;
    if (!waiting || tries == 100) return false;
    timespec t{0, 50 * 1000 * 1000};
    nanosleep(&t, nullptr);
  }
}

}  // namespace

struct RelayService::State {
  State(const TarnwickOptions& o, tarnwick_tools::SignalFlags& s)
      : opt(o), signals(s), relay(o.port), key_watch(o.join_keys) {}

  bool LoadKeys(int& status);
  bool LoadRelayKey(int& status);
  bool AdoptHandedOver(int& status);
  void AdoptStored();
  bool TakeBackFromHold(std::string& why);
  bool AdoptState(UniqueFd sock, const std::vector<uint8_t>& bytes, std::string& why,
                  std::string& holding);
  bool AdoptInherited();
  std::string ReexecInPlace(const std::vector<std::string>& argv);
  bool HandToHold();
  bool StartDoors(int& status);
  void SayListening();
  bool StartControl(int& status);
  void Publish(double now);
  void ReloadKeys();
  void OnHangup();
  void Tick();
  void Checkpoint(double now);
  void Sleep100ms();
  bool RestartRequested();

  TarnwickOptions opt;
  tarnwick_tools::SignalFlags& signals;
  Tarnwick relay;
  std::shared_ptr<JoinKeys> keys;
  tarnwick_tools::FileWatch key_watch;
  std::unique_ptr<ConnectionHub> hub;
  std::unique_ptr<WebSocketServer> websocket;
  std::unique_ptr<AgonesLink> agones;
  std::unique_ptr<MetricsServer> metrics;
  ControlServer control;
  TakeOver handed;
  std::string taken_note;
  std::string relay_key_note;
  std::atomic<int> handed_to{0};
  double last_view = 0, last_status = 0, last_watch = 0;
  // A hold is in a unit of its own, whose store it has no use for.
  bool checkpoints = StoreAvailable() && !opt.hold;
  bool from_hold = false;  // the players came back from a hold: it is told once we serve
  bool reexeced = false;   // reloaded in place: the old ports may linger a moment
  std::atomic<bool> hold_wanted{false};  // rang for a hold: one may take over
  UniqueFd bell;  // a hold's: systemd's socket, held while it runs
  bool socket_stored = false;
  double last_checkpoint = 0;
  double watchdog_sec = WatchdogSeconds(), last_watchdog = 0;
  int ready_pipe = -1;
};

RelayService::RelayService(const TarnwickOptions& opt, tarnwick_tools::SignalFlags& signals)
    : s_(std::make_unique<State>(opt, signals)) {}

RelayService::~RelayService() = default;

Tarnwick& RelayService::relay() { return s_->relay; }
void RelayService::SetReadyPipe(int fd) { s_->ready_pipe = fd; }

// Join keys are read before anything starts: a bad file is an argument
// error that names the file and the line.
bool RelayService::State::LoadKeys(int& status) {
  if (!opt.join_keys.empty()) {
    keys = std::make_shared<JoinKeys>();
    std::string why;
    if (!keys->Load(opt.join_keys, why)) {
      Say(stderr, 3, "tarnwick: --join-keys %s\n", why.c_str());
      status = 2;
      return false;
    }
    // The relay's own group may read them (a service's keys are root's,
    // readable by the service's group); anyone else may not.
    struct stat st {};
    if (::stat(opt.join_keys.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
      Say(stderr, 4, "tarnwick: %s can be read by every user: keep join keys private "
          "(chmod 640 or 600)\n", opt.join_keys.c_str());
    }
  }
  key_watch.Loaded();
  return true;
}

// Where a relay keeps its key when not told: systemd's state directory for
// the unit, or the user's; empty when there is none.
std::string DefaultRelayKeyPath() {
  if (const char* dirs = std::getenv("STATE_DIRECTORY"); dirs != nullptr && *dirs != '\0') {
    std::string first(dirs, std::strcspn(dirs, ":"));
    return first + "/relay-key";
  }
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    return std::string(xdg) + "/tarnwick/relay-key";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::string(home) + "/.local/state/tarnwick/relay-key";
  }
  return "";
}

// The relay's key, kept where it was told or in its default place, and
// made there the first time. A key file named on the command line must
// work; the default place may not be writable (a read-only home), and then
// the key is fresh and kept nowhere, which is said.
bool RelayService::State::LoadRelayKey(int& status) {
  std::string path = opt.relay_key.empty() ? DefaultRelayKeyPath() : opt.relay_key;
  RelayKey key;
  bool created = false;
  std::string why = "no state directory or home to keep it in";
  if (!path.empty() && LoadOrCreateRelayKey(path, key, created, why)) {
    relay.SetRelayKey(key.secret);
    relay_key_note = key.PublicHex() + (created ? " (new, kept in " : " (from ") + path + ")";
    sodium_memzero(&key, sizeof key);
    return true;
  }
  if (!opt.relay_key.empty()) {
    Say(stderr, 3, "tarnwick: --relay-key %s\n", why.c_str());
    status = 2;
    return false;
  }
  Say(stderr, 4, "tarnwick: the relay's key is kept nowhere (%s): clients given its public "
      "half will refuse this relay after a restart; name a file with --relay-key\n", why.c_str());
  relay_key_note = relay.RelayPublicKey() + " (kept nowhere)";
  return true;
}

// A socket and a snapshot handed over (by a take-over, a hold or a reload),
// served from here; `holding` says what came, for the listening line.
bool RelayService::State::AdoptState(UniqueFd sock, const std::vector<uint8_t>& bytes,
                                     std::string& why, std::string& holding) {
  Snapshot state;
  size_t dropped = 0;
  if (!SnapshotDecode(bytes.data(), bytes.size(), GhostMonotonicSeconds(), state, why) ||
      !relay.Adopt(std::move(sock), state, why, &dropped)) {
    return false;
  }
  holding = Holding(state, dropped);
  return true;
}

// A take-over starts from the running relay's socket and state; if
// anything here fails, that relay is told and serves on.
bool RelayService::State::AdoptHandedOver(int& status) {
  std::string why;
  if (opt.hold) bell = HoldBell();
  if (!RequestTakeOver(opt.control_socket, handed, why, opt.hold)) {
    if (opt.hold) {  // started for nothing, or too late: nothing to do
      Say(stdout, 6, "tarnwick: nothing to hold (%s)\n", why.c_str());
      status = -1;
      return false;
    }
    Say(stderr, 3, "tarnwick: cannot take over through %s: %s\n", opt.control_socket.c_str(),
        why.c_str());
    status = 1;
    return false;
  }
  std::string holding;
  if (!AdoptState(std::move(handed.socket), handed.state, why, holding)) {
    AnswerTakeOver(handed, false, why);
    Say(stderr, 3, "tarnwick: take-over refused: %s; pid %d serves on\n", why.c_str(),
        static_cast<int>(handed.pid));
    status = 1;
    return false;
  }
  taken_note = "; taken over from pid " + std::to_string(handed.pid) + ": " + holding;
  return true;
}

// A restart through systemd's descriptor store: the last process's socket
// and state, which nobody can refuse any more, so a state that cannot be
// read leaves the socket served with an empty table.
void RelayService::State::AdoptStored() {
  if (AdoptInherited()) return;
  UniqueFd stored;
  std::vector<uint8_t> bytes;
  std::string why;
  Stored kind = Stored::kRestart;
  if (!TakeFromStore(stored, bytes, kind, why)) return;
  if (kind == Stored::kHeld) {
    std::string hold_why = "no --control-socket, beside which it listens";
    if (!opt.control_socket.empty() && TakeBackFromHold(hold_why)) {
      ClearStore();
      return;
    }
    // What the hold said to players since is lost, as after a crash.
    Say(stderr, 4, "tarnwick: the hold did not hand the players back (%s): serving them from "
        "the state it began from\n", hold_why.c_str());
  }
  bool checkpoint = kind != Stored::kRestart;
  Snapshot state;
  double now = GhostMonotonicSeconds();
  if (why.empty() && !SnapshotDecode(bytes.data(), bytes.size(), now, state, why)) {
    state = Snapshot{};
  }
  if (!why.empty()) {
    Say(stderr, 4, "tarnwick: the stored state is not used (%s): serving its socket afresh\n",
        why.c_str());
  }
  std::string adopt_why;
  size_t dropped = 0;
  if (relay.Adopt(std::move(stored), state, adopt_why, &dropped)) {
    if (checkpoint) {
      // The process before ended without handing over (a crash, a kill):
      // what was said to players after the checkpoint is not in it.
      char age[32];
      std::snprintf(age, sizeof age, "%.1f", now - state.captured_at);
      taken_note = std::string(kind == Stored::kHeld ? "; recovered from the state the hold "
                                                       "began from ("
                                                     : "; recovered from the last checkpoint (") +
                   age + " s old; the process before ended without a hand-over): " +
                   Holding(state, dropped);
    } else {
      taken_note = "; restarted from systemd's descriptor store: " + Holding(state, dropped);
    }
  } else {
    Say(stderr, 4, "tarnwick: the stored socket is not used (%s)\n", adopt_why.c_str());
  }
  ClearStore();
}

// After a reload in place: the socket and state the exec left open. The
// store's copy of them (for a failed start) is not needed any more.
bool RelayService::State::AdoptInherited() {
  UniqueFd udp;
  std::vector<uint8_t> bytes;
  std::string why;
  if (!TakeInherited(udp, bytes, why) && why.empty()) return false;
  if (!why.empty()) {
    Say(stderr, 4, "tarnwick: the state left by the reload is not used (%s)\n", why.c_str());
    return false;  // the store's copy, then
  }
  std::string holding;
  if (!AdoptState(std::move(udp), bytes, why, holding)) {
    Say(stderr, 4, "tarnwick: the state left by the reload is not used (%s)\n", why.c_str());
    return false;
  }
  taken_note = "; reloaded in place: " + holding;
  reexeced = true;
  ClearStore();
  return true;
}

// The reload in place (on the control thread): the relay pauses, its
// socket and state go into the store for a new command that fails to start
// (the unit's restart then serves from them), and the process becomes the
// new command. Back here only if the exec failed: it serves on.
std::string RelayService::State::ReexecInPlace(const std::vector<std::string>& argv) {
  relay.PauseForHandOver();
  std::vector<uint8_t> state = SnapshotEncode(relay.Capture());
  std::string why;
  bool stored = StoreForRestart(relay.socket_fd(), state, why);
  Say(stdout, 6, "tarnwick: reloading in place: %s\n", argv[0].c_str());
  LogWriter::Get().Flush(0.5);
  why = ExecWithPlayers(relay.socket_fd(), state, argv);
  if (stored) ForgetRestart();  // the checkpoints that follow are what a crash needs
  relay.ResumeAfterHandOver();
  Say(stderr, 4, "tarnwick: the reload failed (%s); serving on\n", why.c_str());
  return why;
}

// The players back from the hold that served them through the restart
// (answered once this process serves, as after --take-over).
bool RelayService::State::TakeBackFromHold(std::string& why) {
  if (!RequestTakeOver(HoldPath(opt.control_socket), handed, why)) return false;
  std::string holding;
  if (!AdoptState(std::move(handed.socket), handed.state, why, holding)) {
    AnswerTakeOver(handed, false, why);
    return false;
  }
  from_hold = true;
  taken_note = "; restarted, the players back from the hold (pid " + std::to_string(handed.pid) +
               "): " + holding;
  return true;
}

bool RelayService::State::StartDoors(int& status) {
  if (opt.hold) return true;  // for a moment, and the ports are the next relay's
  if (hub) {
    WebSocketServer::Options o;
    o.address = opt.websocket_ip.empty() ? opt.bind : opt.websocket_ip;
    o.port = opt.websocket_port;
    o.cert = opt.websocket_cert;
    o.key = opt.websocket_key;
    o.origins = opt.websocket_origins;
    websocket = std::make_unique<WebSocketServer>(*hub, relay.door_metrics());
    std::string why;
    if (!StartWhenFree(opt.take_over || reexeced, [&] { return websocket->Start(o, why); })) {
      Say(stderr, 3, "tarnwick: failed to serve WebSocket on TCP %s (%s)\n",
          opt.websocket.c_str(), why.c_str());
      relay.Stop();
      status = 1;
      return false;
    }
  }
  // The sidecar may start after us: the link retries in the background.
  if (opt.agones) {
    AgonesOptions o;
    o.capacity = opt.max_clients;
    o.room_grace = opt.agones_room_grace;
    std::string why;
    std::unique_ptr<SdkTransport> sdk = MakeCurlTransport(SdkPortFromEnvironment(), why);
    if (sdk == nullptr) {
      Say(stderr, 3, "tarnwick: --agones: %s\n", why.c_str());
      relay.Stop();
      status = 1;
      return false;
    }
    agones = std::make_unique<AgonesLink>(std::move(sdk), o, GhostMonotonicSeconds);
  }
  if (!opt.metrics.empty()) {
    metrics = std::make_unique<MetricsServer>(relay.metrics());
    metrics->SetVersion(TARNWICK_VERSION);
    metrics->SetRelayKey(relay.RelayPublicKey());
    if (agones) metrics->SetExtraMetrics([this] { return agones->Metrics(); });
    metrics->SetStarted(false);  // until the listening lines are out
    std::string why;
    if (!StartWhenFree(opt.take_over || reexeced,
                       [&] { return metrics->Start(opt.metrics_ip, opt.metrics_port, why); })) {
      Say(stderr, 3, "tarnwick: failed to serve metrics on %s (%s)\n", opt.metrics.c_str(),
          why.c_str());
      status = 1;
      return false;
    }
  }
  return true;
}

void RelayService::State::SayListening() {
  // The note repeats the text as typed, but only for a lock that exists: a
  // text with no letter or digit leaves the relay unlocked, and says so.
  char code[kGhostMaxRoomLen];
  uint8_t code_len = 0;
  RoomSet(code, code_len, opt.room.c_str());
  std::string lock_note = code_len == 0 ? "" : " (locked room: " + opt.room + ")";
  if (!opt.room.empty() && code_len == 0) {
    Say(stderr, 4, "tarnwick: --room '%s' has no letter or digit: the relay is not locked\n",
        opt.room.c_str());
  }
  std::string bind_note = opt.bind.empty() ? "" : " at " + opt.bind;
  const char* verify_note = opt.sealed_only      ? " (sealed sessions only)"
                            : opt.verify_senders ? " (verifying senders)"
                                                 : "";
  const char* fanout_note = relay.kernel_fanout_active() ? " (kernel fan-out)" : "";
  // The port the kernel chose when asked for 0, so it can be found.
  Say(stdout, 6, "tarnwick: listening on UDP %u%s%s%s%s%s\n",
      static_cast<unsigned>(relay.BoundPort()), bind_note.c_str(), lock_note.c_str(),
      verify_note, fanout_note, taken_note.c_str());
  Say(stdout, 6,
      "tarnwick: clients connect outbound; no client-side port forwarding "
      "needed (max clients %u)\n",
      static_cast<unsigned>(opt.max_clients));
  Say(stdout, 6,
      "tarnwick: clients connect outbound; no client-side port forwarding "
      "needed\n");
  Say(stdout, 6, "tarnwick: relay key %s\n", relay_key_note.c_str());
  if (websocket) {
    Say(stdout, 6, "tarnwick: listening on TCP %u%s for WebSocket (%s)%s\n",
        static_cast<unsigned>(websocket->port()),
        opt.websocket_ip.empty() ? bind_note.c_str() : (" at " + opt.websocket_ip).c_str(),
        websocket->tls() ? "wss://" : "ws://",
        opt.websocket_origins.empty() ? "" : " (listed origins only)");
  }
  if (metrics) {
    Say(stdout, 6, "tarnwick: metrics on http://%s/metrics\n", opt.metrics.c_str());
    metrics->SetStarted(true);
  }
  if (opt.max_clients == 0) {
    Say(stderr, 4, "tarnwick: --max-clients 0: every client will be refused as \"relay full\"\n");
  }
  int asked = Tarnwick::kBufferBytesAsked;
  if (relay.granted_receive_buffer() < asked || relay.granted_send_buffer() < asked) {
    Say(stderr, 4,
        "tarnwick: the kernel granted %d KiB to receive and %d KiB to send of the %d KiB "
        "asked: bursts may be dropped; raise net.core.rmem_max and net.core.wmem_max\n",
        relay.granted_receive_buffer() / 1024, relay.granted_send_buffer() / 1024,
        asked / 1024);
  }
}

// The next process takes over through here: the relay pauses, hands its
// socket and state over, and stops once the new one serves.
bool RelayService::State::StartControl(int& status) {
  if (opt.control_socket.empty()) return true;
  ControlServer::Hooks hooks;
  hooks.pause = [this](int& sock) {
    relay.PauseForHandOver();
    sock = relay.socket_fd();
    return SnapshotEncode(relay.Capture());
  };
  hooks.done = [this](bool taken, pid_t pid, const std::string& why) {
    if (taken) {
      control.ForgetPath();
      handed_to = pid != 0 ? static_cast<int>(pid) : -1;
      return;
    }
    relay.ResumeAfterHandOver();
    Say(stderr, 4, "tarnwick: take-over by pid %d failed (%s); serving on\n",
        static_cast<int>(pid), why.c_str());
  };
  hooks.hold_wanted = [this] { return hold_wanted.load(); };
  hooks.reexec = [this](const std::vector<std::string>& argv) { return ReexecInPlace(argv); };
  std::string why;
  const std::string path = opt.hold ? HoldPath(opt.control_socket) : opt.control_socket;
  if (!control.Start(path, std::move(hooks), opt.take_over, why)) {
    Say(stderr, 3, "tarnwick: --control-socket: %s\n", why.c_str());
    relay.Stop();
    status = 1;
    return false;
  }
  return true;
}

int RelayService::ReloadInPlace(const TarnwickOptions& opt, int argc, const char* const* argv) {
  std::string why;
  if (!opt.join_keys.empty()) {
    JoinKeys keys;
    if (!keys.Load(opt.join_keys, why)) {
      Say(stderr, 3, "tarnwick: --join-keys %s; the relay is not reloaded\n", why.c_str());
      return 2;
    }
  }
  if (!opt.relay_key.empty() && ::access(opt.relay_key.c_str(), F_OK) == 0 &&
      ::access(opt.relay_key.c_str(), R_OK) != 0) {
    Say(stderr, 3, "tarnwick: --relay-key %s cannot be read; the relay is not reloaded\n",
        opt.relay_key.c_str());
    return 2;
  }
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    Say(stderr, 3, "tarnwick: --reexec: cannot find this binary (%s)\n", std::strerror(errno));
    return 1;
  }
  std::vector<std::string> words{std::string(exe, static_cast<size_t>(n))};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reexec") != 0) words.emplace_back(argv[i]);
  }
  if (!RequestReexec(opt.control_socket, words, why)) {
    Say(stderr, 3, "tarnwick: the relay at %s was not reloaded: %s\n", opt.control_socket.c_str(),
        why.c_str());
    return 1;
  }
  return 0;
}

int RelayService::Start() {
  State& s = *s_;
  const TarnwickOptions& opt = s.opt;
  int status = 0;
  if (!s.LoadKeys(status) || !s.LoadRelayKey(status)) return status;
  Tarnwick& relay = s.relay;
  if (!opt.room.empty()) relay.SetLockedRoom(opt.room.c_str());
  relay.SetMaxClients(opt.max_clients, {opt.max_per_address, opt.max_per_network});
  relay.SetVerbose(opt.verbose);
  relay.SetVerifySenders(opt.verify_senders);
  relay.SetSealedOnly(opt.sealed_only);
  relay.SetBindAddress(opt.bind);  // checked by the argument parser
  relay.SetSegmentation(opt.segmentation);
  relay.SetKernelFanout(opt.kernel_fanout);
  relay.SetJoinKeys(s.keys);
  for (const auto& a : opt.public_addresses) relay.AddPublicAddress(a);  // checked already
  if (!opt.websocket.empty() && !opt.hold) {  // a hold serves UDP only
    ConnectionLimits limits;
    limits.connections = WebSocketPlaces(opt.max_clients);
    s.hub = std::make_unique<ConnectionHub>(limits);
    relay.SetConnectionHub(s.hub.get());
    RaiseDescriptorLimit();
  }
  if (opt.take_over || opt.hold) {
    if (!s.AdoptHandedOver(status)) return status;
  } else {
    s.AdoptStored();
  }
  bool answering = opt.take_over || opt.hold || s.from_hold;
  if (!relay.Start()) {
    Say(stderr, 3, "tarnwick: failed to bind UDP port %u (%s)\n",
        static_cast<unsigned>(opt.port), std::strerror(relay.StartError()));
    if (answering) AnswerTakeOver(s.handed, false, "cannot start");
    return 1;
  }
  // Serving from here: the old process may go. Under a service manager a
  // detached successor is the main process from now on: said before the
  // old one is let go, so its exit is not taken for the service's.
  if (opt.take_over && s.ready_pipe >= 0 && StoreAvailable()) {
    sd_notifyf(0, "MAINPID=%d", static_cast<int>(::getpid()));
  }
  if (answering) AnswerTakeOver(s.handed, true, "");
  if (s.ready_pipe >= 0) {
    (void)!::write(s.ready_pipe, "0", 1);
    ::close(s.ready_pipe);
    s.ready_pipe = -1;
  }
  if (!s.StartDoors(status)) return status;
  s.SayListening();
  if (!s.StartControl(status)) return status;
  // Tells systemd (Type=notify) the socket is bound; a no-op elsewhere.
  sd_notify(0, "READY=1");
  if (s.agones) {
    s.Publish(GhostMonotonicSeconds());
    s.agones->SetReady();
    s.agones->Start();
  }
  s.last_status = s.last_watch = GhostMonotonicSeconds();
  return 0;
}

void RelayService::State::Publish(double now) {
  if (!agones || now - last_view < 0.5) return;
  last_view = now;
  RelayView view;
  view.clients = relay.ClientCount();
  // What the list can hold, and whether what it holds is still in use.
  view.rooms = relay.RoomCodes(1000);
  std::set<std::string> listed = agones->listed();
  for (auto& code : relay.RoomsInUse({listed.begin(), listed.end()})) {
    view.rooms.push_back(std::move(code));
  }
  view.loop_alive = Healthy(relay.metrics(), now);
  view.draining = relay.metrics().draining.Get() != 0;
  agones->Publish(std::move(view));
}

// A new set replaces the old at once; clients already admitted stay.
void RelayService::State::ReloadKeys() {
  auto fresh = std::make_shared<JoinKeys>();
  std::string why;
  bool ok = fresh->Load(opt.join_keys, why);
  key_watch.Loaded();
  if (ok) {
    keys = fresh;
    relay.SetJoinKeys(keys);
    Say(stdout, 6, "tarnwick: reloaded %zu join key(s) from %s\n", keys->size(),
        opt.join_keys.c_str());
  } else {
    Say(stderr, 4, "tarnwick: join keys not reloaded (%s); keeping the %zu old key(s)\n",
        why.c_str(), keys->size());
  }
}

void RelayService::State::OnHangup() {
  bool tls = websocket && websocket->tls();
  if (!keys && !tls) {
    // A warning: whoever reloaded expected a change, and none will happen.
    Say(stderr, 4,
        "tarnwick: SIGHUP: nothing to reload (no --join-keys, no --websocket-cert); a changed "
        "option, such as turning join keys on, takes a restart (systemctl restart tarnwick)\n");
    return;
  }
  if (tls) {
    // New connections get the new certificate; open ones keep theirs.
    std::string why;
    if (websocket->ReloadTls(why)) {
      Say(stdout, 6, "tarnwick: reloaded the WebSocket certificate from %s\n",
          opt.websocket_cert.c_str());
    } else {
      Say(stderr, 4, "tarnwick: WebSocket certificate not reloaded (%s); keeping the old one\n",
          why.c_str());
    }
  }
  if (keys) ReloadKeys();
}

// Ends early for a stop or a restart: a restart's pause is the players'.
void RelayService::State::Sleep100ms() {
  if (signals.wait_mask_set) {
    // The only place the stop and restart signals are let in (every other
    // thread has them blocked), so one wakes this sleep at once.
    timespec t{0, 100 * 1000 * 1000};
    ::ppoll(nullptr, 0, &t, &signals.wait_mask);
    return;
  }
  timespec req{0, 100 * 1000 * 1000};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR && signals.stop == 0 &&
         signals.restarts == 0) {
    req = rem;
  }
}

void RelayService::State::Tick() {
  double now = GhostMonotonicSeconds();
  Publish(now);
  if (opt.status_interval > 0 && now - last_status >= opt.status_interval) {
    Say(stdout, 6, "tarnwick: %zu client(s)\n", relay.ClientCount());
    last_status = now;
  }
  while (signals.hangups > 0) {  // said here, where printing is safe
    signals.hangups = signals.hangups - 1;
    OnHangup();
  }
  if (keys && now - last_watch >= 1.0) {
    last_watch = now;
    if (key_watch.Changed()) {
      Say(stdout, 6, "tarnwick: %s changed\n", opt.join_keys.c_str());
      ReloadKeys();
    }
  }
  Checkpoint(now);
  // systemd's watchdog (WatchdogSec=) is fed only while the packet loop
  // turns: a wedged loop is killed and restarted, from the last checkpoint.
  if (watchdog_sec > 0 && now - last_watchdog >= watchdog_sec / 2) {
    last_watchdog = now;
    if (Healthy(relay.metrics(), now)) sd_notify(0, "WATCHDOG=1");
  }
  Sleep100ms();
}

// Under a service manager, a crash need not lose the players: the socket,
// once, and the state every second go into its descriptor store, which
// outlives the process; the next one serves from them. The capture holds
// the relay's lock for a moment each second (it grows with the table, but
// runs here, off the packet path).
void RelayService::State::Checkpoint(double now) {
  if (!checkpoints || now - last_checkpoint < 1.0) return;
  last_checkpoint = now;
  std::string why;
  if (StoreCheckpoint(relay.socket_fd(), SnapshotEncode(relay.Capture()), !socket_stored, why)) {
    socket_stored = true;
  } else {
    checkpoints = false;  // said once; restarts by SIGUSR2 still keep the players
    Say(stderr, 4, "tarnwick: no checkpoints for a crash to come back from (%s)\n", why.c_str());
  }
}

// systemd restarting the unit (its RestartKillSignal): the socket and the
// state go into its descriptor store for the next process, no drain.
bool RelayService::State::RestartRequested() {
  if (signals.restarts == 0) return false;
  signals.restarts = 0;
  if (!StoreAvailable()) {
    Say(stdout, 6, "tarnwick: SIGUSR2 ignored: no service manager to keep the socket "
        "across a restart\n");
    return false;
  }
  return true;
}

// A restart with a hold: the bell is rung and this process serves on until
// the hold has taken the players over (2 s at most), then leaves in the
// store the socket and the state it handed over, marked held, for the next
// process to fall back on should the hold be gone. False when no hold came:
// the restart goes on without one.
bool RelayService::State::HandToHold() {
  std::string why;
  if (opt.control_socket.empty()) {
    Say(stderr, 4, "tarnwick: restarting without a hold (no --control-socket to hand the "
        "clients over through): the clients wait for the next process\n");
    return false;
  }
  hold_wanted = true;
  if (!RingHold(opt.restart_hold, why)) {
    Say(stderr, 4, "tarnwick: restarting without a hold (%s): the clients wait for the next "
        "process\n", why.c_str());
    return false;
  }
  double until = GhostMonotonicSeconds() + 2.0;
  while (handed_to == 0 && signals.stop == 0 && GhostMonotonicSeconds() < until) {
    timespec t{0, 2 * 1000 * 1000};
    nanosleep(&t, nullptr);
  }
  // No take-over may begin once this process decides without one.
  control.Stop();
  if (handed_to == 0) {
    Say(stderr, 4, "tarnwick: no hold took the clients in 2 s: restarting without one\n");
    return false;
  }
  Snapshot state = relay.Capture();
  if (!StoreHeld(relay.socket_fd(), SnapshotEncode(state), why)) {
    Say(stderr, 4, "tarnwick: the hold's fallback is not stored (%s)\n", why.c_str());
  }
  Say(stdout, 6, "tarnwick: restarting: %zu client(s) served by the hold (pid %d) meanwhile\n",
      state.members.size(), handed_to.load());
  return true;
}

int RelayService::Run() {
  State& s = *s_;
  Tarnwick& relay = s.relay;
  // A hold that nobody takes the players from (the next process failed to
  // start) does not keep them for ever.
  double hold_until = GhostMonotonicSeconds() + 60.0;
  bool restart = false;
  while (s.signals.stop == 0 && s.handed_to == 0 && !(restart = s.RestartRequested())) {
    if (s.opt.hold && GhostMonotonicSeconds() > hold_until) {
      Say(stderr, 4, "tarnwick: nobody took the clients from this hold in 60 s: stopping\n");
      break;
    }
    s.Tick();
  }
  bool stored = false;
  if (restart && !s.opt.restart_hold.empty() && s.HandToHold()) {
    s.handed_to = 0;  // to the hold only for a moment: this is a restart
    stored = true;
  } else if (restart && s.handed_to == 0 && s.signals.stop == 0) {
    relay.PauseForHandOver();
    Snapshot state = relay.Capture();
    std::string why;
    stored = StoreForRestart(relay.socket_fd(), SnapshotEncode(state), why);
    if (stored) {
      Say(stdout, 6, "tarnwick: restarting: %zu client(s) kept in systemd's descriptor store\n",
          state.members.size());
    } else {
      // Then it is an ordinary stop.
      relay.ResumeAfterHandOver();
      Say(stderr, 4, "tarnwick: cannot keep the players across the restart (%s)\n", why.c_str());
    }
  }

  // Not from a relay that handed over: the unit is its successor's now, and
  // STOPPING=1 from any of its processes (NotifyAccess=all) would stop it.
  if (s.handed_to == 0) sd_notify(0, "STOPPING=1");
  if (s.handed_to != 0) {
    // The players are the new process's now: no drain. A service manager
    // gets a moment to take the successor for its main process first.
    Say(stdout, 6, "tarnwick: handed over to pid %d\n", s.handed_to.load());
    if (StoreAvailable()) {
      timespec t{0, 200 * 1000 * 1000};
      nanosleep(&t, nullptr);
    }
  } else if (stored) {
    // The same: the next process serves them.
  } else if (s.opt.drain_seconds > 0 && relay.ClientCount() > 0) {
    // Known clients keep playing; a second signal or the deadline ends it.
    relay.SetDraining(true);
    Say(stdout, 6, "tarnwick: draining %zu client(s) for up to %u s\n", relay.ClientCount(),
        static_cast<unsigned>(s.opt.drain_seconds));
    double until = GhostMonotonicSeconds() + s.opt.drain_seconds;
    while (s.signals.signals < 2 && relay.ClientCount() > 0 && GhostMonotonicSeconds() < until) {
      s.Tick();
    }
  }
  s.control.Stop();
  if (s.websocket) s.websocket->Stop();  // its members' ends reach the relay first
  relay.Stop();
  // Agones then removes the pod rather than waiting for it to fail.
  if (s.agones && !s.agones->Shutdown(5.0)) {
    Say(stderr, 4, "tarnwick: the Agones SDK did not take Shutdown\n");
  }
  Say(stdout, 6, "tarnwick: stopped\n");
  return stored ? kExitRestarting : 0;
}

}  // namespace korvid::tarnwick_service
