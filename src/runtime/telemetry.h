#pragma once
// Error telemetry of the core: configured once at process start from the
// environment and the build, then on or off for the whole run; no event
// leaves without the practitioner's consent given during this run; and every
// event and breadcrumb passes scrubbers that keep clinical and billing data
// on the machine.
//
// What an event carries when it leaves (the wire form is in
// app/telemetry_client.h):
//   - event_id, timestamp, platform "native", level, release, environment;
//   - logger: the log event's target (a module path or area fixed in code);
//   - message: the log event's message, which is always fixed text written in
//     code ("database operation error"), never built from data;
//   - tags: app_version, environment, os, source, telemetry_consent;
//   - breadcrumbs: the target and fixed message of the most recent info and
//     warning log events (10 in production, 100 elsewhere), without their
//     fields, and none whose message or category mentions a patient, a note,
//     billing or a transcript;
//   - extra: the log event's fields by name. Numbers and booleans stay as they
//     are. Texts may quote anything (an error text can hold a patient's name
//     or a file name), so every text becomes "[Filtered]", except the values
//     of `operation`, `field`, `resource`, `command` and `exception_type`
//     when they have the shape of a code (ASCII letters, digits, "_", ".",
//     ":" or "-", at most 64 characters). Any member with a sensitive name
//     is "[Filtered]" whatever its value.
//   - never: `user`, `request`, the ingest address.
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/telemetry_client.h"
#include "util/json.h"
#include "util/log.h"

namespace tolvarin::app {

// ---------------------------------------------------------------- configuration

// The program's own variables beside the SENTRY_* ones.
inline constexpr const char* kShellEnvironmentVariable = "TOLVARIN_ENV";
inline constexpr const char* kShellVersionVariable = "TOLVARIN_APP_VERSION";
inline constexpr const char* kPackageVersionVariable = "TOLVARIN_PKG_VERSION";

// Values fixed when the program is built. The production ingest address is a
// public, send-only address: it grants nothing but posting events.
inline constexpr std::string_view kBuiltinProductionDsn = "https://public@telemetry.tolvarin.app/1";
inline constexpr std::string_view kBuildCommitTag = "v" TOLVARIN_VERSION;
std::string_view build_commit_sha();  // 40 hexadecimal digits

// The platform named in tags and reports.
inline constexpr std::string_view kTelemetryOs = "linux";

// The telemetry variables as found at start. A variable that is not valid
// UTF-8 counts as absent; an empty one counts as set.
struct TelemetryEnv {
  std::optional<std::string> mode;                      // TOLVARIN_ENV, else MODE
  std::optional<std::string> sentry_env;                // SENTRY_ENV
  std::optional<std::string> sentry_dsn_dev;            // SENTRY_DSN_DEV
  std::optional<std::string> sentry_dsn_prod;           // SENTRY_DSN_PROD, else the built-in address
  std::optional<std::string> sentry_release;            // SENTRY_RELEASE
  std::optional<std::string> sentry_telemetry_enabled;  // SENTRY_TELEMETRY_ENABLED, else "true"
  std::optional<std::string> ci_commit_sha;             // CI_COMMIT_SHA, else the build's commit
  std::optional<std::string> ci_commit_tag;             // CI_COMMIT_TAG, else kBuildCommitTag
};

// Reads the variables; logs nothing (it runs before logging exists).
TelemetryEnv telemetry_config_from_env();

struct TelemetrySettings {
  std::string environment;
  std::string release;
  std::optional<std::string> dsn;
  bool enabled = false;
};

// environment: SENTRY_ENV, else "production" when mode is exactly that, else
// "development"; dsn: the production address in production, the development
// one otherwise; release: the first of SENTRY_RELEASE, the tag, the commit,
// else "unknown"; enabled only for exactly "true".
TelemetrySettings resolve_telemetry_settings(const TelemetryEnv& env);

// The text after the first "@" up to the next "/", "@" or the end; nullopt
// without "@" or when that part is empty. A port stays part of the host.
std::optional<std::string> dsn_host(std::string_view dsn);

// Whether "<host>:<port>" resolves and its first address accepts a TCP
// connection within `timeout_ms`. The attempt runs on a detached thread, so
// the caller waits at most `timeout_ms` however slow the resolver is.
bool probe_telemetry_host(std::string_view host, std::uint16_t port, std::uint64_t timeout_ms);

// The start-up tags, ordered by name.
std::map<std::string, std::string> build_telemetry_tags(std::string_view os, std::string_view app_version,
                                                        std::string_view environment, std::string_view source);

// TOLVARIN_APP_VERSION, else TOLVARIN_PKG_VERSION, else "0.0.0".
std::string telemetry_app_version();

// ---------------------------------------------------------------- scrubbing

inline constexpr std::string_view kFiltered = "[Filtered]";

// Whether a member name may hold patient, note, billing or transcript data
// (compared on its ASCII letters and digits, lower-cased).
bool is_sensitive_key(std::string_view key);

// A copy in which every member with a sensitive name holds "[Filtered]", at
// any depth.
json::Json scrub_json_value(const json::Json& value);

// The before-send hook: nothing without consent; otherwise the event with
// sensitive members filtered and without `user` and `request`. nullopt when
// the scrubbed form no longer reads back as an event.
std::optional<TelemetryEvent> scrub_event_json(TelemetryEvent event, const std::atomic<bool>& consent);

// The before-breadcrumb hook: drops a breadcrumb whose message or category
// mentions patient, note, billing or transcript; removes the data of the others.
std::optional<Breadcrumb> scrub_breadcrumb(Breadcrumb crumb);

// Replaces free texts in `extra` as described at the top of this file.
void filter_free_texts(TelemetryEvent& event);

// ---------------------------------------------------------------- the client

struct TelemetryStartOptions {
  // The ingest port: probed at start, and used for sending when the address
  // names none. Tests point it at their stand-in.
  std::uint16_t port = 443;
  std::uint64_t probe_timeout_ms = 500;
};

// The client options for `settings` (breadcrumb limit and trace rate depend
// on whether the environment is "production"), with the two hooks bound to
// `consent`.
TelemetryClientOptions telemetry_client_options(const TelemetrySettings& settings, IngestAddress address,
                                                std::shared_ptr<const std::atomic<bool>> consent);

// A sending client when telemetry is enabled, an address is selected and its
// host answers the probe; a disabled client otherwise (also when the address
// cannot be used at all).
std::shared_ptr<TelemetryClient> start_telemetry_client(const TelemetrySettings& settings,
                                                        std::shared_ptr<const std::atomic<bool>> consent,
                                                        const TelemetryStartOptions& options = {});

// The log layer: error events become telemetry events, info and warning
// events breadcrumbs, debug and trace events are ignored.
std::shared_ptr<log::Sink> telemetry_log_layer(std::shared_ptr<TelemetryClient> client);

// Reports an unexpected failure (an exception that escaped, or none) as a
// "fatal" event and sends it within the shutdown time-out.
void report_unexpected_failure(TelemetryClient& client, std::exception_ptr failure);
// Makes std::terminate report to the process-wide client first.
void install_panic_reporting();

// Sends one message event at `level` ("error", "warning", ...) to the
// process-wide client under its consent and scrubbing rules. The fixed
// dotted messages of failing reads ("patient.get_patient_session_timeline.failed")
// go this way, without ids or error texts. Never fails its caller.
void report_telemetry_message(std::string_view message, std::string_view level);

// ---------------------------------------------------------------- consent

// Sets the scope tag `telemetry_consent` ("granted" / "denied") on the
// process-wide client.
void set_telemetry_consent_tag(bool granted);

// The command `set_telemetry_consent`: stores the choice in the flag, sets
// the tag and logs "telemetry consent updated". Cannot fail.
void set_telemetry_consent(std::atomic<bool>& consent, bool granted);

// ---------------------------------------------------------------- start-up and quit
//
// How the process start-up uses this, in order:
//   TelemetryRuntime telemetry = TelemetryRuntime::from_environment();  // before logging
//   auto setup = LoggingSetup::prepare(LoggingConfig::from_environment());
//   auto consent = std::make_shared<std::atomic<bool>>(false);
//   telemetry.start(consent);                        // may wait up to 500 ms
//   setup.add_sink(telemetry.log_layer());
//   auto guard = std::move(setup).install();
//   telemetry.announce();                            // "telemetry config", then the tags
//   ...
//   close_telemetry();                               // at quit, before draining the logs
class TelemetryRuntime {
 public:
  explicit TelemetryRuntime(TelemetryEnv env, TelemetryStartOptions options = {});
  static TelemetryRuntime from_environment() { return TelemetryRuntime(telemetry_config_from_env()); }

  const TelemetryEnv& env() const { return env_; }
  const TelemetrySettings& settings() const { return settings_; }

  // Starts the client (sending or disabled), makes it the process-wide one
  // and has std::terminate report to it.
  void start(std::shared_ptr<const std::atomic<bool>> consent);
  const std::shared_ptr<TelemetryClient>& client() const { return client_; }
  // The telemetry layer of the log pipeline (after start).
  std::shared_ptr<log::Sink> log_layer() const { return telemetry_log_layer(client_); }

  // Logs "telemetry config", then sets the start-up tags on the scope.
  void announce() const;

 private:
  TelemetryEnv env_;
  TelemetryStartOptions options_;
  TelemetrySettings settings_;
  std::shared_ptr<TelemetryClient> client_;
};

// Quit: closes the process-wide client, sending what is queued within its
// shutdown time-out of 2 s. True when everything went out in time.
bool close_telemetry();

}  // namespace tolvarin::app
