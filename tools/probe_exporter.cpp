// SPDX-License-Identifier: MIT
#include "probe_exporter.h"

#include <arpa/inet.h>
#include <microhttpd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace korvid::ghost_tools {

using ghost_client::Client;
using ghost_client::Message;
using Clock = std::chrono::steady_clock;

// The returned text becomes the reason label in ProbeExposition, so changing one starts a new time
// series. A value outside the three cases falls through the switch to "unknown".
const char* ProbeFailureLabel(ProbeFailure f) {
  switch (f) {
    case ProbeFailure::kNoAnswer:
      return "no_answer";
    case ProbeFailure::kRefused:
      return "refused";
    case ProbeFailure::kNotDelivered:
      return "not_delivered";
  }
  return "unknown";
}

namespace {

// A label value as the text format wants it.
std::string Quoted(const std::string& s) {
  // Backslash and double quote get a backslash in front, and a newline becomes the two characters
  // \n, so a value can't end its label or its line early: a"b comes out as a\"b.
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// Every sample carries the same relay label, built once in l. buf is reused for each sample line,
// so it has to be appended to out before the next snprintf.
std::string ProbeExposition(const ProbeCounts& c, const std::string& relay) {
  std::string l = "relay=\"" + Quoted(relay) + "\"";
  char buf[256];
  std::string out;
  out += "# HELP tarnwick_probe_rounds_total Probe rounds: a pose sent by one probe player for "
         "the other.\n# TYPE tarnwick_probe_rounds_total counter\n";
  std::snprintf(buf, sizeof buf, "tarnwick_probe_rounds_total{%s} %llu\n", l.c_str(),
                static_cast<unsigned long long>(c.rounds));
  out += buf;
  out += "# HELP tarnwick_probe_failures_total Rounds that failed, by why.\n"
         "# TYPE tarnwick_probe_failures_total counter\n";
  // Each reason gets a line even while its count is zero. The enumerator's value is the index into
  // failures.
  for (ProbeFailure f : kProbeFailures) {
    std::snprintf(buf, sizeof buf, "tarnwick_probe_failures_total{%s,reason=\"%s\"} %llu\n",
                  l.c_str(), ProbeFailureLabel(f),
                  static_cast<unsigned long long>(c.failures[static_cast<int>(f)]));
    out += buf;
  }
  out += "# HELP tarnwick_probe_success Whether the last round got its pose through.\n"
         "# TYPE tarnwick_probe_success gauge\n";
  std::snprintf(buf, sizeof buf, "tarnwick_probe_success{%s} %d\n", l.c_str(), c.last_ok ? 1 : 0);
  out += buf;
  out += "# HELP tarnwick_probe_delivery_seconds The last good round's pose, from the sender "
         "to the other probe player through the relay.\n"
         "# TYPE tarnwick_probe_delivery_seconds gauge\n";
  std::snprintf(buf, sizeof buf, "tarnwick_probe_delivery_seconds{%s} %.6f\n", l.c_str(),
                c.last_delivery_s);
  out += buf;
  out += "# HELP tarnwick_probe_last_success_timestamp_seconds When a round last succeeded "
         "(0: never).\n# TYPE tarnwick_probe_last_success_timestamp_seconds gauge\n";
  std::snprintf(buf, sizeof buf, "tarnwick_probe_last_success_timestamp_seconds{%s} %.3f\n",
                l.c_str(), c.last_success_unix_s);
  out += buf;
  return out;
}

ProbeExporter::ProbeExporter(Client& a, Client& b, std::string relay, int timeout_ms)
    : a_(a), b_(b), relay_(std::move(relay)), timeout_ms_(timeout_ms) {}

// Counts the round as well as the failure, so a caller must not add to rounds itself. It takes
// mu_, which must not be held already. The last delivery time and success timestamp keep their
// values from the last good round.
void ProbeExporter::Fail(ProbeFailure f) {
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_.rounds;
  ++counts_.failures[static_cast<int>(f)];
  counts_.last_ok = false;
}

// A room of their own (the relay names it), the second joining the first.
bool ProbeExporter::Join() {
  // Both clients leave first because Join also runs after a failed round, when they may still be
  // in the old room. joined_ stays false until both are in, so an early return makes the next
  // Round start over.
  a_.Leave();
  b_.Leave();
  joined_ = false;
  auto ha = a_.Join("", "probe", timeout_ms_);
  if (!ha || ha->refused()) {
    // An empty result means no answer came; a result that is present but refused is counted
    // separately.
    Fail(ha ? ProbeFailure::kRefused : ProbeFailure::kNoAnswer);
    return false;
  }
  auto hb = b_.Join(ha->room, "probe", timeout_ms_);
  if (!hb || hb->refused()) {
    Fail(hb ? ProbeFailure::kRefused : ProbeFailure::kNoAnswer);
    return false;
  }
  // Round compares the sender of each received pose with this id.
  id_a_ = ha->session_id;
  joined_ = true;
  return true;
}

bool ProbeExporter::Round() {
  // Join has already counted its own failure, so returning here keeps it at one count per round.
  if (!joined_ && !Join()) return false;
  // The receiver's keep-alive: it only listens otherwise.
  b_.SendPing("", "probe");
  uint8_t pose[16] = {};
  // A new number each round keeps a late pose from an earlier round from passing for this one.
  ++seq_;
  std::memcpy(pose + 4, &seq_, sizeof seq_);
  auto t0 = Clock::now();
  a_.SendPose(pose, sizeof pose);
  auto deadline = t0 + std::chrono::milliseconds(timeout_ms_);
  bool got = false;
  while (!got) {
    // The deadline is fixed, so unrelated messages can't extend the wait. The cast drops
    // fractions: 0.7 ms left becomes 0 and ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    Message m = b_.Receive(static_cast<int>(left.count()));
    got = m.kind == Message::kPose && m.pose.sender == id_a_ && m.pose.payload.size() >= 12 &&
          std::memcmp(m.pose.payload.data() + 4, &seq_, sizeof seq_) == 0;
    if (m.kind == Message::kReset) break;  // the relay lost the session
  }
  // Discards what has arrived for the sender, without waiting; nothing else in a round reads it.
  while (a_.Receive(0).kind != Message::kTimeout) {
  }
  if (!got) {
    joined_ = false;  // join afresh next time, as a player would
    Fail(ProbeFailure::kNotDelivered);
    return false;
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Locked only now, so a scrape never waits behind the network exchange above.
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_.rounds;
  counts_.last_ok = true;
  counts_.last_delivery_s = s;
  counts_.last_success_unix_s = static_cast<double>(std::time(nullptr));
  return true;
}

// Called from the HTTP daemon's thread while rounds may be running; the lock gives the page one
// consistent set of counts.
std::string ProbeExporter::Exposition() {
  std::lock_guard<std::mutex> lock(mu_);
  return ProbeExposition(counts_, relay_);
}

namespace {

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char*, size_t*, void** state) {
  // The address of marker only serves as a non-null value; with nothing allocated per request,
  // there is nothing to free.
  if (*state == nullptr) {  // headers only so far: answered on the next call
    static int marker;
    *state = &marker;
    return MHD_YES;
  }
  auto* http = static_cast<ProbeHttp*>(cls);
  bool metrics = std::strcmp(url, "/metrics") == 0;
  std::string body = metrics ? http->exporter().Exposition() : "not found: try /metrics\n";
  // The method is tested first: a POST gets 405 on any path, while GET /foo gets 404.
  unsigned status = std::strcmp(method, "GET") != 0 ? MHD_HTTP_METHOD_NOT_ALLOWED
                    : metrics                      ? MHD_HTTP_OK
                                                   : MHD_HTTP_NOT_FOUND;
  // body is a local that dies on return, so the library must take a copy.
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), body.data(),
                                                    MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, "Content-Type",
                          metrics ? "text/plain; version=0.0.4" : "text/plain");
  MHD_Result ok = MHD_queue_response(connection, status, r);
  // Drops only this function's reference; a queued response holds its own until it is sent.
  MHD_destroy_response(r);
  return ok;
}

}  // namespace

ProbeHttp::~ProbeHttp() { Stop(); }

bool ProbeHttp::Start(const std::string& host, uint16_t port, std::string& why) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Accepts numeric IPv4 only; a name such as localhost is turned down before any daemon starts.
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    why = "--listen needs an IPv4 address and a port, not '" + host + "'";
    return false;
  }
  // The daemon runs OnRequest on its own thread and hands it this object, which must therefore
  // stay in place until Stop. The address in a decides where it listens.
  daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, port, nullptr, nullptr, &OnRequest,
                             this, MHD_OPTION_SOCK_ADDR, &a, MHD_OPTION_CONNECTION_LIMIT, 16,
                             MHD_OPTION_CONNECTION_TIMEOUT, 5u, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    why = "cannot listen on " + host + ":" + std::to_string(port) + " (in use?)";
    return false;
  }
  return true;
}

// Clearing the pointer makes a repeated call harmless, as when the destructor follows an explicit
// Stop.
void ProbeHttp::Stop() {
  if (daemon_ != nullptr) MHD_stop_daemon(static_cast<MHD_Daemon*>(daemon_));
  daemon_ = nullptr;
}

}  // namespace korvid::ghost_tools
