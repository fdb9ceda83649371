// SPDX-License-Identifier: MIT
// A stream layer under a WebSocket (or its TLS) that gathers what is written
// while held and writes it with one call when released: the messages a
// connection gets from one pass of the relay's loop leave in one write, not
// one each. A write "completes" once its bytes are copied here, as a
// socket's does once the kernel has them; what the socket then refuses
// fails the next write. Reads pass straight through.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvid::native_ghost {

template <typename Next>
class WriteCoalescer {
 public:
  using executor_type = typename Next::executor_type;
  // Asio's TLS stream asks for the socket at the bottom (Next: a
  // beast::tcp_stream).
  using lowest_layer_type = std::remove_reference_t<decltype(std::declval<Next&>().socket())>;
  // Past this many bytes waiting, the connection is failed: only a peer
  // that never reads gets here, and its memory stays bounded.
  static constexpr size_t kMaxHeld = 256 << 10;

  template <typename Arg>
  explicit WriteCoalescer(Arg&& next) : next_(std::forward<Arg>(next)) {
    held_.reserve(16 << 10);
    flying_.reserve(16 << 10);
  }

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  lowest_layer_type& lowest_layer() { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const { return next_.socket(); }

  // Who to keep alive while a write is in flight, and what to call when it
  // ends (the owner then writes what has gathered since).
  void SetOwner(std::weak_ptr<void> owner, std::function<void()> flushed) {
    owner_ = std::move(owner);
    flushed_ = std::move(flushed);
  }
  void Hold() { hold_ = true; }
  void Release() {
    hold_ = false;
    Flush();
  }
  bool flying() const { return flying_now_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          size_t n = boost::asio::buffer_size(buffers);
          boost::beast::error_code ec = failed_;
          if (!ec && held_.size() + n > kMaxHeld) {
            ec = boost::asio::error::no_buffer_space;
            failed_ = ec;
          }
          if (!ec) {
            size_t at = held_.size();
            held_.resize(at + n);
            boost::asio::buffer_copy(boost::asio::buffer(held_.data() + at, n), buffers);
          } else {
            n = 0;
          }
          boost::asio::post(get_executor(),
                            boost::beast::bind_front_handler(std::move(handler), ec, n));
          if (!hold_) Flush();
        },
        token, b);
  }

 private:
  void Flush() {
    if (flying_now_ || held_.empty() || failed_) return;
    std::shared_ptr<void> keep = owner_.lock();
    if (!keep) return;  // the owner is going: nothing more leaves
    std::swap(held_, flying_);
    held_.clear();
    flying_now_ = true;
    boost::asio::async_write(
        next_, boost::asio::buffer(flying_),
        [this, keep = std::move(keep)](boost::beast::error_code ec, size_t) {
          flying_now_ = false;
          flying_.clear();
          if (ec) {
            failed_ = ec;
            return;
          }
          if (!hold_) Flush();
          if (flushed_) flushed_();
        });
  }

  Next next_;
  std::vector<uint8_t> held_, flying_;
  bool hold_ = false, flying_now_ = false;
  boost::beast::error_code failed_;
  std::weak_ptr<void> owner_;
  std::function<void()> flushed_;
};

// Closing a WebSocket tears down what is under it.
template <typename Next>
void teardown(boost::beast::role_type role, WriteCoalescer<Next>& s,
              boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown(boost::beast::role_type role, WriteCoalescer<Next>& s, Handler&& h) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

}  // namespace korvid::native_ghost
