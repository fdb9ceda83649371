#include "tarnwick_metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korvid_native_ghost_log_writer.h"

namespace korvid::tarnwick_service {
namespace {

struct Line {
  const char* name;
  const char* labels;  // "" or {key="value"}
  const char* type;
  const char* help;
  const korvid::native_ghost::Counter RelayMetrics::*field;
};

// One table for every series, so names, help and fields cannot drift apart.
const Line kLines[] = {
    {"tarnwick_clients", "", "gauge", "Clients in the table.", &RelayMetrics::clients},
    {"tarnwick_rooms", "", "gauge", "Rooms with at least one client.", &RelayMetrics::rooms},
    {"tarnwick_unverified_clients", "", "gauge",
     "Clients that have not yet echoed their session id from their address.",
     &RelayMetrics::unverified},
    {"tarnwick_datagrams_received_total", "", "counter", "Datagrams received.",
     &RelayMetrics::received},
    {"tarnwick_datagrams_accepted_total", "", "counter",
     "Datagrams that passed the acceptance rule.", &RelayMetrics::accepted},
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
    {"tarnwick_datagrams_dropped_total", "{reason=\"unverified_sender\"}", nullptr, nullptr,
     &RelayMetrics::dropped_unverified},
    {"tarnwick_datagrams_sent_total", "{kind=\"hello\"}", "counter",
     "Datagrams handed to the socket, by kind.", &RelayMetrics::sent_hello},
    {"tarnwick_datagrams_sent_total", "{kind=\"rooms\"}", nullptr, nullptr,
     &RelayMetrics::sent_rooms},
    {"tarnwick_datagrams_sent_total", "{kind=\"pose\"}", nullptr, nullptr,
     &RelayMetrics::sent_pose},
    {"tarnwick_bytes_sent_total", "{kind=\"hello\"}", "counter",
     "Bytes handed to the socket, by kind.", &RelayMetrics::bytes_hello},
    {"tarnwick_bytes_sent_total", "{kind=\"rooms\"}", nullptr, nullptr,
     &RelayMetrics::bytes_rooms},
    {"tarnwick_bytes_sent_total", "{kind=\"pose\"}", nullptr, nullptr,
     &RelayMetrics::bytes_pose},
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
    {"tarnwick_unverified_displaced_total", "", "counter",
     "Unverified clients whose slot went to a newcomer (--verify-senders).",
     &RelayMetrics::displaced},
    {"tarnwick_unverified_swept_total", "", "counter",
     "Unverified clients forgotten for not proving their address in time.",
     &RelayMetrics::unverified_swept},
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

constexpr unsigned kMaxConnections = 256;
constexpr unsigned kMaxConnectionsPerAddress = 8;
constexpr unsigned kIdleTimeoutSec = 3;

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                     const char* method, const char*, const char*,
                     size_t* upload_size, void** request) {
  // Answered on the second call, once the whole request is in: a response
  // queued on the first makes the library close the connection.
  static int seen;
  if (*request == nullptr) {
    *request = &seen;
    return MHD_YES;
  }
  auto* server = static_cast<const MetricsServer*>(cls);
  int status = MHD_HTTP_OK;
  std::string body, type;
  if (*upload_size != 0) {  // a body is read and ignored
    *upload_size = 0;
    return MHD_YES;
  }
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    status = MHD_HTTP_METHOD_NOT_ALLOWED;
    body = "only GET\n";
    type = "text/plain";
  } else {
    server->Answer(url, status, body, type);
  }
  MHD_Response* r = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, "Content-Type", type.c_str());
  MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(status), r);
  MHD_destroy_response(r);
  return ok;
}

}  // namespace

std::string FormatMetrics(const RelayMetrics& m) {
  std::string out;
  for (const Line& l : kLines) {
    if (l.type != nullptr) {
      out += std::string("# HELP ") + l.name + " " + l.help + "\n";
      out += std::string("# TYPE ") + l.name + " " + l.type + "\n";
    }
    out += std::string(l.name) + l.labels + " " + std::to_string((m.*l.field).Get()) + "\n";
  }
  out += "# HELP tarnwick_log_lines_dropped_total Log lines dropped because the log "
         "output was not keeping up.\n"
         "# TYPE tarnwick_log_lines_dropped_total counter\n"
         "tarnwick_log_lines_dropped_total " +
         std::to_string(korvid::native_ghost::LogWriter::Get().dropped()) + "\n";
  return out;
}

bool Healthy(const RelayMetrics& m, double now) {
  uint64_t ns = m.loop_ns.Get();
  return ns != 0 && now - static_cast<double>(ns) / 1e9 < kHealthyLoopAgeSec;
}

MetricsServer::MetricsServer(const RelayMetrics& metrics, Clock clock)
    : metrics_(metrics), clock_(std::move(clock)) {}

MetricsServer::~MetricsServer() { Stop(); }

bool MetricsServer::Start(const std::string& ip, uint16_t port, std::string& error) {
  // Bound here rather than by the library, so a failure can say why.
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0) {
    error = std::strerror(errno);
    Stop();
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Slow clients cannot starve scrapers: an idle connection is closed after
  // a few seconds, one address holds only a few, and epoll keeps many cheap.
  // Connections stay open between requests for scrapers that reuse them.
  daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr,
                             nullptr, &OnRequest, this, MHD_OPTION_LISTEN_SOCKET,
                             listen_fd_, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                             MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerAddress,
                             MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSec, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = "the HTTP server did not start";
    Stop();
    return false;
  }
  listen_fd_ = -1;  // the daemon owns it now and closes it when it stops
  return true;
}

void MetricsServer::Stop() {
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

void MetricsServer::Answer(const std::string& url, int& status, std::string& body,
                           std::string& content_type) const {
  content_type = "text/plain; charset=utf-8";
  if (url == "/metrics") {
    status = 200;
    content_type = "text/plain; version=0.0.4; charset=utf-8";
    body = FormatMetrics(metrics_);
  } else if (url == "/healthz") {
    bool ok = Healthy(metrics_, clock_());
    status = ok ? 200 : 503;
    body = ok ? "ok\n" : "receive loop stalled\n";
  } else {
    status = 404;
    body = "try /metrics or /healthz\n";
  }
}

}  // namespace korvid::tarnwick_service
