/*
 * Parses the ingest address into an upload URL, converts events and breadcrumbs to and from JSON,
 * and moves captured events from the calling threads to one sending thread. A capture merges in
 * the shared tags and breadcrumbs, runs the hook and the sampling on the caller's thread, then
 * queues the event; the worker posts events one at a time in queue order. scope_mutex_ guards tags
 * and breadcrumbs, the worker's mutex guards its queue and flags, and close_mutex_ serializes
 * shutdown. Closing first refuses new events, then lets the worker drain the queue until a
 * deadline.
 */
#include "runtime/telemetry_client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "util/clock.h"
#include "util/http_client.h"
#include "util/random.h"
#include "util/shared_slot.h"
#include "util/time_format.h"
#include "util/worker_step.h"

namespace tolvarin::app {
namespace {

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Accepts one to five digits and nothing else: the length limit keeps the value at 99999 or less,
// and the end check refuses a tail, as in "80x". "65536" parses but fails the range test.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Unlike std::all_of, this is false for empty text, which is how parse() refuses an empty key,
// project or host.
bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}
bool is_host_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// Null counts as absent, so the caller's default covers both. A value of another type clears ok,
// and nothing here sets it back, so a caller can read several members with one flag and test it
// once afterwards.
std::optional<std::string> string_member(const Json& object, std::string_view name, bool& ok) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Monotonic, so a change of the wall clock cannot move the abort instant; a plain integer, so that
// instant fits in an atomic.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string new_event_id() {
  std::string id = util::uuid_v4();
  std::erase(id, '-');
  return id;
}

}  // namespace

// ---------------------------------------------------------------- address

std::optional<IngestAddress> IngestAddress::parse(std::string_view dsn) {
  // Cuts from left to right: after the scheme, "k1@localhost:9000/42/" gives the key "k1", the
  // authority "localhost:9000" and the project "42". Characters are checked after the cuts, so
  // "42/7" as a project fails the digit test.
  IngestAddress a;
  const auto sep = dsn.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  a.scheme = std::string(dsn.substr(0, sep));
  std::string_view rest = dsn.substr(sep + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  a.public_key = std::string(rest.substr(0, at));
  rest = rest.substr(at + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  a.project = std::string(rest.substr(slash + 1));
  if (!a.project.empty() && a.project.back() == '/') a.project.pop_back();
  if (!all_of(a.public_key, is_key_char) || !all_of(a.project, is_digit)) return std::nullopt;

  std::string_view host = authority;
  // Brackets are handled before any search for a colon, since "[::1]:8080" has colons inside the
  // host. The host keeps its brackets, the form that is_loopback_host and the URL need.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      a.port = parse_port(after.substr(1));
      if (!a.port) return std::nullopt;
    }
    if (host != "[::1]") return std::nullopt;  // the only address literal accepted
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      a.port = parse_port(authority.substr(colon + 1));
      if (!a.port) return std::nullopt;
    }
    if (!all_of(host, is_host_char)) return std::nullopt;
  }
  a.host = std::string(host);
  // Events must never cross a network in the clear.
  if (a.scheme != "https" && !(a.scheme == "http" && is_loopback_host(a.host))) return std::nullopt;
  return a;
}

std::string IngestAddress::store_url(std::optional<std::uint16_t> default_port) const {
  std::string url = scheme;
  url += "://";
  url += host;
  if (auto p = port ? port : default_port) {
    url += ':';
    url += std::to_string(*p);
  }
  url += "/api/";
  url += project;
  url += "/store/";
  return url;
}

// ---------------------------------------------------------------- JSON forms

Json Breadcrumb::to_json() const {
  Json j = Json::object();
  j["timestamp"] = timestamp;
  j["type"] = type;
  j["level"] = level;
  if (category) j["category"] = *category;
  if (message) j["message"] = *message;
  if (data) j["data"] = *data;
  return j;
}

std::optional<Breadcrumb> Breadcrumb::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  bool ok = true;
  Breadcrumb b;
  b.timestamp = string_member(value, "timestamp", ok).value_or("");
  b.type = string_member(value, "type", ok).value_or("default");
  b.level = string_member(value, "level", ok).value_or("info");
  b.category = string_member(value, "category", ok);
  b.message = string_member(value, "message", ok);
  if (auto it = value.find("data"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    b.data = *it;
  }
  if (!ok) return std::nullopt;
  return b;
}

Json TelemetryEvent::to_json() const {
  Json j = Json::object();
  j["event_id"] = event_id;
  j["timestamp"] = timestamp;
  j["platform"] = platform;
  j["level"] = level;
  if (logger) j["logger"] = *logger;
  j["message"] = message;
  if (release) j["release"] = *release;
  if (environment) j["environment"] = *environment;
  Json t = Json::object();
  for (const auto& [name, value] : tags) t[name] = value;
  j["tags"] = std::move(t);
  Json crumbs = Json::array();
  for (const auto& b : breadcrumbs) crumbs.push_back(b.to_json());
  j["breadcrumbs"] = std::move(crumbs);
  j["extra"] = extra;
  if (user) j["user"] = *user;
  if (request) j["request"] = *request;
  return j;
}

std::optional<TelemetryEvent> TelemetryEvent::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  bool ok = true;
  TelemetryEvent e;
  e.event_id = string_member(value, "event_id", ok).value_or("");
  e.timestamp = string_member(value, "timestamp", ok).value_or("");
  e.platform = string_member(value, "platform", ok).value_or("native");
  e.level = string_member(value, "level", ok).value_or("error");
  e.logger = string_member(value, "logger", ok);
  e.message = string_member(value, "message", ok).value_or("");
  e.release = string_member(value, "release", ok);
  e.environment = string_member(value, "environment", ok);
  if (!ok) return std::nullopt;
  if (auto it = value.find("tags"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [name, v] : it->items()) {
      if (!v.is_string()) return std::nullopt;
      e.tags[name] = v.get<std::string>();
    }
  }
  if (auto it = value.find("breadcrumbs"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& element : *it) {
      auto b = Breadcrumb::from_json(element);
      if (!b) return std::nullopt;
      e.breadcrumbs.push_back(std::move(*b));
    }
  }
  if (auto it = value.find("extra"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    e.extra = *it;
  }
  if (auto it = value.find("user"); it != value.end()) e.user = *it;
  if (auto it = value.find("request"); it != value.end()) e.request = *it;
  return e;
}

// ---------------------------------------------------------------- worker

// Shared between the client and its worker thread, which may outlive the
// client when the shutdown time-out passes.
struct TelemetryClient::Worker {
  std::string url;
  util::HttpHeaders headers;
  std::size_t capacity = 100;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<TelemetryEvent> queue;
  bool closing = false;
  bool finished = false;
  std::thread thread;
  // Steady-clock instant (ns) after which transfers are abandoned.
  std::atomic<std::int64_t> abort_at{std::numeric_limits<std::int64_t>::max()};

  bool aborted() const { return steady_ns() > abort_at.load(); }

  void post(const std::string& body) {
    static const util::HttpClient client(
        util::HttpSettings{std::chrono::milliseconds(5000), std::chrono::milliseconds(15000)});
    util::HttpRequest request{.method = "POST", .url = url, .headers = headers, .body = body};
    // The outcome is not reported: a failed send drops this one event, and
    // logging it from here would feed the telemetry layer itself.
    (void)client.send(request, [this] { return aborted(); });
  }

  void run() {
    for (;;) {
      std::optional<TelemetryEvent> event;
      {
        std::unique_lock lock(mutex);
        // Wakes for work or for closing. While closing, a non-empty queue is still sent, so an
        // empty queue after this wait means that closing is set and nothing is left.
        changed.wait(lock, [&] { return !queue.empty() || closing; });
        if (queue.empty() || aborted()) {
          queue.clear();
          finished = true;
          changed.notify_all();
          return;
        }
        // Taken out under the lock but sent after its release, so captures can queue while a
        // transfer runs; the event in flight no longer counts towards capacity.
        event = std::move(queue.front());
        queue.pop_front();
      }
      // Written here rather than by the capturing thread, which only pays
      // for the hooks.
      // A send that throws loses this one event, as a failed send does.
      (void)util::run_worker_step("telemetry", [&] { post(json::compact(event->to_json())); });
    }
  }
};

TelemetryClient::TelemetryClient(TelemetryClientOptions options) : options_(std::move(options)) {}

std::shared_ptr<TelemetryClient> TelemetryClient::start(TelemetryClientOptions options) {
  std::shared_ptr<TelemetryClient> client(new TelemetryClient(std::move(options)));
  auto w = std::make_shared<Worker>();
  const auto& o = client->options_;
  w->url = o.address.store_url(o.port);
  // With a capacity of 0 the test in capture() would refuse every event (0 >= 0), so one slot is
  // the least.
  w->capacity = o.queue_capacity == 0 ? 1 : o.queue_capacity;
  w->headers = {{"Content-Type", "application/json"},
                {"User-Agent", "tolvarin-core/" TOLVARIN_VERSION},
                {"X-Telemetry-Key", o.address.public_key}};
  // Started last: the worker reads url and headers without the lock, so they must not change from
  // here on. The thread holds its own reference to the Worker, which keeps it alive after a
  // detach.
  w->thread = std::thread([w] { w->run(); });
  client->worker_ = std::move(w);
  return client;
}

std::shared_ptr<TelemetryClient> TelemetryClient::disabled() {
  return std::shared_ptr<TelemetryClient>(new TelemetryClient(TelemetryClientOptions{}));
}

// Can block for about shutdown_timeout. The thread has to be joined or detached before the Worker
// goes, because destroying a joinable std::thread ends the program.
TelemetryClient::~TelemetryClient() { close(); }

void TelemetryClient::set_tag(std::string name, std::string value) {
  std::lock_guard lock(scope_mutex_);
  tags_[std::move(name)] = std::move(value);
}

std::map<std::string, std::string> TelemetryClient::tags() const {
  std::lock_guard lock(scope_mutex_);
  return tags_;
}

void TelemetryClient::add_breadcrumb(Breadcrumb crumb) {
  if (!enabled()) return;
  if (crumb.timestamp.empty()) crumb.timestamp = util::format_rfc3339_micros(util::now());
  // The hook runs before the scope lock is taken, so it may read or set tags itself without a
  // deadlock.
  std::optional<Breadcrumb> kept = options_.before_breadcrumb ? options_.before_breadcrumb(std::move(crumb))
                                                              : std::optional<Breadcrumb>(std::move(crumb));
  if (!kept || options_.max_breadcrumbs == 0) return;
  std::lock_guard lock(scope_mutex_);
  breadcrumbs_.push_back(std::move(*kept));
  if (breadcrumbs_.size() > options_.max_breadcrumbs) {
    breadcrumbs_.erase(breadcrumbs_.begin(),
                       breadcrumbs_.begin() + static_cast<std::ptrdiff_t>(breadcrumbs_.size() - options_.max_breadcrumbs));
  }
}

std::vector<Breadcrumb> TelemetryClient::breadcrumbs() const {
  std::lock_guard lock(scope_mutex_);
  return breadcrumbs_;
}

bool TelemetryClient::capture(TelemetryEvent event) {
  if (!enabled()) return false;
  if (event.event_id.empty()) event.event_id = new_event_id();
  if (event.timestamp.empty()) event.timestamp = util::format_rfc3339_micros(util::now());
  event.release = options_.release;
  event.environment = options_.environment;
  {
    std::lock_guard lock(scope_mutex_);
    // try_emplace lets the event's own tag win over a scope tag of the same name. The scope's
    // breadcrumbs go in front of the event's own, and max_breadcrumbs does not limit the total.
    for (const auto& [name, value] : tags_) event.tags.try_emplace(name, value);
    event.breadcrumbs.insert(event.breadcrumbs.begin(), breadcrumbs_.begin(), breadcrumbs_.end());
  }
  // The hook sees the event with the scope merged in, so what it removes is not added again.
  // Sampling comes later, so the hook also runs for events that are then sampled out.
  std::optional<TelemetryEvent> sent =
      options_.before_send ? options_.before_send(std::move(event)) : std::optional<TelemetryEvent>(std::move(event));
  if (!sent) return false;
  // The draw lies in [0, 1): with a rate of 0.25, a draw of 0.10 is kept and 0.25 is dropped, and
  // a rate of 0 drops every event. One generator per thread needs no lock.
  if (options_.sample_rate < 1.0) {
    thread_local std::mt19937_64 rng([] {
      std::uint64_t seed = 0;
      for (std::uint8_t b : util::random_array<8>()) seed = (seed << 8) | b;
      return seed;
    }());
    if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) >= options_.sample_rate) return false;
  }
  std::lock_guard lock(worker_->mutex);
  // close() sets closing under this same mutex, so an event is either queued before the worker's
  // last look at the queue or refused; none lands in a queue without a reader.
  if (worker_->closing || worker_->queue.size() >= worker_->capacity) return false;
  worker_->queue.push_back(std::move(*sent));
  worker_->changed.notify_all();
  return true;
}

bool TelemetryClient::close() { return close(options_.shutdown_timeout); }

bool TelemetryClient::close(std::chrono::milliseconds timeout) {
  if (!worker_) return true;
  // One closer at a time, so that two calls cannot both join or detach the thread. The deadline is
  // taken after this lock, so a call held up here still gets its full timeout.
  std::lock_guard closing(close_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(worker_->mutex);
  // Only the first call sets the abort instant. After close(2000 ms), a close(5000 ms) may wait
  // longer, but transfers are still given up 2 seconds after the first call.
  if (!worker_->closing) {
    worker_->closing = true;
    worker_->abort_at = steady_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    worker_->changed.notify_all();
  }
  const bool done = worker_->changed.wait_until(lock, deadline, [&] { return worker_->finished; });
  lock.unlock();
  // A later call finds the thread already joined or detached and skips this. The join is short, as
  // run() returns right after setting finished.
  if (worker_->thread.joinable()) {
    if (done) {
      worker_->thread.join();
    } else {
      // The worker owns what it touches; it ends on its own once its
      // transfer gives up.
      worker_->thread.detach();
    }
  }
  return done;
}

// ---------------------------------------------------------------- process-wide client

namespace {
util::SharedSlot<TelemetryClient>& current_slot() {
  static util::SharedSlot<TelemetryClient> slot;
  return slot;
}
}  // namespace

std::shared_ptr<TelemetryClient> current_telemetry_client() {
  auto c = current_slot().load();
  if (c) return c;
  // Shared by all callers while the slot is empty. Tags set on it stay with it and do not pass to
  // a client installed later.
  static const std::shared_ptr<TelemetryClient> stand_in = TelemetryClient::disabled();
  return stand_in;
}

std::shared_ptr<TelemetryClient> set_current_telemetry_client(std::shared_ptr<TelemetryClient> client) {
  return current_slot().exchange(std::move(client));
}

}  // namespace tolvarin::app
