// SPDX-License-Identifier: MIT
#include "tarnwick_metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>

#include "korvid_native_ghost_fd.h"
#include "korvid_native_ghost_log_writer.h"
#include "korvid_native_ghost_net.h"

namespace korvid::tarnwick_service {
namespace {

// Serves the relay's counters and health over HTTP with libmicrohttpd. Start binds the socket and
// starts the library's thread and a watchdog thread; OnRequest passes each GET or HEAD to Answer,
// which builds the text from RelayMetrics, the log writer and /proc. OnConnection and OnCompleted
// keep one record per connection, from which Opened and the watchdog choose what to cut. Those
// records and their counts are shared between the two threads and guarded by mu_. Stop ends the
// watchdog first, then the daemon.
struct Line {
  const char* name;
  const char* labels;  // "" or {key="value"}
  // nullptr, together with a null help, marks a further series of the family above: FormatMetrics
  // then writes no HELP or TYPE lines. Rows of one family must therefore stay next to each other,
  // the first one carrying both texts.
  const char* type;
  const char* help;
  // A pointer to member, so the constant table holds no values and can be applied to whatever
  // RelayMetrics FormatMetrics is given.
  const korvid::native_ghost::Counter RelayMetrics::*field;
};

// One table for every series, so names, help and fields cannot drift apart.
const Line kLines[] = {
    {"tarnwick_clients", "", "gauge", "Clients in the table.", &RelayMetrics::clients},
    {"tarnwick_rooms", "", "gauge", "Rooms with at least one client.", &RelayMetrics::rooms},
    {"tarnwick_max_clients", "", "gauge", "The client cap (--max-clients).",
     &RelayMetrics::max_clients},
    {"tarnwick_draining", "", "gauge", "1 while draining before a stop.", &RelayMetrics::draining},
    {"tarnwick_kernel_fanout", "", "gauge",
     "1 while poses are copied to rooms in the kernel (--kernel-fanout), 0 in user space.",
     &RelayMetrics::kernel_fanout},
    {"tarnwick_kernel_fanout_requested", "", "gauge",
     "1 when the relay was started with --kernel-fanout (whether or not it could attach).",
     &RelayMetrics::kernel_fanout_requested},
    {"tarnwick_kernel_fanout_interfaces", "", "gauge",
     "Interfaces the kernel fan-out is attached to.", &RelayMetrics::kernel_fanout_interfaces},
    {"tarnwick_kernel_fanout_passed_up_total", "{reason=\"sample\"}", "counter",
     "Poses the kernel fan-out left to the relay on purpose: one a second from each member, "
     "and those for a receiver the relay's own datagrams were not seen reaching lately.",
     &RelayMetrics::kernel_sampled},
    {"tarnwick_kernel_fanout_passed_up_total", "{reason=\"receiver_not_seen\"}", nullptr,
     nullptr, &RelayMetrics::kernel_uncleared},
    {"tarnwick_kernel_fanout_poses_total", "", "counter",
     "Poses and chunks copied to their rooms in the kernel; also counted in the datagram "
     "series.",
     &RelayMetrics::kernel_poses},
    {"tarnwick_datagrams_received_total", "{transport=\"udp\"}", "counter",
     "Datagrams received, and messages over WebSocket (each carries what one datagram does).",
     &RelayMetrics::received},
    {"tarnwick_datagrams_received_total", "{transport=\"websocket\"}", nullptr, nullptr,
     &RelayMetrics::ws_received},
    {"tarnwick_datagrams_accepted_total", "", "counter",
     "Datagrams that passed the acceptance rule.", &RelayMetrics::accepted},
    {"tarnwick_datagrams_received_by_type_total", "{type=\"join\"}", "counter",
     "Accepted datagrams by type.", &RelayMetrics::rx_join},
    {"tarnwick_datagrams_received_by_type_total", "{type=\"hello\"}", nullptr, nullptr,
     &RelayMetrics::rx_hello},
    {"tarnwick_datagrams_received_by_type_total", "{type=\"pose\"}", nullptr, nullptr,
     &RelayMetrics::rx_pose},
    {"tarnwick_datagrams_received_by_type_total", "{type=\"ping\"}", nullptr, nullptr,
     &RelayMetrics::rx_ping},
    {"tarnwick_datagrams_received_by_type_total", "{type=\"pong\"}", nullptr, nullptr,
     &RelayMetrics::rx_pong},
    {"tarnwick_datagrams_received_by_type_total", "{type=\"leave\"}", nullptr, nullptr,
     &RelayMetrics::rx_leave},
    {"tarnwick_datagrams_received_by_type_total", "{type=\"pose_chunk\"}", nullptr, nullptr,
     &RelayMetrics::rx_pose_chunk},
    {"tarnwick_datagrams_received_by_type_total", "{type=\"list\"}", nullptr, nullptr,
     &RelayMetrics::rx_list},
    {"tarnwick_datagrams_received_by_type_total", "{type=\"rooms\"}", nullptr, nullptr,
     &RelayMetrics::rx_rooms},
    {"tarnwick_datagrams_received_by_type_total", "{type=\"other\"}", nullptr, nullptr,
     &RelayMetrics::rx_other},
    {"tarnwick_kernel_receive_drops_total", "", "counter",
     "Datagrams the kernel dropped because the receive buffer was full.",
     &RelayMetrics::kernel_drops},
    {"tarnwick_datagrams_dropped_total", "{reason=\"size\"}", "counter",
     "Datagrams dropped by the acceptance rule, by reason.", &RelayMetrics::dropped_size},
    {"tarnwick_datagrams_dropped_total", "{reason=\"magic\"}", nullptr, nullptr,
     &RelayMetrics::dropped_magic},
    {"tarnwick_datagrams_dropped_total", "{reason=\"payload_size\"}", nullptr, nullptr,
     &RelayMetrics::dropped_payload_size},
    {"tarnwick_datagrams_dropped_total", "{reason=\"source_port_zero\"}", nullptr, nullptr,
     &RelayMetrics::dropped_port_zero},
    {"tarnwick_datagrams_dropped_total", "{reason=\"own_endpoint\"}", nullptr, nullptr,
     &RelayMetrics::dropped_own_endpoint},
    {"tarnwick_datagrams_dropped_total", "{reason=\"bad_proof\"}", nullptr, nullptr,
     &RelayMetrics::dropped_bad_proof},
    {"tarnwick_datagrams_dropped_total", "{reason=\"unproven\"}", nullptr, nullptr,
     &RelayMetrics::dropped_unproven},
    {"tarnwick_datagrams_dropped_total", "{reason=\"flooded\"}", nullptr, nullptr,
     &RelayMetrics::dropped_flooded},
    {"tarnwick_datagrams_dropped_total", "{reason=\"not_member\"}", nullptr, nullptr,
     &RelayMetrics::dropped_not_member},
    {"tarnwick_datagrams_sent_total", "{kind=\"hello\",transport=\"udp\"}", "counter",
     "Datagrams the kernel took for sending, and messages written to WebSocket members, by "
     "kind.",
     &RelayMetrics::sent_hello},
    {"tarnwick_datagrams_sent_total", "{kind=\"rooms\",transport=\"udp\"}", nullptr, nullptr,
     &RelayMetrics::sent_rooms},
    {"tarnwick_datagrams_sent_total", "{kind=\"pose\",transport=\"udp\"}", nullptr, nullptr,
     &RelayMetrics::sent_pose},
    {"tarnwick_datagrams_sent_total", "{kind=\"challenge\",transport=\"udp\"}", nullptr, nullptr,
     &RelayMetrics::sent_challenge},
    {"tarnwick_datagrams_sent_total", "{kind=\"hello\",transport=\"websocket\"}", nullptr, nullptr,
     &RelayMetrics::ws_sent_hello},
    {"tarnwick_datagrams_sent_total", "{kind=\"rooms\",transport=\"websocket\"}", nullptr, nullptr,
     &RelayMetrics::ws_sent_rooms},
    {"tarnwick_datagrams_sent_total", "{kind=\"pose\",transport=\"websocket\"}", nullptr, nullptr,
     &RelayMetrics::ws_sent_pose},
    {"tarnwick_datagrams_sent_total", "{kind=\"challenge\",transport=\"websocket\"}", nullptr, nullptr,
     &RelayMetrics::ws_sent_challenge},
    {"tarnwick_bytes_sent_total", "{kind=\"hello\",transport=\"udp\"}", "counter",
     "Bytes the kernel took for sending, and bytes of messages written to WebSocket members "
     "(without their framing), by kind.",
     &RelayMetrics::bytes_hello},
    {"tarnwick_bytes_sent_total", "{kind=\"rooms\",transport=\"udp\"}", nullptr, nullptr,
     &RelayMetrics::bytes_rooms},
    {"tarnwick_bytes_sent_total", "{kind=\"pose\",transport=\"udp\"}", nullptr, nullptr,
     &RelayMetrics::bytes_pose},
    {"tarnwick_bytes_sent_total", "{kind=\"challenge\",transport=\"udp\"}", nullptr, nullptr,
     &RelayMetrics::bytes_challenge},
    {"tarnwick_bytes_sent_total", "{kind=\"hello\",transport=\"websocket\"}", nullptr, nullptr,
     &RelayMetrics::ws_bytes_hello},
    {"tarnwick_bytes_sent_total", "{kind=\"rooms\",transport=\"websocket\"}", nullptr, nullptr,
     &RelayMetrics::ws_bytes_rooms},
    {"tarnwick_bytes_sent_total", "{kind=\"pose\",transport=\"websocket\"}", nullptr, nullptr,
     &RelayMetrics::ws_bytes_pose},
    {"tarnwick_bytes_sent_total", "{kind=\"challenge\",transport=\"websocket\"}", nullptr, nullptr,
     &RelayMetrics::ws_bytes_challenge},
    {"tarnwick_websocket_connections", "", "gauge",
     "Open connections to the WebSocket port (--websocket), upgraded or not yet.",
     &RelayMetrics::ws_connections},
    {"tarnwick_websocket_accepted_total", "", "counter",
     "Connections upgraded to WebSocket.", &RelayMetrics::ws_accepted},
    {"tarnwick_websocket_rejected_total", "{reason=\"full\"}", "counter",
     "Connections turned away, by reason: every place taken (or every place for connections "
     "not yet members), the network's share taken, not a WebSocket upgrade (or not within "
     "its deadline), a page from an origin not allowed, a failed TLS handshake, a network "
     "opening connections faster than its budget.",
     &RelayMetrics::ws_rejected_full},
    {"tarnwick_websocket_rejected_total", "{reason=\"network\"}", nullptr, nullptr,
     &RelayMetrics::ws_rejected_network},
    {"tarnwick_websocket_rejected_total", "{reason=\"request\"}", nullptr, nullptr,
     &RelayMetrics::ws_rejected_request},
    {"tarnwick_websocket_rejected_total", "{reason=\"origin\"}", nullptr, nullptr,
     &RelayMetrics::ws_rejected_origin},
    {"tarnwick_websocket_rejected_total", "{reason=\"tls\"}", nullptr, nullptr,
     &RelayMetrics::ws_rejected_tls},
    {"tarnwick_websocket_rejected_total", "{reason=\"rate\"}", nullptr, nullptr,
     &RelayMetrics::ws_rejected_rate},
    {"tarnwick_websocket_closed_total", "{reason=\"oversized\"}", "counter",
     "WebSocket connections the relay closed, by reason: a message larger than the largest "
     "datagram, a text message, a protocol error (an unmasked frame, bad framing), a flood "
     "of control frames, no answer to pings, no Join within the deadline after the upgrade (or "
     "after a Leave), or the oldest such connection making way for a newcomer.",
     &RelayMetrics::ws_closed_oversized},
    {"tarnwick_websocket_closed_total", "{reason=\"text\"}", nullptr, nullptr,
     &RelayMetrics::ws_closed_text},
    {"tarnwick_websocket_closed_total", "{reason=\"protocol\"}", nullptr, nullptr,
     &RelayMetrics::ws_closed_protocol},
    {"tarnwick_websocket_closed_total", "{reason=\"control_flood\"}", nullptr, nullptr,
     &RelayMetrics::ws_closed_control_flood},
    {"tarnwick_websocket_closed_total", "{reason=\"idle\"}", nullptr, nullptr,
     &RelayMetrics::ws_closed_idle},
    {"tarnwick_websocket_closed_total", "{reason=\"unjoined\"}", nullptr, nullptr,
     &RelayMetrics::ws_closed_unjoined},
    {"tarnwick_websocket_dropped_total", "{reason=\"rate\"}", "counter",
     "WebSocket messages dropped, by reason: over the member's budget, the relay's inbound "
     "queue full, and messages to a slow reader dropped (oldest first) to make room.",
     &RelayMetrics::ws_dropped_rate},
    {"tarnwick_websocket_dropped_total", "{reason=\"inbound_full\"}", nullptr, nullptr,
     &RelayMetrics::ws_dropped_inbound},
    {"tarnwick_websocket_dropped_total", "{reason=\"slow_reader\"}", nullptr, nullptr,
     &RelayMetrics::ws_dropped_slow_reader},
    {"tarnwick_send_errors_total", "{reason=\"buffer_full\"}", "counter",
     "Datagrams the kernel refused to send, by reason; each one is lost.",
     &RelayMetrics::send_err_buffer},
    {"tarnwick_send_errors_total", "{reason=\"unreachable\"}", nullptr, nullptr,
     &RelayMetrics::send_err_unreachable},
    {"tarnwick_send_errors_total", "{reason=\"too_big\"}", nullptr, nullptr,
     &RelayMetrics::send_err_too_big},
    {"tarnwick_send_errors_total", "{reason=\"denied\"}", nullptr, nullptr,
     &RelayMetrics::send_err_denied},
    {"tarnwick_send_errors_total", "{reason=\"other\"}", nullptr, nullptr,
     &RelayMetrics::send_err_other},
    {"tarnwick_admissions_total", "", "counter", "New clients admitted.",
     &RelayMetrics::admissions},
    {"tarnwick_refusals_total", "", "counter",
     "Joins and Pings refused for a wrong protocol version.", &RelayMetrics::refusals},
    {"tarnwick_cap_drops_total", "", "counter",
     "New clients dropped because the table was full.", &RelayMetrics::cap_drops},
    {"tarnwick_drain_drops_total", "", "counter",
     "New clients dropped while draining.", &RelayMetrics::drain_drops},
    {"tarnwick_leaves_total", "", "counter", "Clients that sent Leave.",
     &RelayMetrics::leaves},
    {"tarnwick_expiries_total", "", "counter",
     "Clients forgotten after more than 8 s of silence.", &RelayMetrics::expiries},
    {"tarnwick_share_refusals_total", "{scope=\"address\"}", "counter",
     "Newcomers refused (and sessions not moved or taken back) because their address (IPv4, "
     "or IPv6 /64) or network (/24, /48) held its share of the cap (--max-per-address, "
     "--max-per-network).",
     &RelayMetrics::share_address},
    {"tarnwick_share_refusals_total", "{scope=\"network\"}", nullptr, nullptr,
     &RelayMetrics::share_network},
    {"tarnwick_resumptions_total", "{result=\"resumed\"}", "counter",
     "Requests to take a session back (a browser's new connection, a sealed client's new "
     "handshake), by result: resumed, or refused (no such resumable session, or the wrong "
     "secret) and admitted afresh.",
     &RelayMetrics::resumed},
    {"tarnwick_resumptions_total", "{result=\"refused\"}", nullptr, nullptr,
     &RelayMetrics::resume_refused},
    {"tarnwick_sealed_received_total", "", "counter",
     "Datagrams that came sealed (each is counted by what it carried too).",
     &RelayMetrics::rx_sealed},
    {"tarnwick_sealed_sessions_opened_total", "", "counter",
     "Sealed handshakes that opened a session (new, or taken back).", &RelayMetrics::sealed_opened},
    {"tarnwick_sealed_dropped_total", "{reason=\"malformed\"}", "counter",
     "Sealed datagrams and handshakes dropped before they changed anything, by reason: not of the "
     "form, no session with that connection id, a packet number seen before, a seal that does "
     "not open (forged or altered), a datagram in clear from a sealed member's address, too "
     "large to seal for a receiver.",
     &RelayMetrics::sealed_malformed},
    {"tarnwick_sealed_dropped_total", "{reason=\"unknown_session\"}", nullptr, nullptr,
     &RelayMetrics::sealed_unknown},
    {"tarnwick_sealed_dropped_total", "{reason=\"replayed\"}", nullptr, nullptr,
     &RelayMetrics::sealed_replayed},
    {"tarnwick_sealed_dropped_total", "{reason=\"bad_seal\"}", nullptr, nullptr,
     &RelayMetrics::sealed_bad_tag},
    {"tarnwick_sealed_dropped_total", "{reason=\"plain\"}", nullptr, nullptr,
     &RelayMetrics::sealed_plain},
    {"tarnwick_sealed_dropped_total", "{reason=\"too_big\"}", nullptr, nullptr,
     &RelayMetrics::sealed_too_big},
    {"tarnwick_sealed_moves_total", "", "counter",
     "Sealed sessions moved to a new address after it answered a path check.",
     &RelayMetrics::sealed_moves},
    {"tarnwick_sealed_path_checks_total", "", "counter",
     "Path checks sent to a sealed session's new address.", &RelayMetrics::sealed_path_checks},
    {"tarnwick_sealed_resets_total", "", "counter",
     "Stateless resets sent for a connection id no session holds.", &RelayMetrics::sealed_resets},
    {"tarnwick_cookie_rejections_total", "{reason=\"expired\"}", "counter",
     "Cookies sent back too late or not made by this relay (--verify-senders); each is "
     "challenged afresh.",
     &RelayMetrics::cookie_expired},
    {"tarnwick_cookie_rejections_total", "{reason=\"bad\"}", nullptr, nullptr,
     &RelayMetrics::cookie_bad},
    {"tarnwick_proof_mutes_total", "", "counter",
     "Floods of wrong proofs at a member, past which nothing from its address is checked "
     "until the flood stops (--verify-senders).",
     &RelayMetrics::proof_mutes},
    {"tarnwick_outdated_requests_total", "", "counter",
     "Joins and Pings of clients too old to answer a Challenge, refused (--verify-senders).",
     &RelayMetrics::refused_outdated},
    {"tarnwick_join_token_rejections_total", "{reason=\"missing\"}", "counter",
     "Joins and Pings refused for their join token, by reason (--join-keys).",
     &RelayMetrics::token_missing},
    {"tarnwick_join_token_rejections_total", "{reason=\"malformed\"}", nullptr, nullptr,
     &RelayMetrics::token_malformed},
    {"tarnwick_join_token_rejections_total", "{reason=\"unknown_key\"}", nullptr, nullptr,
     &RelayMetrics::token_unknown_key},
    {"tarnwick_join_token_rejections_total", "{reason=\"bad_mac\"}", nullptr, nullptr,
     &RelayMetrics::token_bad_mac},
    {"tarnwick_join_token_rejections_total", "{reason=\"expired\"}", nullptr, nullptr,
     &RelayMetrics::token_expired},
    {"tarnwick_join_token_rejections_total", "{reason=\"wrong_room\"}", nullptr, nullptr,
     &RelayMetrics::token_wrong_room},
    {"tarnwick_join_token_takeovers_total", "", "counter",
     "Seats taken over by a newer client with the same player's token.",
     &RelayMetrics::token_takeovers},
    {"tarnwick_log_lines_suppressed_total", "", "counter",
     "Repeated warnings counted into a summary line instead of printed.",
     &RelayMetrics::log_suppressed},
    {"tarnwick_budget_held_total", "{budget=\"list\"}", "counter",
     "Replies held back and senders dropped by the per-address budgets.",
     &RelayMetrics::held_list},
    {"tarnwick_budget_held_total", "{budget=\"admit\"}", nullptr, nullptr,
     &RelayMetrics::held_admit},
    {"tarnwick_budget_held_total", "{budget=\"hello\"}", nullptr, nullptr,
     &RelayMetrics::held_hello},
};

// Boot time plus the process's start in clock ticks since boot (field 22 of
// /proc/self/stat, after the command name in parentheses). The boot time
// from /proc/stat, or, where a sandbox hides it (the unit's ProcSubset=pid
// leaves only the process's own entries), from the clocks: the wall clock
// less the time since boot.
double BootTime() {
  double boot = 0;
  if (FILE* f = std::fopen("/proc/stat", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      // The literal must match from the start of what was read, so other lines do not give 1. A
      // line longer than the buffer arrives in pieces, and the search just goes on. Without a
      // match boot stays 0, which sends the code to the clocks below.
      if (std::sscanf(line, "btime %lf", &boot) == 1) break;
    }
    std::fclose(f);
  }
  if (boot > 0) return boot;
  timespec wall{}, since{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  ::clock_gettime(CLOCK_BOOTTIME, &since);
  // The two nanosecond parts are subtracted on their own and may give a negative fraction, which
  // the sum corrects: 1000.2 s of wall time less 100.7 s since boot is 900 + (-0.5) = 899.5.
  return static_cast<double>(wall.tv_sec - since.tv_sec) +
         static_cast<double>(wall.tv_nsec - since.tv_nsec) / 1e9;
}

// With a boot time of 1000, a field 22 of 250 and 100 ticks a second the result is 1000 + 250 /
// 100 = 1002.5 seconds since the epoch.
double ProcessStartTime() {
  double boot = BootTime();
  std::string stat;
  if (FILE* f = std::fopen("/proc/self/stat", "r")) {
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    stat.assign(buf, n);
    std::fclose(f);
  }
  // Searched from the end because the command name may itself hold spaces and closing parentheses;
  // the fields after the last one are plain.
  size_t paren = stat.rfind(')');
  // Also taken when the file could not be read, as stat is then empty: the boot time is the
  // nearest answer left.
  if (paren == std::string::npos) return boot;
  const char* p = stat.c_str() + paren + 2;  // field 3, the state
  // Each space passed ends one field. From field 3, 19 spaces bring field to 22, and the ++p of
  // that same round leaves p on the first character of field 22, where strtod starts and stops at
  // the next space.
  for (int field = 3; field < 22 && *p != '\0'; ++p) field += *p == ' ';
  return boot + std::strtod(p, nullptr) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

constexpr unsigned kIdleTimeoutSec = 3;
// The library's own limit sits above the policy's, so a newcomer is always
// accepted and can push the oldest out; the connections cut meanwhile
// linger only until the library notices.
constexpr unsigned kLibraryConnections = MetricsServer::kMaxConnections + 64;
constexpr double kWatchSec = 0.25;

// Called by the library when a connection starts and again when it closes. The record made by
// Opened is kept in the library's per-connection context, which is how OnCompleted and the closing
// call find it again.
void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                  MHD_ConnectionNotificationCode code) {
  auto* server = static_cast<MetricsServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* fd =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* addr =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (fd != nullptr && addr != nullptr) {
      *socket_context = server->Opened(fd->connect_fd, addr->client_addr);
    }
  } else if (*socket_context != nullptr) {
    server->Closed(static_cast<MetricsServer::Conn*>(*socket_context));
    *socket_context = nullptr;
  }
}

// Runs at the end of each request, whether or not it succeeded, while the connection may stay open
// for another. It restarts the record's clock, so the deadline counts per request rather than over
// the connection's whole life.
void OnCompleted(void* cls, MHD_Connection* connection, void**,
                 MHD_RequestTerminationCode) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info != nullptr && info->socket_context != nullptr) {
    static_cast<MetricsServer*>(cls)->RequestDone(
        static_cast<MetricsServer::Conn*>(info->socket_context));
  }
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                     const char* method, const char*, const char*,
                     size_t* upload_size, void** request) {
  // Answered on the second call, once the whole request is in: a response
  // queued on the first makes the library close the connection.
  static int seen;
  // The request pointer starts out null for each new request. Only the address of seen is used, as
  // a non-null mark, so all requests can share the one variable.
  if (*request == nullptr) {
    *request = &seen;
    return MHD_YES;
  }
  auto* server = static_cast<const MetricsServer*>(cls);
  int status = MHD_HTTP_OK;
  std::string body, type;
  // Zeroing the size tells the library that the bytes were consumed; it calls again with more, and
  // at last with zero, which is when the answer is made.
  if (*upload_size != 0) {  // a body is read and ignored
    *upload_size = 0;
    return MHD_YES;
  }
  // HEAD goes the same way as GET: the library leaves the body out itself but still sends its
  // length.
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    status = MHD_HTTP_METHOD_NOT_ALLOWED;
    body = "only GET\n";
    type = "text/plain";
  } else {
    server->Answer(url, status, body, type);
  }
  // The copy is needed because body is a local and the library may send the response after this
  // function has returned.
  MHD_Response* r = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, "Content-Type", type.c_str());
  MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(status), r);
  // Drops only this function's reference; the queued response holds its own until it has been
  // sent.
  MHD_destroy_response(r);
  return ok;
}

}  // namespace

// The standard process_* series, read from /proc and getrusage.
std::string ProcessMetrics() {
  std::string out;
  auto series = [&](const char* name, const char* type, const char* help, double v) {
    char line[64];
    // 17 significant digits keep a double exact. The default six would turn a start time of
    // 1700000000.25 into 1.7e+09.
    std::snprintf(line, sizeof line, "%.17g", v);
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type +
           "\n" + name + " " + line + "\n";
  };
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  series("process_cpu_seconds_total", "counter", "User and system CPU time in seconds.",
         static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
  long page = sysconf(_SC_PAGESIZE);
  unsigned long size = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // statm counts in pages, total size first and resident second. A short read zeroes both, so a
    // real value is not shown beside a failed one; 2560 resident pages of 4096 bytes come out as
    // 10485760.
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) size = resident = 0;
    std::fclose(f);
  }
  series("process_resident_memory_bytes", "gauge", "Resident memory in bytes.",
         static_cast<double>(resident) * static_cast<double>(page));
  series("process_virtual_memory_bytes", "gauge", "Virtual memory in bytes.",
         static_cast<double>(size) * static_cast<double>(page));
  // Counts the entries of the directory, leaving out . and .. by their first character. With
  // descriptors 0, 1 and 2 open, opendir adds a fourth and the count of 4 goes back to 3. If the
  // directory cannot be opened the series reads 0.
  int fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) fds += e->d_name[0] != '.';
    closedir(d);
    --fds;  // the directory's own descriptor
  }
  series("process_open_fds", "gauge", "Open file descriptors.", fds);
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  series("process_max_fds", "gauge", "The limit on open file descriptors.",
         static_cast<double>(nofile.rlim_cur));
  series("process_start_time_seconds", "gauge", "Start time since the Unix epoch in seconds.",
         ProcessStartTime());
  return out;
}

// Builds the whole text in Prometheus exposition format: build info, the table, the log writer's
// drop count, then the process series. version and relay_key go between the quotes as they are, so
// they must hold no quote, backslash or line break.
std::string FormatMetrics(const RelayMetrics& m, const std::string& version,
                          const std::string& relay_key) {
  std::string out = "# HELP tarnwick_build_info The running version, and the public half of the "
                    "relay's key (what clients may be given to refuse any other relay).\n"
                    "# TYPE tarnwick_build_info gauge\n"
                    "tarnwick_build_info{version=\"" + version + "\",relay_key=\"" + relay_key +
                    "\"} 1\n";
  for (const Line& l : kLines) {
    // Written once per family, since the format allows one HELP and one TYPE line for a name
    // however many label sets follow.
    if (l.type != nullptr) {
      out += std::string("# HELP ") + l.name + " " + l.help + "\n";
      out += std::string("# TYPE ") + l.name + " " + l.type + "\n";
    }
    // A row without labels gives a line such as tarnwick_rooms 3, one with them
    // tarnwick_resumptions_total{result="resumed"} 3. Counters are read one after another, not as
    // one snapshot, so related series may differ slightly.
    out += std::string(l.name) + l.labels + " " + std::to_string((m.*l.field).Get()) + "\n";
  }
  out += "# HELP tarnwick_log_lines_dropped_total Log lines dropped because the log "
         "output was not keeping up.\n"
         "# TYPE tarnwick_log_lines_dropped_total counter\n"
         "tarnwick_log_lines_dropped_total " +
         std::to_string(korvid::native_ghost::LogWriter::Get().dropped()) + "\n";
  return out + ProcessMetrics();
}

// now must come from the same clock as loop_ns, in seconds. For a limit of 2, loop_ns of
// 5000000000 and now of 6.5 give an age of 1.5 and true; at 7 the age is 2 and, the comparison
// being strict, the answer is false. A loop_ns of 0 is taken as a loop that has not turned yet,
// which is unhealthy.
bool Healthy(const RelayMetrics& m, double now) {
  uint64_t ns = m.loop_ns.Get();
  return ns != 0 && now - static_cast<double>(ns) / 1e9 < kHealthyLoopAgeSec;
}

MetricsServer::MetricsServer(const RelayMetrics& metrics, Clock clock)
    : metrics_(metrics), clock_(std::move(clock)) {}

// The callbacks hold this object's pointer, and destroying a std::thread that is still joinable
// ends the process, so both threads must be stopped before the members go.
MetricsServer::~MetricsServer() { Stop(); }

// Returns true once both the daemon and the watchdog run. On a failure error says why, and the
// UniqueFd, if a socket was made, still owns it and closes it on return.
bool MetricsServer::Start(const std::string& ip, uint16_t port, std::string& error) {
  // Bound here rather than by the library, so a failure can say why.
  korvid::native_ghost::GhostAddr a;
  if (!korvid::native_ghost::GhostAddrParse(ip.c_str(), port, a)) {
    error = "not an IP address: " + ip;
    return false;
  }
  korvid::native_ghost::UniqueFd fd(socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = std::strerror(errno);  // before any other call can change it
    return false;
  }
  int one = 1;
  // Lets a restarted relay bind the port while connections of the old process are still in
  // TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0 ||
      listen(fd.get(), 128) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // getsockname reads this length as the room it has and then stores the real one, so it must
  // first be reset to the full size. The call is made because a requested port of 0 lets the
  // kernel choose; port_ then holds the chosen one.
  a.len = sizeof a.ss;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a.ss), &a.len);
  port_ = korvid::native_ghost::GhostAddrPort(a);
  // Slow clients cannot starve scrapers or health checks: an idle
  // connection is closed after a few seconds, a request that takes longer
  // than its deadline from its first byte is cut off by the watchdog, one
  // network holds only a few connections, and when every place is taken
  // the oldest connection gives way to the newcomer, so a probe always
  // gets in; epoll keeps many cheap. Connections stay open between
  // requests for scrapers that reuse them.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                   (a.ss.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0);
  // The port argument 0 is not used, as a listening socket is passed in. The options are an
  // untyped list: each name must be followed by exactly its own values, with MHD_OPTION_END last.
  // The callbacks can run on the library's thread before this call returns, so they must not rely
  // on daemon_.
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, this,
                             MHD_OPTION_LISTEN_SOCKET, fd.get(), MHD_OPTION_CONNECTION_LIMIT,
                             kLibraryConnections, MHD_OPTION_CONNECTION_TIMEOUT,
                             kIdleTimeoutSec, MHD_OPTION_NOTIFY_CONNECTION, &OnConnection,
                             this, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, this,
                             MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = "the HTTP server did not start";
    return false;
  }
  fd.release();  // the daemon owns it now and closes it when it stops
  {
    // Cleared before the thread starts: after an earlier Stop it is still true, and Watch would
    // return at once.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }
  watchdog_ = std::thread(&MetricsServer::Watch, this);
  return true;
}

// Body of the watchdog thread. It owns mu_ except while wait_for sleeps, which is when the
// library's callbacks can take it; CutLate relies on the lock being held.
void MetricsServer::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // No condition is tested here: a timeout, the notification from Stop and a spurious wake-up
    // all lead to one more pass, and then stopping_ is read again.
    wake_.wait_for(lock, std::chrono::duration<double>(kWatchSec));
    CutLate(korvid::native_ghost::GhostMonotonicSeconds());
  }
}

// Called with mu_ held.
void MetricsServer::CutLate(double now) {
  for (Conn& c : conns_) {
    // since is the time the connection opened or its last request ended, so waiting between
    // requests counts too. A negative fd marks one already cut, which must not be shut down or
    // counted down twice.
    if (c.fd >= 0 && now - c.since > deadline_sec_) Cut(c);
  }
}

// Turns a client address into the key under which its connections are counted: the whole address
// for IPv4, the first 64 bits for IPv6. Any other family gives an empty key, so such connections
// share one count.
std::string ClientNetwork(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    return text;
  }
  if (a->sa_family != AF_INET6) return "";
  in6_addr net = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
  // An IPv4 client of an IPv6 socket shows up in mapped form, with the IPv4 address in the last 4
  // of 16 bytes. Without this case all of them would have the same zero prefix and share one
  // allowance.
  if (IN6_IS_ADDR_V4MAPPED(&net)) {
    inet_ntop(AF_INET, &net.s6_addr[12], text, sizeof text);
    return text;
  }
  // Clears bytes 8 to 15, so addresses that differ only in their last 64 bits give the same key.
  // One host can usually pick those bits freely.
  std::memset(&net.s6_addr[8], 0, 8);
  inet_ntop(AF_INET6, &net, text, sizeof text);
  return std::string(text) + "/64";
}

// A connection whose request has run past its deadline, the oldest of a
// network over its share, or the oldest of all when every place is taken,
// is shut down: the library then sees it end and closes it as its own. The
// records are oldest first by the start of their current request.
MetricsServer::Conn* MetricsServer::Opened(int fd, const sockaddr* addr) {
  std::lock_guard<std::mutex> lock(mu_);
  double now = korvid::native_ghost::GhostMonotonicSeconds();
  // Late connections go first, as the places they free may spare one that is still within its
  // deadline.
  CutLate(now);
  std::string net = ClientNetwork(addr);
  // Cuts the live record with the smallest since, within one network or, given nullptr, among all.
  // The records must be searched because RequestDone moves since forward without moving the
  // record. Among equal times the earlier record is picked, as the comparison is strict.
  auto oldest = [&](const std::string* of) {
    Conn* pick = nullptr;
    for (Conn& c : conns_) {
      bool fits = c.fd >= 0 && (of == nullptr || c.net == *of);
      if (fits && (pick == nullptr || c.since < pick->since)) {
        pick = &c;
      }
    }
    if (pick != nullptr) Cut(*pick);
  };
  // Reading the count creates a zero entry for a new network, and the cut may erase an entry
  // again, so the count is looked up afresh below instead of being kept by reference. At a share
  // of 4 with 4 open, one is cut to leave 3 and the newcomer makes it 4.
  if (per_net_[net] >= kMaxConnectionsPerNetwork) oldest(&net);
  // If the network's own cut has just freed a place, open_ is already below the cap and nobody
  // else loses a connection.
  if (open_ >= kMaxConnections) oldest(nullptr);
  ++per_net_[net];
  ++open_;
  conns_.push_back({fd, net, now});
  // The library keeps this address until Closed, so conns_ must be a container that does not move
  // its elements when others are added or erased.
  return &conns_.back();
}

size_t MetricsServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Cut connections are already left out, though the library may still hold them, so this can be
  // less than the number of records.
  return open_;
}

// Counted as gone at once; the record stays until the library closes it.
// Called with mu_ held, while the library still holds the descriptor open.
void MetricsServer::Cut(Conn& c) {
  ::shutdown(c.fd, SHUT_RDWR);
  // Marks the record as cut: later searches pass over it, and Closed does not count it down again.
  // The descriptor is only shut down, not closed, because the library owns it; a close here could
  // let the number be reused under it.
  c.fd = -1;
  Uncount(c.net);
  --open_;
}

void MetricsServer::Uncount(const std::string& net) {
  auto it = per_net_.find(net);
  // Erasing at zero keeps the map to networks that have a live connection, so it does not grow
  // with every address ever seen.
  if (it != per_net_.end() && --it->second == 0) per_net_.erase(it);
}

void MetricsServer::RequestDone(Conn* c) {
  std::lock_guard<std::mutex> lock(mu_);
  c->since = korvid::native_ghost::GhostMonotonicSeconds();
}

void MetricsServer::Closed(Conn* c) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only a connection that was not cut is counted down here; Cut has done it for the others. open_
  // and per_net_ thus drop exactly once per connection.
  if (c->fd >= 0) {
    Uncount(c->net);
    --open_;
  }
  for (auto i = conns_.begin(); i != conns_.end(); ++i) {
    // Compared by address, since two records may hold equal values. The loop must end after the
    // erase, which invalidates the iterator.
    if (&*i == c) {
      conns_.erase(i);
      break;
    }
  }
}

void MetricsServer::Stop() {
  if (watchdog_.joinable()) {
    {
      // The lock is held for the flag only. Watch needs mu_ to wake and finish, so joining with it
      // held would block for ever. Setting the flag under it means that it cannot change between
      // the watchdog's check and its wait, so the wake-up is not missed.
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    watchdog_.join();
  }
  if (daemon_ != nullptr) {
    // Called without mu_, because stopping closes the remaining connections and each of them comes
    // back through OnConnection to Closed, which locks it.
    MHD_stop_daemon(daemon_);  // closes the listening socket too
    daemon_ = nullptr;
  }
}

// Called from OnRequest on the library's thread with the path alone, the query already split off.
// The match is exact, so a trailing slash gives 404. Each branch sets status and body;
// content_type is set first and changed only for /metrics.
void MetricsServer::Answer(const std::string& url, int& status, std::string& body,
                           std::string& content_type) const {
  content_type = "text/plain; charset=utf-8";
  if (url == "/metrics") {
    status = 200;
    content_type = "text/plain; version=0.0.4; charset=utf-8";
    body = FormatMetrics(metrics_, version_, relay_key_);
    // What /healthz says, for a rule that pages on a wedged packet loop
    // while HTTP still answers.
    body += "# HELP tarnwick_healthy 1 while the packet loop has turned within the last 2 s "
            "(what /healthz answers 200 for), else 0.\n# TYPE tarnwick_healthy gauge\n"
            "tarnwick_healthy " + std::string(Healthy(metrics_, clock_()) ? "1" : "0") + "\n";
    // extra_ may be unset. What it returns is appended as it is, so it must be whole lines of the
    // same format, ending in a line break, with family names not used above.
    if (extra_) body += extra_();
  } else if (url == "/healthz") {
    bool ok = Healthy(metrics_, clock_());
    status = ok ? 200 : 503;
    body = ok ? "ok\n" : "receive loop stalled\n";
  } else if (url == "/readyz") {
    bool bound = metrics_.bound.Get() != 0, draining = metrics_.draining.Get() != 0;
    bool started = started_.load();
    // All three must hold for 200. Unlike /healthz this does not look at the loop's age, so a
    // draining relay can be healthy and not ready at once.
    status = started && bound && !draining ? 200 : 503;
    // Names the first failing condition in the order started, bound, draining: a relay that has
    // neither started nor bound says starting.
    body = !started ? "starting\n" : !bound ? "not listening\n" : draining ? "draining\n" : "ready\n";
  } else {
    status = 404;
    body = "try /metrics, /healthz or /readyz\n";
  }
}

}  // namespace korvid::tarnwick_service
