// SPDX-License-Identifier: MIT
// The WebSocket server: one Asio thread accepts connections, holds each
// network to its share, and wakes the sessions the relay has written to.
#include "korvid_native_ghost_websocket.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <pthread.h>

#include <cctype>

#include "korvid_native_ghost_websocket_session.h"

namespace korvid::native_ghost {

namespace {

constexpr int kSendBuffer = 32 << 10;

// The network a connection counts in: an IPv4 address, or an IPv6 /64.
std::string NetworkOf(const tcp::endpoint& e) {
  net::ip::address a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes).to_string() + "/64";
}

std::string Lower(beast::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return out;
}

}  // namespace

bool WebSocketServer::Impl::LoadTls(std::shared_ptr<net::ssl::context>& out,
                                    std::string& error) {
  try {
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                     net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
    ctx->use_certificate_chain_file(options.cert);
    ctx->use_private_key_file(options.key, net::ssl::context::pem);
    out = std::move(ctx);
    return true;
  } catch (const std::exception& e) {
    error = "cannot use " + options.cert + " and " + options.key + " (" + e.what() + ")";
    return false;
  }
}

// A page's Origin, when the operator named the pages allowed. A request
// without one is not from a page (browsers always send it), and a program
// could send any Origin it liked: the check keeps other sites' pages from
// using a relay through their visitors' browsers, nothing more.
bool WebSocketServer::Impl::OriginAllowed(beast::string_view origin) const {
  if (options.origins.empty() || origin.empty()) return true;
  std::string o = Lower(origin);
  for (const std::string& allowed : options.origins) {
    if (Lower(allowed) == o) return true;
  }
  return false;
}

void WebSocketServer::Impl::Accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: a pause, not a spin, until some close.
      accept_pause.expires_after(std::chrono::milliseconds(100));
      accept_pause.async_wait([this](beast::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    {
      beast::error_code pe;
      tcp::endpoint peer = socket.remote_endpoint(pe);
      std::string network = pe ? std::string() : NetworkOf(peer);
      double now = GhostMonotonicSeconds();
      // Why it may not stay, if it may not: every place taken (or every
      // place for connections not yet members, and none could give way),
      // or its network's share of either.
      Counter* turned = nullptr;
      if (pe) {
        metrics.ws_rejected_request.Add();
      } else if (!connects[network].Take({options.connects_per_sec, options.connect_burst},
                                         now)) {
        metrics.ws_rejected_rate.Add();  // closed at once: a network that keeps reopening
      } else if (open >= hub.capacity()) {
        turned = &metrics.ws_rejected_full;
      } else if (per_network[network] >= options.per_network ||
                 waiting_per_network[network] >= options.pending_per_network) {
        turned = &metrics.ws_rejected_network;
      } else if (waiting >= MostWaiting() && !MakeRoomToWait()) {
        turned = &metrics.ws_rejected_full;
      } else {
        ++per_network[network];
        ++open;
        Wait(network, true);
        Started(std::move(socket), peer, network, false);
      }
      if (turned != nullptr) {
        turned->Add();
        // Told so with 1013 in a WebSocket close, within a bound: past it
        // (a flood from many networks) the connection is only closed.
        if (turning_away < kMostTurnedAway) {
          ++turning_away;
          Started(std::move(socket), peer, network, true);
        }
      }
      metrics.ws_connections.Set(open + turning_away);
    }
    Accept();
  });
}

void WebSocketServer::Impl::Started(tcp::socket&& socket, const tcp::endpoint& peer,
                                    const std::string& network, bool turn_away) {
  beast::error_code pe;
  socket.set_option(tcp::no_delay(true), pe);
  // A small send buffer: poses a slow reader cannot take are better
  // dropped (oldest first, in the hub) than delivered seconds late.
  socket.set_option(net::socket_base::send_buffer_size(kSendBuffer), pe);
  std::shared_ptr<SessionBase> s;
  if (tls) {
    std::shared_ptr<net::ssl::context> ctx;
    {
      std::lock_guard<std::mutex> lock(tls_mu);
      ctx = tls_context;
    }
    s = StartTlsSession(*this, std::move(socket), peer, network, std::move(ctx), !turn_away);
  } else {
    s = StartPlainSession(*this, std::move(socket), peer, network, !turn_away);
  }
  if (turn_away) s->TurnAway();
  all.erase(std::remove_if(all.begin(), all.end(), [](auto& w) { return w.expired(); }),
            all.end());
  all.push_back(s);
}

// Every place for connections that are not members is taken: the oldest of
// them gives way (it has had the longest to join), so a newcomer always
// gets its chance and nobody can hold the door by holding connections.
bool WebSocketServer::Impl::MakeRoomToWait() {
  for (auto& w : all) {
    auto s = w.lock();
    if (s && s->Waiting()) {
      s->GiveWay();
      return waiting < MostWaiting();
    }
  }
  return false;
}

void WebSocketServer::Impl::WatchHub() {
  wake.async_wait(net::posix::stream_descriptor::wait_read, [this](beast::error_code ec) {
    if (ec) return;
    hub.Woken();
    for (;;) {
      size_t n = hub.Pending(pending_ids.data(), pending_ids.size());
      for (size_t i = 0; i < n; ++i) {
        auto it = members.find(pending_ids[i]);
        if (it == members.end()) continue;
        if (auto s = it->second.lock()) s->Wake();
      }
      if (n < pending_ids.size()) break;
    }
    WatchHub();
  });
}

void WebSocketServer::Impl::Sweep() {
  sweep.expires_after(std::chrono::seconds(1));
  sweep.async_wait([this](beast::error_code ec) {
    if (ec) return;
    double now = GhostMonotonicSeconds();
    for (auto& w : all) {
      if (auto s = w.lock()) s->Check(now);
    }
    // Networks whose budget of connections has refilled are forgotten.
    for (auto it = connects.begin(); it != connects.end();) {
      bool full = it->second.Available({options.connects_per_sec, options.connect_burst}, now) >=
                  options.connect_burst;
      it = full ? connects.erase(it) : std::next(it);
    }
    Sweep();
  });
}

WebSocketServer::WebSocketServer(ConnectionHub& hub, RelayMetrics& metrics)
    : impl_(std::make_unique<Impl>(hub, metrics)) {}

WebSocketServer::~WebSocketServer() { Stop(); }

bool WebSocketServer::Start(const Options& o, std::string& error) {
  Impl& m = *impl_;
  m.options = o;
  m.tls = !o.cert.empty() || !o.key.empty();
  if (m.tls) {
    if (o.cert.empty() || o.key.empty()) {
      error = "wss:// needs both a certificate and a key";
      return false;
    }
    if (!m.LoadTls(m.tls_context, error)) return false;
  }
  // No address: IPv6's any, which takes IPv4 too, or IPv4's where a host
  // has no IPv6.
  std::vector<std::string> tries = {o.address};
  if (o.address.empty()) tries = {"::", "0.0.0.0"};
  for (const std::string& a : tries) {
    try {
      auto address = net::ip::make_address(a);
      tcp::endpoint at(address, o.port);
      auto acceptor = std::make_unique<tcp::acceptor>(m.io);
      acceptor->open(at.protocol());
      acceptor->set_option(net::socket_base::reuse_address(true));
      if (address.is_v6()) acceptor->set_option(net::ip::v6_only(false));
      acceptor->bind(at);
      acceptor->listen(net::socket_base::max_listen_connections);
      m.port = acceptor->local_endpoint().port();
      m.acceptor = std::move(acceptor);
      break;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!m.acceptor) return false;
  error.clear();
  int fd = ::dup(m.hub.serving_fd());
  if (fd < 0) {
    error = "cannot watch the relay's queue";
    return false;
  }
  m.wake.assign(fd);
  m.pending_ids.resize(256);
  m.Accept();
  m.WatchHub();
  m.Sweep();
  m.thread = std::thread([&m] {
    pthread_setname_np(pthread_self(), "tarnwick-ws");
    for (;;) {
      try {
        m.io.run();
        return;
      } catch (const std::exception&) {
        // A session's failure is its own; the server carries on.
      }
    }
  });
  return true;
}

void WebSocketServer::Stop() {
  Impl& m = *impl_;
  if (!m.thread.joinable()) return;
  net::post(m.io, [&m] {
    beast::error_code ec;
    m.acceptor->close(ec);
    m.accept_pause.cancel();
    m.sweep.cancel();
    m.wake.cancel(ec);
    for (auto& w : m.all) {
      if (auto s = w.lock()) s->End();
    }
  });
  // Sessions wind down as their operations fail; then nothing is left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline && !m.io.stopped()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m.io.stop();
  m.thread.join();
}

uint16_t WebSocketServer::port() const { return impl_->port; }
bool WebSocketServer::tls() const { return impl_->tls; }

bool WebSocketServer::ReloadTls(std::string& error) {
  Impl& m = *impl_;
  if (!m.tls) return true;
  std::shared_ptr<net::ssl::context> fresh;
  if (!m.LoadTls(fresh, error)) return false;
  std::lock_guard<std::mutex> lock(m.tls_mu);
  m.tls_context = std::move(fresh);
  return true;
}

}  // namespace korvid::native_ghost
