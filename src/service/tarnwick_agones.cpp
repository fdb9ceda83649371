// SPDX-License-Identifier: MIT
#include "tarnwick_agones.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "korvid_native_ghost_log.h"
#include "tarnwick_curl.h"

namespace korvid::tarnwick_service {
namespace {

using korvid::native_ghost::LogEvent;
using korvid::native_ghost::LogWriter;
using korvid::native_ghost::StandaloneLog;
using Json = nlohmann::json;

// Keeps the Agones sidecar informed about a relay: ready, healthy, how many players, which room
// codes. The relay leaves its state with Publish, and the thread from Start runs Tick, which
// compares that state with what was already told and makes the calls that are due, one after
// another. They all pass through AgonesLink::Call, which counts them and sets the backoff that
// Tick waits out. mu_ guards what other threads read or write, stop_mu_ guards stop_, and the
// remaining state belongs to the ticking thread. Shutdown therefore joins that thread before it
// makes calls itself.
class CurlTransport final : public SdkTransport {
 public:
  CurlTransport(const CurlCalls& c, uint16_t port)
      // An address, not "localhost": a minimal image has no resolver files.
      : c_(c), base_("http://127.0.0.1:" + std::to_string(port)), curl_(c.easy_init()) {}
  ~CurlTransport() override {
    if (curl_ != nullptr) c_.easy_cleanup(curl_);
  }

  SdkReply Call(const char* method, const std::string& path,
                const std::string& body) override {
    SdkReply r;
    if (curl_ == nullptr) {
      r.error = "libcurl did not start";
      return r;
    }
    // Clears the last call's options but keeps the handle's open connection for reuse.
    c_.easy_reset(curl_);
    std::string url = base_ + path;
    curl_slist* headers = c_.slist_append(nullptr, "Content-Type: application/json");
    c_.easy_setopt(curl_, CURLOPT_URL, url.c_str());
    c_.easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    c_.easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    // Timeouts must not use signals, since the calls run on a thread of a larger program.
    c_.easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // Bounds how long one call can hold up the ticking thread, and with it a join in the
    // destructor or Shutdown.
    c_.easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 2000L);
    c_.easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    c_.easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http");
    if (std::string(method) != "GET") {
      // libcurl does not copy the body but reads it during easy_perform, so it has to live until
      // then. This option alone would make a POST; CUSTOMREQUEST puts PATCH or PUT in its place.
      c_.easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      c_.easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    c_.easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Collect);
    c_.easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    CURLcode rc = c_.easy_perform(curl_);
    c_.slist_free_all(headers);
    // Only transport failures end here, with status 0. An HTTP error such as 404 counts as an
    // answer and is returned with its status and body.
    if (rc != CURLE_OK) {
      r.error = c_.easy_strerror(rc);
      return r;
    }
    long status = 0;
    c_.easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    r.status = static_cast<int>(status);
    return r;
  }

 private:
  static size_t Collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    // Any other count would make libcurl abort the transfer.
    return size * n;
  }

  const CurlCalls& c_;
  std::string base_;
  CURL* curl_;
};

// Console line of the program's own, through the log writer's queue.
void Say(const std::string& text) {
  LogEvent e;
  e.level = 'I';
  e.console_level = 6;
  // Text longer than the event's buffer is cut.
  std::snprintf(e.text, sizeof e.text, "tarnwick: %s\n", text.c_str());
  LogWriter::Get().Submit(e);
}

// The sidecar's error text, from its {"code":..,"message":".."} body.
std::string Why(const SdkReply& r) {
  if (r.status == 0) return r.error;
  // Parses without exceptions: a body that is not JSON fails the object test and its first 80
  // bytes are shown instead.
  Json j = Json::parse(r.body, nullptr, false);
  std::string message = j.is_object() && j.contains("message") && j["message"].is_string()
                            ? j["message"].get<std::string>()
                            : r.body.substr(0, 80);
  return "HTTP " + std::to_string(r.status) + (message.empty() ? "" : ": " + message);
}

std::string Quoted(const std::string& key, const std::string& value) {
  // The value is escaped but the key is pasted as it is, so keys must be plain literals. Numbers
  // are passed as text too, giving {"capacity":"64"}.
  return "{\"" + key + "\":" + Json(value).dump() + "}";
}

// Agones prefixes it: the game server gets the label agones.dev/sdk-KEY.
std::string LabelJson(const std::string& key, const std::string& value) {
  return Json{{"key", key}, {"value", value}}.dump();
}

// A list as the sidecar sends it: {"values":[..],"capacity":"N"} (int64s
// travel as strings; a number is taken too).
void ParseList(const std::string& body, std::set<std::string>& values, uint64_t& capacity) {
  // Stays in force when the body cannot be read or names no capacity. Codes are added to values,
  // which is not cleared first.
  capacity = 1000;  // the most a list may hold
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return;
  if (j.contains("values") && j["values"].is_array()) {
    for (const auto& v : j["values"]) {
      if (v.is_string()) values.insert(v.get<std::string>());
    }
  }
  if (j.contains("capacity")) {
    const Json& c = j["capacity"];
    // Text that is no number gives 0, and SyncList then treats the list as full and adds nothing.
    if (c.is_string()) capacity = std::strtoull(c.get<std::string>().c_str(), nullptr, 10);
    if (c.is_number_unsigned()) capacity = c.get<uint64_t>();
  }
}

}  // namespace

std::unique_ptr<SdkTransport> MakeCurlTransport(uint16_t port, std::string& why) {
  const CurlCalls* c = LoadCurl(why);
  return c == nullptr ? nullptr : std::make_unique<CurlTransport>(*c, port);
}

uint16_t SdkPortFromEnvironment() {
  const char* v = std::getenv("AGONES_SDK_HTTP_PORT");
  if (v == nullptr || *v == '\0') return 9358;
  char* end = nullptr;
  long port = std::strtol(v, &end, 10);
  // The whole text must be a port number: "9000x", 0 and 70000 all fall back to 9358.
  return *end == '\0' && port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 9358;
}

AgonesLink::AgonesLink(std::unique_ptr<SdkTransport> transport, AgonesOptions options,
                       Clock clock)
    : transport_(std::move(transport)), options_(options), clock_(std::move(clock)) {}

AgonesLink::~AgonesLink() {
  {
    // Setting the flag under the lock keeps the loop from missing it between its test and its
    // wait. After Shutdown the thread is already joined and nothing is left to wait for.
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AgonesLink::Start() {
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(stop_mu_);
    while (!stop_) {
      // The lock is let go during the tick, so a stop can be asked for while a slow call is
      // running.
      lock.unlock();
      Tick(clock_());
      lock.lock();
      // Only the pace of looking; Tick decides by its own times what is due.
      stop_cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stop_; });
    }
  });
}

void AgonesLink::Publish(RelayView view) {
  // Held just for the move. No HTTP call is made under mu_, so the relay never waits here for the
  // sidecar.
  std::lock_guard<std::mutex> lock(mu_);
  view_ = std::move(view);
}

void AgonesLink::SetReady() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only records the wish; a later Tick makes the call and repeats it until it succeeds.
  ready_wanted_ = true;
}

bool AgonesLink::Shutdown(double seconds) {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // next_try_ and the backoff have no lock, so the thread must be gone before they are used below.
  if (thread_.joinable()) thread_.join();
  double until = clock_() + seconds;
  // Waits 0.1, 0.2, 0.4, 0.8 and then 1 second between rounds. At least one round is made, even
  // with no time given.
  for (double wait = 0.1;; wait = std::min(wait * 2, 1.0)) {
    double now = clock_();
    next_try_ = 0;  // no backoff now: this is the last word
    // The codes leave the list first (any a lobby placed here meanwhile
    // too), so no allocation sends players here any more.
    SdkReply r;
    bool cleared = Call("list_get", "GET", "/v1beta1/lists/rooms", "", now, &r);
    if (cleared) {
      std::set<std::string> codes;
      uint64_t capacity = 0;
      ParseList(r.body, codes, capacity);
      for (const std::string& code : codes) {
        // The call stands before "&& cleared", so one failed removal does not keep the remaining
        // codes from being tried.
        cleared = Call("list_remove", "POST", "/v1beta1/lists/rooms:removeValue",
                       Quoted("value", code), now) && cleared;
      }
    }
    if (cleared && Call("shutdown", "POST", "/shutdown", "{}", now)) return true;
    // Gives up as soon as the next wait would pass the deadline.
    if (now + wait > until) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
}

// One call, counted; a failure starts (or lengthens) the backoff and is
// told once, a success after failures says so once.
bool AgonesLink::Call(const char* name, const char* method, const std::string& path,
                      const std::string& body, double now, SdkReply* reply) {
  // mu_ must not be held by the caller: the request may take seconds, and the count below takes
  // that lock.
  SdkReply r = transport_->Call(method, path, body);
  bool ok = r.status >= 200 && r.status < 300;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[std::string(name) + (ok ? ",ok" : ",error")];
  }
  if (ok) {
    if (failing_) Say("Agones SDK answers again");
    failing_ = false;
    backoff_ = 0;
  } else {
    if (!failing_) {
      StandaloneLog("W", "Agones SDK: {} failed ({}); retrying, the relay serves on", name,
                    Why(r));
    }
    failing_ = true;
    // Starts at 0.25 seconds and doubles to 0.5, 1 and so on up to kMaxBackoffSec; one success
    // sets it back to zero.
    backoff_ = std::min(backoff_ == 0 ? 0.25 : backoff_ * 2, kMaxBackoffSec);
    next_try_ = now + backoff_;
  }
  if (reply != nullptr) *reply = std::move(r);
  return ok;
}

void AgonesLink::Tick(double now) {
  if (now < next_try_) return;
  RelayView view;
  bool ready_wanted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Works on a copy, so the calls below run without the lock and see one consistent state.
    view = view_;
    ready_wanted = ready_wanted_;
  }
  if (ready_wanted && !ready_done_) {
    // A failure ends the tick with the flag unset, so the step is taken again once the backoff is
    // over.
    if (!Call("ready", "POST", "/ready", "{}", now)) return;
    ready_done_ = true;
  }
  // A stuck packet loop stops the pings, and Agones replaces the server.
  if (view.loop_alive && now >= next_health_) {
    if (!Call("health", "POST", "/health", "{}", now)) return;
    next_health_ = now + kHealthEverySec;
  }
  if (!capacity_done_) {
    if (!Call("counter", "PATCH", "/v1beta1/counters/players",
              Quoted("capacity", std::to_string(options_.capacity)), now)) {
      return;
    }
    capacity_done_ = true;
  }
  auto count = static_cast<int64_t>(view.clients);
  if (view.draining && !drain_told_) {
    // The codes first: a lobby looks for its room by code before anything.
    SyncList(view, now);
    next_list_ = now + kListEverySec;
    if (!listed().empty()) return;
    // Capacity lowered to the present count leaves no free place to allocate. The label is sent
    // only after that succeeds, and a failure of either repeats both.
    if (!Call("counter", "PATCH", "/v1beta1/counters/players",
              Quoted("capacity", std::to_string(count)), now) ||
        !Call("label", "PUT", "/metadata/label", LabelJson("draining", "true"), now)) {
      return;
    }
    drain_told_ = true;
  }
  // Sent only when changed and at most once per kCountEverySec; changes in between are skipped and
  // the latest count goes out.
  if (count != sent_count_ && now >= next_count_) {
    if (!Call("counter", "PATCH", "/v1beta1/counters/players",
              Quoted("count", std::to_string(count)), now)) {
      return;
    }
    sent_count_ = count;
    next_count_ = now + kCountEverySec;
  }
  if (now >= next_list_) {
    SyncList(view, now);
    next_list_ = now + kListEverySec;
  }
}

// The list as the sidecar has it (an allocation may have added codes), set
// against the rooms in use: new rooms are added, codes whose room has been
// empty for the grace period are removed. An idle relay whose list is empty
// goes back to Ready, so the Fleet can reuse or remove it.
void AgonesLink::SyncList(const RelayView& view, double now) {
  SdkReply r;
  if (!Call("list_get", "GET", "/v1beta1/lists/rooms", "", now, &r)) return;
  std::set<std::string> listed;
  uint64_t capacity = 0;
  ParseList(r.body, listed, capacity);
  std::set<std::string> in_use(view.rooms.begin(), view.rooms.end());
  if (view.draining) in_use.clear();  // nothing listed, nothing kept
  for (const std::string& code : in_use) {
    // A room in use again loses its mark, so its next empty spell gets the full grace period.
    empty_since_.erase(code);
    if (listed.count(code) != 0 || listed.size() >= capacity) continue;  // full: hosted, unlisted
    if (!Call("list_add", "POST", "/v1beta1/lists/rooms:addValue", Quoted("value", code), now)) {
      return;
    }
    listed.insert(code);
  }
  for (auto it = listed.begin(); it != listed.end();) {
    if (in_use.count(*it) != 0) {
      ++it;
      continue;
    }
    // emplace keeps a time already stored, so this is when the code was first seen without a room.
    // With a grace of 30 seconds, a code first seen at 100 is kept at 129 and removed at 130. A
    // code placed ahead of its players gets the same time.
    double since = empty_since_.emplace(*it, now).first->second;
    if (!view.draining && now - since < options_.room_grace) {
      ++it;
      continue;
    }
    if (!Call("list_remove", "POST", "/v1beta1/lists/rooms:removeValue", Quoted("value", *it),
              now)) {
      return;
    }
    empty_since_.erase(*it);
    it = listed.erase(it);
  }
  // Forgets codes that left the list in some other way; if one came back, its old time would have
  // it removed at once.
  for (auto it = empty_since_.begin(); it != empty_since_.end();) {
    it = listed.count(it->first) != 0 ? std::next(it) : empty_since_.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reached only when no call above failed, so otherwise listed() keeps the result of the sync
    // before.
    listed_ = listed;
  }
  if (view.clients != 0 || !listed.empty() || view.draining) return;
  SdkReply gs;
  if (!Call("gameserver", "GET", "/gameserver", "", now, &gs)) return;
  Json s = Json::parse(gs.body, nullptr, false);
  bool allocated = s.is_object() && s.contains("status") && s["status"].is_object() &&
                   s["status"].value("state", "") == "Allocated";
  // The result is not needed: if this fails, the state is still Allocated at the next sync and it
  // is tried again.
  if (allocated) Call("ready", "POST", "/ready", "{}", now);
}

std::string AgonesLink::Metrics() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out =
      "# HELP tarnwick_agones_requests_total Calls to the Agones SDK sidecar, by call and "
      "result.\n# TYPE tarnwick_agones_requests_total counter\n";
  for (const auto& [key, n] : counts_) {
    // Takes apart the key built in Call: "list_get,ok" becomes call="list_get" and result="ok".
    // Call names must therefore have no comma.
    size_t comma = key.find(',');
    out += "tarnwick_agones_requests_total{call=\"" + key.substr(0, comma) + "\",result=\"" +
           key.substr(comma + 1) + "\"} " + std::to_string(n) + "\n";
  }
  return out;
}

std::set<std::string> AgonesLink::listed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listed_;
}

}  // namespace korvid::tarnwick_service
