// SPDX-License-Identifier: MIT
#include "loadgen_websocket.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "loadgen_fleet.h"

namespace korvid::ghost_tools {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// What one connection has to send, filled by the generator's thread.
struct Outbox {
  // Guards queued, which Flush fills on the generator's thread and Pump empties on the io thread.
  std::mutex mu;
  std::vector<std::vector<uint8_t>> queued;
};

}  // namespace

// Sending runs from Queue's staged copy through Flush into an outbox, then through a posted Pump
// onto the socket. Receiving runs from Read into the shared queue that Swap takes. Handlers keep
// only a connection's index, so the per-connection vectors must not change size once the thread
// runs.
struct WsFleet::Impl {
  // Declared first so that it is destroyed last, after the streams that refer to it.
  net::io_context io{1};
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> conns;
  std::vector<std::unique_ptr<Outbox>> outboxes;
  std::vector<std::deque<std::vector<uint8_t>>> writing;  // io thread only
  // Beast allows one async_write per stream at a time. vector<bool> packs neighbouring flags
  // together, so even different connections' flags must stay on one thread.
  std::vector<bool> busy;                                  // a write in flight
  std::vector<beast::flat_buffer> in;
  int first = 0;
  std::atomic<int> closed{0};
  std::thread thread;
  int wake = -1;
  std::mutex in_mu;  // the received queue
  std::vector<Received> received;
  std::vector<uint8_t> received_bytes;
  // Staged by Queue on the generator's thread, moved into outboxes at Flush.
  std::vector<std::vector<std::vector<uint8_t>>> staged;
  std::vector<int> staged_clients;

  void Read(size_t i) {
    conns[i]->async_read(in[i], [this, i](beast::error_code ec, size_t n) {
      if (ec) {
        // The read is not started again after an error, so a connection is counted at most once; a
        // failed write is not counted.
        closed.fetch_add(1);
        return;
      }
      int64_t now = ClockNs(CLOCK_MONOTONIC);
      bool was_empty;
      {
        std::lock_guard<std::mutex> lock(in_mu);
        was_empty = received.empty();
        auto* b = static_cast<const uint8_t*>(in[i].data().data());
        // The offset is taken before the bytes are appended: messages of 20 and 30 bytes in an
        // empty queue get offsets 0 and 20.
        received.push_back({first + static_cast<int>(i), static_cast<uint32_t>(n),
                            received_bytes.size(), now});
        received_bytes.insert(received_bytes.end(), b, b + n);
      }
      // One wake-up per batch: Swap clears the eventfd before it takes the
      // queue, so a message pushed after the take signals again.
      if (was_empty) {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
      }
      // Must follow the copy above, which reads from this buffer; without it the next message
      // would land behind this one.
      in[i].consume(n);
      Read(i);
    });
  }

  void Pump(size_t i) {
    // Nothing is lost by returning: the completion handler calls Pump again and finds whatever was
    // queued meanwhile.
    if (busy[i]) return;
    if (writing[i].empty()) {
      std::lock_guard<std::mutex> lock(outboxes[i]->mu);
      for (auto& m : outboxes[i]->queued) writing[i].push_back(std::move(m));
      outboxes[i]->queued.clear();
    }
    if (writing[i].empty()) return;
    busy[i] = true;
    // net::buffer only points at the message, so it stays at the front of the deque until the
    // handler pops it.
    conns[i]->async_write(net::buffer(writing[i].front()), [this, i](beast::error_code ec, size_t) {
      busy[i] = false;
      writing[i].pop_front();
      if (ec) {
        writing[i].clear();
        return;
      }
      Pump(i);
    });
  }
};

WsFleet::WsFleet() : impl_(std::make_unique<Impl>()) {}

WsFleet::~WsFleet() {
  Impl& m = *impl_;
  if (m.thread.joinable()) {
    net::post(m.io, [&m] {
      for (auto& c : m.conns) {
        beast::error_code ec;
        c->next_layer().close(ec);
      }
    });
    m.io.stop();
    m.thread.join();
  }
  // Closed after the join, because read handlers write to it on that thread.
  if (m.wake >= 0) ::close(m.wake);
}

bool WsFleet::Open(const std::string& host_port, int clients, int first, bool spread,
                   std::string& error) {
  Impl& m = *impl_;
  m.first = first;
  m.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) {
    error = "--websocket needs HOST:PORT";
    return false;
  }
  std::string host = host_port.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port = host_port.substr(colon + 1);
  try {
    tcp::resolver resolver(m.io);
    auto at = resolver.resolve(host, port);
    for (int i = 0; i < clients; ++i) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(m.io);
      if (spread) {
        // SpreadHost gives network order and address_v4 takes host order, hence ntohl. Port 0 lets
        // the kernel choose.
        tcp::endpoint self(net::ip::address_v4(ntohl(SpreadHost(first + i))), 0);
        ws->next_layer().open(tcp::v4());
        ws->next_layer().bind(self);
        ws->next_layer().connect(*at.begin());
      } else {
        net::connect(ws->next_layer(), at);
      }
      ws->next_layer().set_option(tcp::no_delay(true));
      // Set before the handshake, which builds the request this header goes into.
      ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, "tarnwick");
      }));
      ws->handshake(host_port, "/");
      ws->binary(true);
      ws->auto_fragment(false);
      m.conns.push_back(std::move(ws));
      m.outboxes.push_back(std::make_unique<Outbox>());
    }
  } catch (const std::exception& e) {
    // Only finished connections are in conns, so its size is the index of the one that failed.
    error = "WebSocket client " + std::to_string(m.conns.size()) + " of " +
            std::to_string(clients) + " to " + host_port + ": " + e.what() +
            " (does the relay run with --websocket there, and is its --max-clients "
            "large enough?)";
    return false;
  }
  m.writing.resize(m.conns.size());
  m.busy.assign(m.conns.size(), false);
  m.in.resize(m.conns.size());
  m.staged.resize(m.conns.size());
  // Started before the thread exists; the handlers wait until io.run.
  for (size_t i = 0; i < m.conns.size(); ++i) m.Read(i);
  m.thread = std::thread([&m] {
    pthread_setname_np(pthread_self(), "loadgen-ws");
    // Keeps run from returning when every connection has ended and no work is left.
    auto guard = net::make_work_guard(m.io);
    m.io.run();
  });
  return true;
}

int WsFleet::wake_fd() const { return impl_->wake; }
int WsFleet::closed() const { return impl_->closed.load(); }

void WsFleet::Queue(int client, const void* data, size_t size) {
  Impl& m = *impl_;
  // With first 64, client 66 is connection 2. The index is not range-checked.
  size_t i = static_cast<size_t>(client - m.first);
  auto* b = static_cast<const uint8_t*>(data);
  if (m.staged[i].empty()) m.staged_clients.push_back(static_cast<int>(i));
  m.staged[i].emplace_back(b, b + size);
}

void WsFleet::Flush() {
  Impl& m = *impl_;
  if (m.staged_clients.empty()) return;
  for (int c : m.staged_clients) {
    size_t i = static_cast<size_t>(c);
    std::lock_guard<std::mutex> lock(m.outboxes[i]->mu);
    for (auto& msg : m.staged[i]) m.outboxes[i]->queued.push_back(std::move(msg));
    m.staged[i].clear();
  }
  // The swap empties the list for the next round while the handler owns this one, so the threads
  // share no list.
  std::vector<int> which;
  which.swap(m.staged_clients);
  net::post(m.io, [&m, which = std::move(which)] {
    for (int c : which) m.Pump(static_cast<size_t>(c));
  });
}

void WsFleet::Swap() {
  Impl& m = *impl_;
  uint64_t v;
  (void)!::read(m.wake, &v, sizeof v);
  // Clearing keeps the capacity, and the swap hands it to the io thread for the next batch.
  taken_.clear();
  taken_bytes_.clear();
  std::lock_guard<std::mutex> lock(m.in_mu);
  taken_.swap(m.received);
  taken_bytes_.swap(m.received_bytes);
}

}  // namespace korvid::ghost_tools
