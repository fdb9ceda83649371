// SPDX-License-Identifier: MIT
// wss:// connections: the TLS handshake first (OpenSSL, through Asio), then
// the WebSocket over it. The context is the one current when the connection
// came, kept while it lasts, so a reload never pulls it from under one.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "korvid_native_ghost_websocket_session.h"

namespace korvid::native_ghost {

std::shared_ptr<SessionBase> StartTlsSession(WebSocketServer::Impl& server, tcp::socket&& s,
                                             const tcp::endpoint& peer,
                                             const std::string& network,
                                             std::shared_ptr<net::ssl::context> ctx,
                                             bool waiting) {
  using Next = beast::ssl_stream<WriteCoalescer<beast::tcp_stream>>;
  net::ssl::context& context = *ctx;
  auto session = std::make_shared<Session<Next>>(
      server, Next(beast::tcp_stream(std::move(s)), context), peer, network, std::move(ctx));
  if (waiting) session->StartWaiting();
  session->Run([](Session<Next>& me) {
    me.ws().next_layer().async_handshake(
        net::ssl::stream_base::server,
        [self = me.shared_from_this()](beast::error_code ec) { self->Handshaken(ec); });
  });
  return session;
}

}  // namespace korvid::native_ghost
