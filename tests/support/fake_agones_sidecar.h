// SPDX-License-Identifier: MIT
// A stand-in for the Agones SDK sidecar, written from the published
// description of its REST API (not from its code): Ready, Health,
// Shutdown, Allocate, GameServer, the players counter and the rooms list,
// failures as HTTP 500 with {"code","message"}. It records every call, and
// can be told to fail, as an absent or broken sidecar would.
#pragma once

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvid::native_ghost::testing {

// Serves HTTP on loopback from inside the test process, answering from a few fields that tests set
// and read through the public methods. libmicrohttpd's own thread brings a request to Handle,
// which gathers the body and passes it to Answer; Answer records the call, applies it to the
// fields and builds the JSON reply, and Done frees the body. The test's threads and the server's
// thread meet in those fields, so both sides take mu_, and the getters return copies.
class FakeSidecar {
 public:
  // The server thread may call Handle before this constructor returns; the members already have
  // their initial values by then. The socket address option takes the place of the port argument,
  // and its port of 0 lets the kernel choose. The chosen port is read back from the daemon, and
  // port() stays 0 if the daemon did not start.
  FakeSidecar() {
    sockaddr_in local{};  // loopback only, on a port the kernel picks
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, &Handle,
                               this, MHD_OPTION_SOCK_ADDR, &local, MHD_OPTION_NOTIFY_COMPLETED,
                               &Done, this, MHD_OPTION_END);
    if (daemon_ != nullptr) {
      port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
  }
  // Stopping the daemon ends its thread before the members that thread uses are destroyed.
  ~FakeSidecar() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  }
  uint16_t port() const { return port_; }

  // While set, calls are answered with HTTP 500 and change no state, but they are still recorded.
  void SetFailing(bool failing) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_ = failing;
  }
  std::string state() const {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }
  // What an allocation does: the state, and codes added to the list.
  void Allocate(const std::vector<std::string>& add = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = "Allocated";
    for (const auto& v : add) {
      // Skips duplicates and codes beyond the capacity silently, where addValue answers with an
      // error. With capacity 2 and A in the list, adding A, B and C leaves A and B.
      if (std::find(list_.begin(), list_.end(), v) == list_.end() && list_.size() < capacity_) {
        list_.push_back(v);
      }
    }
  }
  std::vector<std::string> list() const {
    std::lock_guard<std::mutex> lock(mu_);
    return list_;
  }
  // Lowering the capacity below the present size removes nothing; it only stops further additions.
  void SetListCapacity(size_t c) {
    std::lock_guard<std::mutex> lock(mu_);
    capacity_ = c;
  }
  int64_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  int64_t counter_capacity() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counter_capacity_;
  }
  // The game server's labels, as the SDK's SetLabel leaves them.
  std::string label(const std::string& key) const {
    // Keys are stored with the prefix agones.dev/sdk-, so ask for the full name. An absent label
    // and an empty one both give an empty string.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = labels_.find(key);
    return it == labels_.end() ? "" : it->second;
  }
  // "METHOD /path" of every call, in order.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Matches the whole "METHOD /path" text. It takes no lock itself, because calls() does and
  // std::mutex cannot be locked twice by one thread.
  size_t CountOf(const std::string& call) const {
    auto c = calls();
    return static_cast<size_t>(std::count(c.begin(), c.end(), call));
  }

 private:
  using Json = nlohmann::json;

  // The library calls this several times for one request: first with no request state, then with
  // each piece of the body, and last with an upload size of 0. A body in two pieces therefore
  // takes four calls, and only the fourth answers.
  static MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* upload,
                           size_t* upload_size, void** request) {
    if (*request == nullptr) {
      *request = new std::string;
      return MHD_YES;
    }
    auto* body = static_cast<std::string*>(*request);
    // Setting the size to 0 afterwards tells the library that the piece was consumed.
    if (*upload_size != 0) {
      body->append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    int status = 200;
    std::string out = static_cast<FakeSidecar*>(cls)->Answer(method, url, *body, status);
    // The library must copy the text because out is gone once this function returns.
    MHD_Response* r = MHD_create_response_from_buffer(out.size(), out.data(),
                                                      MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(r, "Content-Type", "application/json");
    MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(status), r);
    // Drops only this function's reference; the queued response keeps its own until it is sent.
    MHD_destroy_response(r);
    return ok;
  }
  // Runs when a request ends, also one broken off before its answer, so the string made in Handle
  // is freed either way.
  static void Done(void*, MHD_Connection*, void** request, MHD_RequestTerminationCode) {
    delete static_cast<std::string*>(*request);
    *request = nullptr;
  }

  // Sets the status and returns the body together, so that Answer can fail in one return
  // statement.
  static std::string Error(int& status, const std::string& message) {
    status = 500;
    return Json{{"code", 2}, {"message", message}}.dump();
  }

  // Holds mu_ throughout, so a test sees a request's changes all at once or not at all. The call
  // is recorded before the failure test, which is why refused calls show up in calls().
  std::string Answer(const std::string& method, const std::string& url, const std::string& body,
                     int& status) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(method + " " + url);
    if (failing_) return Error(status, "sidecar not ready");
    // Parsing without exceptions turns a malformed body into a value that is not an object, which
    // the is_object() tests below catch. An empty body counts as an empty object.
    Json in = Json::parse(body.empty() ? "{}" : body, nullptr, false);
    if (method == "POST" && url == "/ready") state_ = "Ready";
    if (method == "POST" && url == "/allocate") state_ = "Allocated";
    if (method == "POST" && url == "/shutdown") state_ = "Shutdown";
    // A health call changes no state; it only gets the shared empty reply.
    if (method == "POST" && (url == "/ready" || url == "/health" || url == "/allocate" ||
                             url == "/shutdown")) {
      return "{}";
    }
    if (method == "GET" && url == "/gameserver") {
      return Json{{"object_meta", {{"name", "fake"}}},
                  {"status",
                   {{"state", state_},
                    {"counters", {{"players", CounterJson()}}},
                    {"lists", {{"rooms", ListJson()}}}}}}
          .dump();
    }
    if (url == "/v1beta1/counters/players") {
      if (method == "PATCH" && in.is_object()) {
        // The numbers arrive as JSON strings. A count is applied before a countDiff, so count "10"
        // with countDiff "-3" gives 10 - 3 = 7.
        auto num = [&](const char* k) { return std::stoll(in[k].get<std::string>()); };
        if (in.contains("count")) count_ = num("count");
        if (in.contains("countDiff")) count_ += num("countDiff");
        if (in.contains("capacity")) counter_capacity_ = num("capacity");
      }
      return CounterJson().dump();
    }
    if (method == "PUT" && url == "/metadata/label") {
      if (!in.is_object() || !in.contains("key") || !in.contains("value")) {
        return Error(status, "no key or value");
      }
      labels_["agones.dev/sdk-" + in["key"].get<std::string>()] = in["value"].get<std::string>();
      return "{}";
    }
    if (url == "/v1beta1/lists/rooms" && method == "GET") return ListJson().dump();
    if (method == "POST" && (url == "/v1beta1/lists/rooms:addValue" ||
                             url == "/v1beta1/lists/rooms:removeValue")) {
      if (!in.is_object() || !in.contains("value")) return Error(status, "no value");
      std::string v = in["value"].get<std::string>();
      auto it = std::find(list_.begin(), list_.end(), v);
      if (url.find("addValue") != std::string::npos) {
        // The duplicate test comes before the capacity test, so a code already in a full list is
        // answered with "already exists".
        if (it != list_.end()) return Error(status, "already exists");
        if (list_.size() >= capacity_) return Error(status, "out of capacity");
        list_.push_back(v);
      } else {
        if (it == list_.end()) return Error(status, "not found");
        list_.erase(it);
      }
      return ListJson().dump();
    }
    // Reached by unknown paths, and by known ones called with a method not handled above.
    status = 404;
    return Json{{"code", 5}, {"message", "not found"}}.dump();
  }

  // Takes no lock because Answer, its caller, already holds mu_; locking again would deadlock. The
  // numbers go out as strings, the form in which the PATCH handler reads them.
  Json CounterJson() const {
    return {{"name", "players"},
            {"count", std::to_string(count_)},
            {"capacity", std::to_string(counter_capacity_)}};
  }
  // Also relies on Answer's lock. The capacity is a string here too, while the values are a plain
  // array.
  Json ListJson() const {
    return {{"name", "rooms"}, {"capacity", std::to_string(capacity_)}, {"values", list_}};
  }

  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  bool failing_ = false;
  std::string state_ = "Scheduled";
  int64_t count_ = 0, counter_capacity_ = 0;
  std::vector<std::string> list_;
  size_t capacity_ = 1000;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> labels_;
};

}  // namespace korvid::native_ghost::testing
