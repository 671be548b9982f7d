#pragma once
// The error-telemetry client: it keeps the scope (tags and the most recent
// breadcrumbs), passes every event and breadcrumb through the program's two
// hooks, and sends events to the ingest service from one background worker
// behind a bounded queue, so that capturing never waits on the network.
// What an event may carry is the hooks' business (app/telemetry.h); the
// client adds only the scope, the release and the environment.
//
// Wire form: one event per request,
//   POST <scheme>://<host>[:<port>]/api/<project>/store/
//   Content-Type: application/json
//   User-Agent: tolvarin-core/<version>
//   X-Telemetry-Key: <public key of the ingest address>
// with the event's compact JSON as the body:
//   {"event_id":"<32 lower-case hexadecimal digits>",
//    "timestamp":"2026-03-01T14:30:05.123456Z",
//    "platform":"native",
//    "level":"error",                       ("fatal": an unexpected failure)
//    "logger":"<log target>",
//    "message":"<the event's fixed message>",
//    "release":"v0.3.2","environment":"production",
//    "tags":{"app_version":"0.3.2","environment":"production","os":"linux",...},
//    "breadcrumbs":[{"timestamp":"...","type":"default","level":"info",
//                    "category":"<log target>","message":"<fixed message>"}],
//    "extra":{"<field>":<value>,...}}
// Any 2xx answer means the service took the event; another answer or a
// failed connection drops that one event (no retry) and the worker goes on.
//
// The ingest address ("DSN") is <scheme>://<public key>@<host>/<project>.
// Only https is accepted, except plain http towards a loopback host
// (127.0.0.1, ::1, localhost), which the tests' stand-in service uses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tolvarin::app {

using Json = json::Json;

struct IngestAddress {
  std::string scheme;
  std::string public_key;
  std::string host;                   // without the port
  std::optional<std::uint16_t> port;  // when the address names one
  std::string project;

  // nullopt when the text is not a usable address.
  static std::optional<IngestAddress> parse(std::string_view dsn);
  // Where events go; `port` applies when the address names none.
  std::string store_url(std::optional<std::uint16_t> port = std::nullopt) const;
};

// A breadcrumb as it travels with a later event.
struct Breadcrumb {
  std::string timestamp;  // filled when added, if empty
  std::string type = "default";
  std::string level = "info";  // "info", "warning"
  std::optional<std::string> category;
  std::optional<std::string> message;
  std::optional<Json> data;  // an object

  Json to_json() const;
  // nullopt when the value does not have the breadcrumb's shape.
  static std::optional<Breadcrumb> from_json(const Json& value);
};

struct TelemetryEvent {
  std::string event_id;   // filled when captured, if empty
  std::string timestamp;  // filled when captured, if empty
  std::string platform = "native";
  std::string level = "error";
  std::optional<std::string> logger;
  std::string message;
  std::optional<std::string> release;      // set from the options when captured
  std::optional<std::string> environment;  // set from the options when captured
  std::map<std::string, std::string> tags;
  std::vector<Breadcrumb> breadcrumbs;
  Json extra = Json::object();
  // Kept only so that the before-send hook can be shown to remove them.
  std::optional<Json> user;
  std::optional<Json> request;

  Json to_json() const;
  // nullopt when the value does not have the event's shape.
  static std::optional<TelemetryEvent> from_json(const Json& value);
};

struct TelemetryClientOptions {
  IngestAddress address;
  // The port used when the address names none (the scheme's own otherwise).
  std::optional<std::uint16_t> port;
  std::string release;
  std::string environment;
  double sample_rate = 1.0;
  std::size_t max_breadcrumbs = 100;
  // Kept for completeness: the log pipeline has no spans, so no trace is
  // ever produced whatever the rate.
  double traces_sample_rate = 0.0;
  // Runs on the capturing thread; nullopt drops the event.
  std::function<std::optional<TelemetryEvent>(TelemetryEvent)> before_send;
  // Runs when a breadcrumb is added; nullopt drops it.
  std::function<std::optional<Breadcrumb>(Breadcrumb)> before_breadcrumb;
  std::chrono::milliseconds shutdown_timeout{2000};
  // Events waiting for the worker; a capture that finds it full is dropped.
  std::size_t queue_capacity = 100;
};

class TelemetryClient {
 public:
  // Starts the worker that sends to `options.address`.
  static std::shared_ptr<TelemetryClient> start(TelemetryClientOptions options);
  // Accepts everything and sends nothing, for the whole run.
  static std::shared_ptr<TelemetryClient> disabled();

  ~TelemetryClient();
  TelemetryClient(const TelemetryClient&) = delete;
  TelemetryClient& operator=(const TelemetryClient&) = delete;

  bool enabled() const { return worker_ != nullptr; }
  // The options it was started with (empty for a disabled client).
  const TelemetryClientOptions& options() const { return options_; }

  void set_tag(std::string name, std::string value);
  std::map<std::string, std::string> tags() const;

  // Passes the breadcrumb through the hook and keeps the most recent ones
  // up to the limit.
  void add_breadcrumb(Breadcrumb crumb);
  std::vector<Breadcrumb> breadcrumbs() const;

  // Adds the scope, runs the before-send hook and queues the event for the
  // worker. Never waits. False when it was not queued (disabled, dropped by
  // the hook or the sampling, queue full, client closed).
  bool capture(TelemetryEvent event);

  // Sends what is queued, waiting at most the shutdown time-out (or
  // `timeout`); true when everything queued was handed to the service in
  // time. Later captures are ignored. A second call only waits again.
  bool close();
  bool close(std::chrono::milliseconds timeout);

 private:
  struct Worker;
  explicit TelemetryClient(TelemetryClientOptions options);

  TelemetryClientOptions options_;
  std::shared_ptr<Worker> worker_;
  std::mutex close_mutex_;
  mutable std::mutex scope_mutex_;
  std::map<std::string, std::string> tags_;
  std::vector<Breadcrumb> breadcrumbs_;  // oldest first
};

// The process-wide client (the one whose scope the commands change). Until
// start-up installs one, a disabled client stands in.
std::shared_ptr<TelemetryClient> current_telemetry_client();
// Installs `client` (nullptr: a disabled one) and returns the previous one.
std::shared_ptr<TelemetryClient> set_current_telemetry_client(std::shared_ptr<TelemetryClient> client);

}  // namespace tolvarin::app
