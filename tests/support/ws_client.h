// SPDX-License-Identifier: MIT
// A test's WebSocket client (Beast, over TCP or TLS), every wait bounded,
// and a raw TCP connection for writing what no proper client would.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvid_native_ghost_proto.h"

namespace korvid::native_ghost::testing {

namespace ws_net = boost::asio;
namespace ws_beast = boost::beast;

template <bool kTls = false>
class WsClient {
 public:
  using Next = std::conditional_t<kTls, ws_beast::ssl_stream<ws_beast::tcp_stream>,
                                  ws_beast::tcp_stream>;

  WsClient() : ssl_(ws_net::ssl::context::tls_client), ws_(MakeNext()) {}

  // Upgrades, offering `subprotocol` (none when empty) with `origin` (none
  // when empty); false when the relay turned it away.
  // A receive buffer of `rcvbuf` bytes (0: the kernel's own) stands for a
  // reader that falls behind.
  bool Connect(uint16_t port, const std::string& origin = "",
               const std::string& subprotocol = "tarnwick", double timeout = 3,
               int rcvbuf = 0, const char* host = "127.0.0.1") {
    ws_net::ip::tcp::endpoint at(ws_net::ip::make_address(host), port);
    bool ok = false;
    if (rcvbuf > 0) {
      auto& s = ws_beast::get_lowest_layer(ws_).socket();
      s.open(ws_net::ip::tcp::v4());
      s.set_option(ws_net::socket_base::receive_buffer_size(rcvbuf));
    }
    ws_beast::get_lowest_layer(ws_).async_connect(at, [&](ws_beast::error_code ec) {
      if (ec) return Done();
      auto upgrade = [&, this] {
        ws_.set_option(ws_beast::websocket::stream_base::decorator(
            [origin, subprotocol](ws_beast::websocket::request_type& req) {
              if (!origin.empty()) req.set(ws_beast::http::field::origin, origin);
              if (!subprotocol.empty()) {
                req.set(ws_beast::http::field::sec_websocket_protocol, subprotocol);
              }
            }));
        ws_.async_handshake(response_, "127.0.0.1", "/", [&](ws_beast::error_code e) {
          ok = !e;
          Done();
        });
      };
      if constexpr (kTls) {
        ws_.next_layer().async_handshake(ws_net::ssl::stream_base::client,
                                         [&, upgrade](ws_beast::error_code e) {
                                           if (e) return Done();
                                           upgrade();
                                         });
      } else {
        upgrade();
      }
    });
    Run(timeout);
    if (ok) {
      ws_.binary(true);
      ws_.auto_fragment(false);
    }
    return ok;
  }

  // Connects through a socket made elsewhere (in another network
  // namespace): `fd` is an IPv4 TCP socket, not yet connected.
  void Adopt(int fd) {
    ws_beast::get_lowest_layer(ws_).socket().assign(ws_net::ip::tcp::v4(), fd);
  }

  // The subprotocol the relay chose ("" for none).
  std::string protocol() const {
    return std::string(response_[ws_beast::http::field::sec_websocket_protocol]);
  }

  bool Send(const PacketBuf& p) { return Send(&p, PacketSize(p)); }
  bool Send(const void* data, size_t n, bool binary = true) {
    ws_.binary(binary);
    bool ok = false;
    ws_.async_write(ws_net::buffer(data, n), [&](ws_beast::error_code ec, size_t) {
      ok = !ec;
      Done();
    });
    Run(3);
    return ok;
  }

  // The next message within `timeout`, or nothing (closed, or none came).
  // A read that timed out leaves the stream unusable: make it the last.
  std::optional<std::vector<uint8_t>> Read(double timeout = 2) {
    ws_beast::flat_buffer buf;
    std::optional<std::vector<uint8_t>> out;
    ws_.async_read(buf, [&](ws_beast::error_code ec, size_t) {
      closed_ = ec == ws_beast::websocket::error::closed;
      if (!ec) {
        auto d = buf.data();
        auto* b = static_cast<const uint8_t*>(d.data());
        out.emplace(b, b + d.size());
      }
      Done();
    });
    Run(timeout);
    return out;
  }

  // The next message whose type is `type`, skipping others.
  std::optional<std::vector<uint8_t>> ReadType(uint8_t type, double timeout = 2) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < until) {
      double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
      auto m = Read(left);
      if (!m) return m;
      if (m->size() > 4 && (*m)[4] == type) return m;
    }
    return std::nullopt;
  }

  bool closed() const { return closed_; }
  // The close code the relay sent, once a Read saw the close.
  uint16_t close_code() const { return ws_.reason().code; }
  Next& next() { return ws_.next_layer(); }

 private:
  Next MakeNext() {
    ssl_.set_verify_mode(ws_net::ssl::verify_none);  // a test's self-signed certificate
    if constexpr (kTls) {
      return Next(io_, ssl_);
    } else {
      return Next(io_);
    }
  }

  void Done() { done_ = true; }
  void Run(double timeout) {
    done_ = false;
    io_.restart();
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (!done_ && std::chrono::steady_clock::now() < until) {
      io_.run_one_for(std::chrono::milliseconds(20));
    }
    if (!done_) {
      ws_beast::get_lowest_layer(ws_).cancel();
      io_.run_for(std::chrono::milliseconds(200));
    }
  }

  ws_net::io_context io_;
  ws_net::ssl::context ssl_;
  ws_beast::websocket::stream<Next> ws_;
  ws_beast::websocket::response_type response_;
  bool done_ = false, closed_ = false;
};

// A plain TCP connection to write raw bytes to the WebSocket port.
class RawTcp {
 public:
  // From `from` (a loopback address), or wherever the kernel picks.
  explicit RawTcp(uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in self{};
      self.sin_family = AF_INET;
      inet_pton(AF_INET, from, &self.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawTcp() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool Write(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What arrives within `timeout`, until the peer closes or `enough` bytes.
  std::string ReadFor(double timeout, size_t enough = SIZE_MAX) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (out.size() < enough) {
      int left = static_cast<int>(
          std::chrono::duration<double, std::milli>(until - std::chrono::steady_clock::now())
              .count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True once the relay has closed the connection (within `timeout`).
  bool ClosedWithin(double timeout) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (!eof_ && std::chrono::steady_clock::now() < until) ReadFor(0.05);
    return eof_;
  }

  // Sends an upgrade request and reads the answer: true when it was
  // upgraded and then closed with `code` (1013: turned away for space).
  bool UpgradedThenClosedWith(uint16_t code, double timeout = 2.0) {
    if (!Write(Upgrade())) return false;
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    size_t end = std::string::npos;
    while (std::chrono::steady_clock::now() < until && !eof_) {
      got += ReadFor(0.05);
      end = got.find("\r\n\r\n");
      if (end != std::string::npos && got.size() >= end + 4 + 4) break;
    }
    if (got.compare(0, 12, "HTTP/1.1 101") != 0 || end == std::string::npos) return false;
    std::string frame = got.substr(end + 4);
    return frame.size() >= 4 && static_cast<uint8_t>(frame[0]) == 0x88 &&
           (static_cast<uint8_t>(frame[2]) << 8 | static_cast<uint8_t>(frame[3])) == code;
  }

  // An upgrade request as a browser sends one.
  static std::string Upgrade(const std::string& extra = "") {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
  }
  // One frame as a client writes it: FIN, the opcode, masked unless told.
  static std::string Frame(uint8_t opcode, const std::string& payload, bool fin = true,
                           bool masked = true) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    uint8_t mask_bit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
      f += static_cast<char>(mask_bit | payload.size());
    } else {
      f += static_cast<char>(mask_bit | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    }
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) {
      f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    }
    return f;
  }

 private:
  int fd_ = -1;
  bool connected_ = false, eof_ = false;
};

}  // namespace korvid::native_ghost::testing
