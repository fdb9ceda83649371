// SPDX-License-Identifier: MIT
// Inside the WebSocket server: its shared state, and one connection's life
// (korvid_native_ghost_websocket_plain.cpp and _tls.cpp build it over each
// stream, in files of their own because Beast's templates take long to
// compile). A session reads the upgrade request itself, so it can check the
// Origin and answer what is not an upgrade, then hands it to Beast's accept;
// from then on it reads messages into a buffer of the largest datagram's
// size, and writes what the hub holds for it in batches, one write each.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "korvid_native_ghost_budget.h"
#include "korvid_native_ghost_clock.h"
#include "korvid_native_ghost_websocket.h"
#include "korvid_native_ghost_write_coalescer.h"

namespace korvid::native_ghost {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void Wake() = 0;  // the hub holds something to write
  virtual void End() = 0;   // the server stops
  // Turned away for space: upgraded only to be closed with 1013 ("try
  // again later"), as a browser can read, not reset.
  virtual void TurnAway() = 0;
  // Not (or no longer) a member; and made to give way to a newcomer.
  virtual bool Waiting() const = 0;
  virtual void GiveWay() = 0;
  // Once a second: a connection heard from by no message, ping or pong
  // for too long is ended (a peer that keeps its end open after a close).
  virtual void Check(double now) = 0;
};

struct WebSocketServer::Impl {
  Impl(ConnectionHub& h, RelayMetrics& m) : hub(h), metrics(m), wake(io) {}

  ConnectionHub& hub;
  Options options;
  RelayMetrics& metrics;
  uint16_t port = 0;
  bool tls = false;
  std::mutex tls_mu;  // the context new connections take
  std::shared_ptr<net::ssl::context> tls_context;
  // Serving thread only.
  std::unordered_map<uint64_t, std::weak_ptr<SessionBase>> members;
  std::map<std::string, uint32_t> per_network;
  std::vector<std::weak_ptr<SessionBase>> all;  // in accept order: for the stop, and giving way
  uint32_t open = 0;
  // Connections not (or no longer) members, per network and in all; those
  // being turned away; and each network's budget of new connections.
  std::map<std::string, uint32_t> waiting_per_network;
  uint32_t waiting = 0, turning_away = 0;
  std::unordered_map<std::string, TokenBucket> connects;
  static constexpr uint32_t kMostTurnedAway = 32;
  std::vector<uint64_t> pending_ids;
  // Last, so they go first: sessions still held by handlers end with the
  // loop, while the records above are there for them.
  net::io_context io{1};
  std::unique_ptr<tcp::acceptor> acceptor;
  net::steady_timer accept_pause{io};
  net::steady_timer sweep{io};
  net::posix::stream_descriptor wake;
  std::thread thread;

  bool LoadTls(std::shared_ptr<net::ssl::context>& out, std::string& error);
  void Accept();
  void WatchHub();
  void Sweep();
  void Ended(const std::string& network, bool turned_away) {
    if (turned_away) {
      --turning_away;
    } else {
      if (--per_network[network] == 0) per_network.erase(network);
      --open;
    }
    metrics.ws_connections.Set(open + turning_away);
  }
  void Wait(const std::string& network, bool on) {
    if (on) {
      ++waiting_per_network[network];
      ++waiting;
    } else {
      if (--waiting_per_network[network] == 0) waiting_per_network.erase(network);
      --waiting;
    }
  }
  uint32_t MostWaiting() const {
    if (options.pending_total != 0) return options.pending_total;
    return std::max<uint32_t>(32, hub.capacity() / 2);
  }
  bool MakeRoomToWait();
  void Started(tcp::socket&& socket, const tcp::endpoint& peer, const std::string& network,
               bool turn_away);
  bool OriginAllowed(beast::string_view origin) const;
};

// Each made in a file of its own (see above); they start the session.
// `waiting`: counted as a connection waiting to join.
std::shared_ptr<SessionBase> StartPlainSession(WebSocketServer::Impl& server, tcp::socket&& s,
                                               const tcp::endpoint& peer,
                                               const std::string& network, bool waiting);
std::shared_ptr<SessionBase> StartTlsSession(WebSocketServer::Impl& server, tcp::socket&& s,
                                             const tcp::endpoint& peer,
                                             const std::string& network,
                                             std::shared_ptr<net::ssl::context> ctx,
                                             bool waiting);

inline GhostAddr AddrOfEndpoint(const tcp::endpoint& e) {
  GhostAddr a;
  std::memcpy(&a.ss, e.data(), e.size());
  a.len = static_cast<socklen_t>(e.size());
  return a;
}

inline std::chrono::steady_clock::duration Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

// Next: WriteCoalescer<tcp_stream>, or a TLS stream over one.
template <typename Next>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Next>> {
 public:
  static constexpr const char* kSubprotocol = "tarnwick";
  static constexpr size_t kHeaderLimit = 8192;
  // A batch's bytes before it is written: a pass's worth for a room of
  // a few, and no more than a slow reader should be handed at once.
  static constexpr size_t kBatchBytes = 16 << 10;

  template <typename Arg>
  Session(WebSocketServer::Impl& server, Arg&& next, tcp::endpoint peer, std::string network,
          std::shared_ptr<net::ssl::context> keep)
      : server_(server),
        keep_(std::move(keep)),
        ws_(std::forward<Arg>(next)),
        peer_(std::move(peer)),
        network_(std::move(network)) {}
  ~Session() override {
    Stop();
    Release();
  }

  void TurnAway() override { turned_away_ = true; }
  bool Waiting() const override { return waiting_ && !turned_away_ && !finished_; }
  // At once: the newcomer needs the place now, not after a close handshake
  // with a peer that may never answer.
  void GiveWay() override {
    if (!Waiting()) return;
    server_.metrics.ws_closed_unjoined.Add();
    Stop();
    Release();
    End();
  }

  template <typename Handshake>
  void Run(Handshake&& handshake) {
    Coalescer().SetOwner(this->weak_from_this(), [this] { Write(); });
    born_ = waiting_since_ = GhostMonotonicSeconds();
    beast::get_lowest_layer(ws_).expires_after(Seconds(server_.options.upgrade_deadline_sec));
    handshake(*this);
  }
  // Counted as waiting to join from its accept (the server counts it).
  void StartWaiting() { waiting_ = true; }

  // After the TLS handshake, or at once without one.
  void Handshaken(beast::error_code ec) {
    if (ec) {
      server_.metrics.ws_rejected_tls.Add();
      return Finish();
    }
    ReadRequest();
  }

  websocket::stream<Next>& ws() { return ws_; }

  void Wake() override { Write(); }

  void End() override {
    ended_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Beast's own timers cover the upgrade, an open connection's silence and
  // a close handshake; not the wait for the peer's end after a protocol
  // error, which this bounds.
  void Check(double now) override {
    if (!accepted_ || finished_) return;
    double quiet = server_.options.idle_sec + server_.options.upgrade_deadline_sec;
    if (now - last_heard_ > quiet) return End();
    if (Waiting() && now - waiting_since_ > server_.options.join_deadline_sec) {
      server_.metrics.ws_closed_unjoined.Add();
      Stop();
      Close(websocket::close_code::policy_error);
    }
  }

 private:
  // No longer counted as waiting to join.
  void Stop() {
    if (!waiting_) return;
    waiting_ = false;
    server_.Wait(network_, false);
  }
  // Its place is free (once).
  void Release() {
    if (released_) return;
    released_ = true;
    server_.Ended(network_, turned_away_);
  }

  auto& Coalescer() {
    if constexpr (std::is_same_v<Next, WriteCoalescer<beast::tcp_stream>>) {
      return ws_.next_layer();
    } else {
      return ws_.next_layer().next_layer();
    }
  }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(0);
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       self->OnRequest(ec);
                     });
  }

  void OnRequest(beast::error_code ec) {
    if (ec) {
      server_.metrics.ws_rejected_request.Add();
      return Finish();
    }
    auto& req = parser_->get();
    if (!websocket::is_upgrade(req)) {
      server_.metrics.ws_rejected_request.Add();
      return Refuse(http::status::upgrade_required,
                    "a tarnwick relay's WebSocket port: connect with a WebSocket\n");
    }
    if (!server_.OriginAllowed(req[http::field::origin])) {
      server_.metrics.ws_rejected_origin.Add();
      return Refuse(http::status::forbidden, "this page's origin may not use this relay\n");
    }
    // The upgrade's deadline runs from the accept: a peer that dribbles its
    // request in gets no fresh time for the reply.
    double left = server_.options.upgrade_deadline_sec - (GhostMonotonicSeconds() - born_);
    if (left <= 0) {
      server_.metrics.ws_rejected_request.Add();
      return Finish();
    }
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = Seconds(left);
    t.idle_timeout = Seconds(server_.options.idle_sec);
    t.keep_alive_pings = true;  // a proxy keeps an idle connection that pings
    ws_.set_option(t);
    ws_.read_message_max(ConnectionHub::kMaxMessage);
    ws_.auto_fragment(false);
    ws_.binary(true);
    bool wants_subprotocol = false;
    auto offered = req.equal_range(http::field::sec_websocket_protocol);
    for (auto f = offered.first; f != offered.second; ++f) {
      if (ListsToken(f->value(), kSubprotocol)) wants_subprotocol = true;
    }
    ws_.set_option(websocket::stream_base::decorator(
        [wants_subprotocol](websocket::response_type& res) {
          res.set(http::field::server, "tarnwick");
          if (wants_subprotocol) res.set(http::field::sec_websocket_protocol, kSubprotocol);
        }));
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { OnControl(); });
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      self->OnAccept(ec);
    });
  }

  // "a, tarnwick ,b" lists tarnwick.
  static bool ListsToken(beast::string_view list, beast::string_view token) {
    while (!list.empty()) {
      size_t comma = list.find(',');
      beast::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == token) return true;
      if (comma == beast::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return false;
  }

  void Refuse(http::status status, const char* text) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::server, "tarnwick");
    res->set(http::field::content_type, "text/plain");
    res->set(http::field::connection, "close");
    res->body() = text;
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res,
                      [self = this->shared_from_this(), res](beast::error_code, size_t) {
                        self->Finish();
                      });
  }

  void OnAccept(beast::error_code ec) {
    if (ec) {
      server_.metrics.ws_rejected_request.Add();
      return Finish();
    }
    if (turned_away_) return Close(websocket::close_code::try_again_later);
    if (!server_.hub.Open(Transport::kWebSocket, AddrOfEndpoint(peer_), record_)) {
      server_.metrics.ws_rejected_full.Add();
      return Close(websocket::close_code::try_again_later);
    }
    accepted_ = true;
    server_.metrics.ws_accepted.Add();
    server_.members[GhostAddrConnection(record_)] = this->shared_from_this();
    control_since_ = last_heard_ = waiting_since_ = GhostMonotonicSeconds();
    Read();
  }

  void Read() {
    in_.clear();
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      self->OnRead(ec, n);
    });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (ec) {
      Count(ec);
      return Finish();
    }
    if (!ws_.got_binary()) {
      server_.metrics.ws_closed_text.Add();
      return Close(websocket::close_code::unknown_data);
    }
    server_.metrics.ws_received.Add();
    last_heard_ = GhostMonotonicSeconds();
    // A member that leaves but keeps its connection waits to join again,
    // within the deadline and the network's share of such connections.
    if (!waiting_ && n > 4 && static_cast<const uint8_t*>(in_.data().data())[4] == kTypeLeave) {
      if (server_.waiting_per_network[network_] >= server_.options.pending_per_network) {
        server_.metrics.ws_closed_unjoined.Add();
        return Close(websocket::close_code::try_again_later);
      }
      waiting_ = true;
      waiting_since_ = last_heard_;
      server_.Wait(network_, true);
    }
    if (!bucket_.Take(Limit(), last_heard_)) {
      server_.metrics.ws_dropped_rate.Add();
    } else if (!server_.hub.Deliver(record_, in_.data().data(), n)) {
      server_.metrics.ws_dropped_inbound.Add();
    }
    Read();
  }

  // Pings and pongs cost the relay a reply each: a flood of them ends the
  // connection.
  void OnControl() {
    double now = GhostMonotonicSeconds();
    last_heard_ = now;
    if (now - control_since_ >= 1.0) {
      control_since_ = now;
      control_count_ = 0;
    }
    if (++control_count_ > server_.options.control_frames_per_sec && !flooded_) {
      flooded_ = true;  // frames already read still come through here
      server_.metrics.ws_closed_control_flood.Add();
      End();
    }
  }

  // What the hub holds, as messages into the coalescer, then one write;
  // the next batch waits for that write, so a slow reader's backlog stays
  // in the hub's bounded ring (where its oldest poses are dropped).
  void Write() {
    if (!accepted_ || finished_ || writing_ || Coalescer().flying()) return;
    writing_ = true;
    batch_ = 0;
    Coalescer().Hold();
    WriteNext();
  }

  void WriteNext() {
    size_t n = 0;
    SendKind kind;
    if (batch_ >= kBatchBytes || !server_.hub.Take(record_, out_, n, kind)) {
      writing_ = false;
      Coalescer().Release();
      return;
    }
    batch_ += n;
    Count(kind, n);
    // A Hello with an id admitted the connection: a member now.
    uint32_t id = 0;
    if (waiting_ && kind == SendKind::kHello && n >= sizeof(PacketHeader) + sizeof id &&
        out_[4] == kTypeHello) {
      std::memcpy(&id, out_ + sizeof(PacketHeader), sizeof id);
      if (id != 0) Stop();
    }
    ws_.async_write(net::buffer(out_, n),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) {
                        self->writing_ = false;
                        return self->Finish();
                      }
                      self->WriteNext();
                    });
  }

  // Why a read ended. Beast fails a connection that breaks the protocol
  // (an unmasked frame, bad framing) itself, and may report that as the
  // closed socket's error: whatever is not a peer's ordinary end, a time-out,
  // or this side's doing is counted as a protocol error.
  void Count(beast::error_code ec) {
    RelayMetrics& m = server_.metrics;
    if (ec == websocket::error::message_too_big) {
      m.ws_closed_oversized.Add();
    } else if (ec == beast::error::timeout) {
      m.ws_closed_idle.Add();
    } else if (!ended_ && ec != websocket::error::closed && ec != net::error::eof &&
               ec != net::error::connection_reset && ec != net::error::operation_aborted) {
      m.ws_closed_protocol.Add();
    }
  }

  void Count(SendKind kind, size_t n) {
    RelayMetrics& m = server_.metrics;
    switch (kind) {
      case SendKind::kHello: m.ws_sent_hello.Add(); m.ws_bytes_hello.Add(n); break;
      case SendKind::kRooms: m.ws_sent_rooms.Add(); m.ws_bytes_rooms.Add(n); break;
      case SendKind::kPose: m.ws_sent_pose.Add(); m.ws_bytes_pose.Add(n); break;
      case SendKind::kChallenge: m.ws_sent_challenge.Add(); m.ws_bytes_challenge.Add(n); break;
    }
  }

  void Close(websocket::close_code code) {
    ws_.async_close(code, [self = this->shared_from_this()](beast::error_code) {
      self->Finish();
    });
  }

  // The member's end reaches the relay once, whichever way it ends.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (accepted_) {
      server_.members.erase(GhostAddrConnection(record_));
      server_.hub.Close(record_);
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  BucketLimit Limit() const {
    return {server_.options.messages_per_sec, server_.options.message_burst};
  }

  WebSocketServer::Impl& server_;
  std::shared_ptr<net::ssl::context> keep_;  // outlives the TLS stream
  websocket::stream<Next> ws_;
  tcp::endpoint peer_;
  std::string network_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  beast::flat_static_buffer<ConnectionHub::kMaxMessage> in_;
  uint8_t out_[ConnectionHub::kMaxMessage];
  GhostAddr record_;
  TokenBucket bucket_;
  double control_since_ = 0, last_heard_ = 0, born_ = 0, waiting_since_ = 0;
  uint32_t control_count_ = 0;
  size_t batch_ = 0;
  bool accepted_ = false, writing_ = false, finished_ = false, flooded_ = false, ended_ = false;
  bool waiting_ = false, turned_away_ = false, released_ = false;
};

}  // namespace korvid::native_ghost
