// SPDX-License-Identifier: MIT
// ws:// connections: a WebSocket straight over TCP.
#include "korvid_native_ghost_websocket_session.h"

namespace korvid::native_ghost {

std::shared_ptr<SessionBase> StartPlainSession(WebSocketServer::Impl& server, tcp::socket&& s,
                                               const tcp::endpoint& peer,
                                               const std::string& network, bool waiting) {
  using Next = WriteCoalescer<beast::tcp_stream>;
  auto session = std::make_shared<Session<Next>>(server, beast::tcp_stream(std::move(s)), peer,
                                                 network, nullptr);
  // Only sets the flag: the server has already counted this connection, and the session's Stop()
  // takes that count back once.
  if (waiting) session->StartWaiting();
  // Runs only once a shared_ptr owns the session, as Run() takes weak_from_this(). The empty error
  // code leads straight to the request read, whose handler then keeps the session alive.
  session->Run([](Session<Next>& me) { me.Handshaken({}); });
  return session;
}

}  // namespace korvid::native_ghost
