/*
 * Turns environment variables into telemetry settings, starts a client from them, and feeds it log
 * events, explicit messages and a report on std::terminate. Error events are captured and info or
 * warning events become breadcrumbs; the scrubbing functions are handed to the client as hooks, so
 * the log layer itself passes fields on unfiltered. One atomic consent flag is shared between the
 * code that changes it and the before-send hook that reads it. TelemetryRuntime ties this
 * together: start() has to come before log_layer(), and announce() sets tags on the client that
 * start() created.
 */
#include "runtime/telemetry.h"

#include <cxxabi.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "util/channel.h"
#include "util/search_text.h"
#include "util/time_format.h"

#ifndef TOLVARIN_COMMIT_SHA
#define TOLVARIN_COMMIT_SHA "0000000000000000000000000000000000000000"
#endif

namespace tolvarin::app {
namespace {

constexpr std::string_view kTelemetryTarget = "telemetry";

// Copies the value, because the buffer behind getenv may change when the environment does. A
// variable set to nothing yields an empty string, not nullopt, so the callers' fallbacks do not
// apply to it.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

// ASCII letters and digits only, letters lower-cased.
std::string reduce_key(std::string_view key) {
  // "Session-Note" and "session_note" both reduce to "sessionnote". Bytes outside ASCII are
  // dropped like punctuation, so a key without ASCII letters or digits reduces to an empty string.
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  return out;
}

constexpr std::array<std::string_view, 15> kSensitiveNames = {
    "patient",    "patientname",  "patient_name",  "patientid",     "patient_id",
    "note",       "notes",        "billing",       "billingamount", "billing_amount",
    "transcript", "sessionnotes", "session_notes", "sessionnote",   "session_note"};
// Searched for anywhere in the reduced key, so "patientEmail" is caught through "patient". "note"
// is matched only as a whole name: as a fragment it would also catch "footnote".
constexpr std::array<std::string_view, 4> kSensitiveFragments = {"patient", "billing", "transcript", "sessionnote"};
// Matched as substrings of lower-cased text, so these are broader than the key rules: a message
// with "footnote" in it drops its breadcrumb. Entries must be lower case to match at all.
constexpr std::array<std::string_view, 4> kBreadcrumbTerms = {"patient", "note", "billing", "transcript"};

// Fields whose values are codes written in the program, not data.
constexpr std::array<std::string_view, 6> kCodeFields = {"operation", "field",        "resource",
                                                         "command",   "report_level", "exception_type"};

// The comparison is exact and case-sensitive; under "Operation" a text is filtered even if it
// looks like a code.
bool is_code_field(std::string_view key) {
  for (auto name : kCodeFields)
    if (name == key) return true;
  return false;
}

// Second condition for keeping a text, so that a sentence put in a code field is still filtered:
// "db.insert" passes, "disk full" fails on the space. An empty text fails too.
bool looks_like_code(std::string_view value) {
  if (value.empty() || value.size() > 64) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Rewrites the tree in place; numbers, booleans and nulls stay. Object members are judged by their
// own name, while array elements have none and inherit the array's: "operation": ["db.insert",
// "disk full"] becomes ["db.insert", "[Filtered]"].
void filter_texts(json::Json& value, std::string_view key) {
  if (value.is_string()) {
    if (!(is_code_field(key) && looks_like_code(value.get_ref<const std::string&>()))) value = std::string(kFiltered);
  } else if (value.is_object()) {
    for (auto& [name, child] : value.items()) filter_texts(child, name);
  } else if (value.is_array()) {
    for (auto& child : value) filter_texts(child, key);
  }
}

std::string lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language. Under Turkish rules the
  // "I" in "BILLING" would become a dotless i, and the search for "billing" would miss it.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// A missing or non-text member gives an empty string, in which no term can be found.
std::string lowered_member(const json::Json& value, std::string_view name) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return {};
  return lower_unicode(it->get_ref<const std::string&>());
}

// One attempt: resolve "<host>:<port>", connect to the first address.
bool connect_once(const std::string& address, std::uint64_t timeout_ms) {
  // Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:443" gives "[::1]"
  // and "443".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // getaddrinfo expects an IPv6 literal without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is given as digits, so no service name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  bool ok = false;
  // Non-blocking, so that connect returns at once and the poll below sets the time limit.
  // Close-on-exec keeps the descriptor out of programs started meanwhile.
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd >= 0) {
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // poll takes an int of milliseconds; the clamp keeps larger values from overflowing into a
      // negative number, which would mean waiting without end.
      const int wait = timeout_ms > 2'000'000'000 ? 2'000'000'000 : static_cast<int>(timeout_ms);
      if (::poll(&p, 1, wait) == 1) {
        int error = 0;
        socklen_t len = sizeof error;
        // A refused connection also wakes poll, so being writable proves nothing yet; SO_ERROR
        // holds the real outcome, with 0 for connected.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

// Numbers and booleans keep their JSON type, which lets them through filter_texts later. If two
// fields share a name, the later one wins.
json::Json fields_json(std::span<const log::Field> fields) {
  json::Json out = json::Json::object();
  for (const auto& f : fields) {
    const auto& v = f.value;
    switch (v.kind) {
      case log::FieldValue::Kind::Text:
      case log::FieldValue::Kind::Display:
        out[f.name] = v.text;
        break;
      case log::FieldValue::Kind::Int:
        out[f.name] = v.i;
        break;
      case log::FieldValue::Kind::UInt:
        out[f.name] = v.u;
        break;
      case log::FieldValue::Kind::Float:
        out[f.name] = json::encode(v.f);
        break;
      case log::FieldValue::Kind::Bool:
        out[f.name] = v.b;
        break;
    }
  }
  return out;
}

// Sink that translates log events for the client and shares ownership of it. It may hold a null
// client, in which case write() does nothing.
class TelemetryLayer final : public log::Sink {
 public:
  explicit TelemetryLayer(std::shared_ptr<TelemetryClient> client) : client_(std::move(client)) {}

  void write(const log::Event& e) override {
    // Checked first, so a run without telemetry spends no time building events.
    if (!client_ || !client_->enabled()) return;
    switch (e.level) {
      case log::Level::Error: {
        TelemetryEvent event;
        event.timestamp = util::format_rfc3339_micros(e.time);
        // A failure report may ask for a lower event level ("warning" for a
        // refused password) through its report_level field.
        event.level = "error";
        for (const auto& f : e.fields) {
          if (f.name == "report_level" && f.value.plain() == "warning") event.level = "warning";
        }
        event.logger = std::string(e.target);
        event.message = std::string(e.message);
        event.extra = fields_json(e.fields);
        (void)client_->capture(std::move(event));
        break;
      }
      case log::Level::Warn:
      case log::Level::Info: {
        Breadcrumb crumb;
        crumb.timestamp = util::format_rfc3339_micros(e.time);
        crumb.level = e.level == log::Level::Warn ? "warning" : "info";
        crumb.category = std::string(e.target);
        crumb.message = std::string(e.message);
        // These fields serve only until scrub_breadcrumb, which removes the data member.
        if (!e.fields.empty()) crumb.data = fields_json(e.fields);
        client_->add_breadcrumb(std::move(crumb));
        break;
      }
      case log::Level::Debug:
      case log::Level::Trace:
        break;
    }
  }

 private:
  std::shared_ptr<TelemetryClient> client_;
};

// Rethrowing is the standard way to look inside an exception_ptr. Only the type name is taken,
// because what() may quote user data. A null pointer gives "none", and a thrown object not derived
// from std::exception gives "unknown".
std::string type_name_of(std::exception_ptr failure) {
  if (!failure) return "none";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    int status = 0;
    // The demangled form is readable and can pass looks_like_code: "std::runtime_error" has only
    // letters, colons and an underscore. A template type's angle brackets would get it filtered.
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && name != nullptr) ? name : typeid(e).name();
    // __cxa_demangle allocates with malloc, so the caller frees; free accepts the null left by a
    // failed call.
    std::free(name);
    return out;
  } catch (...) {
  }
  return "unknown";
}

std::terminate_handler g_previous_terminate = nullptr;

// Reports first, then hands over to the handler that was installed before. The abort covers a
// missing handler or one that returns, as a terminate handler must not return.
[[noreturn]] void on_terminate() {
  // Set before reporting, so a second terminate, from another thread or from the reporting itself,
  // skips the report instead of starting it again.
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) report_unexpected_failure(*current_telemetry_client(), std::current_exception());
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

// ---------------------------------------------------------------- configuration

std::string_view build_commit_sha() { return TOLVARIN_COMMIT_SHA; }

// Fallbacks fill in only absent values. The tag always ends up set here, so for this result the
// commit and "unknown" steps of resolve_telemetry_settings are not reached. The development
// address has no fallback: without it a development run gets a disabled client.
TelemetryEnv telemetry_config_from_env() {
  TelemetryEnv env;
  env.mode = env_text(kShellEnvironmentVariable);
  if (!env.mode) env.mode = env_text("MODE");
  env.sentry_env = env_text("SENTRY_ENV");
  env.sentry_dsn_dev = env_text("SENTRY_DSN_DEV");
  env.sentry_dsn_prod = env_text("SENTRY_DSN_PROD");
  if (!env.sentry_dsn_prod) env.sentry_dsn_prod = std::string(kBuiltinProductionDsn);
  env.sentry_release = env_text("SENTRY_RELEASE");
  env.sentry_telemetry_enabled = env_text("SENTRY_TELEMETRY_ENABLED");
  if (!env.sentry_telemetry_enabled) env.sentry_telemetry_enabled = "true";
  env.ci_commit_sha = env_text("CI_COMMIT_SHA");
  if (!env.ci_commit_sha) env.ci_commit_sha = std::string(build_commit_sha());
  env.ci_commit_tag = env_text("CI_COMMIT_TAG");
  if (!env.ci_commit_tag) env.ci_commit_tag = std::string(kBuildCommitTag);
  return env;
}

TelemetrySettings resolve_telemetry_settings(const TelemetryEnv& env) {
  TelemetrySettings s;
  if (env.sentry_env) {
    s.environment = *env.sentry_env;
  } else if (env.mode && *env.mode == "production") {
    s.environment = "production";
  } else {
    s.environment = "development";
  }
  // Follows the resolved environment, not the mode: with mode "production" and SENTRY_ENV
  // "staging" the development address is used.
  s.dsn = s.environment == "production" ? env.sentry_dsn_prod : env.sentry_dsn_dev;
  if (env.sentry_release) {
    s.release = *env.sentry_release;
  } else if (env.ci_commit_tag) {
    s.release = *env.ci_commit_tag;
  } else if (env.ci_commit_sha) {
    s.release = *env.ci_commit_sha;
  } else {
    s.release = "unknown";
  }
  // Exact comparison: "TRUE" and "1" leave telemetry off.
  s.enabled = env.sentry_telemetry_enabled && *env.sentry_telemetry_enabled == "true";
  return s;
}

std::optional<std::string> dsn_host(std::string_view dsn) {
  const auto at = dsn.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = dsn.substr(at + 1);
  const auto end = rest.find_first_of("/@");
  // When neither delimiter follows, end is npos and substr takes all that remains: "k@h:8443/1"
  // and "k@h:8443" both give "h:8443".
  std::string_view host = rest.substr(0, end);
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

bool probe_telemetry_host(std::string_view host, std::uint16_t port, std::uint64_t timeout_ms) {
  timeout_ms = std::min<std::uint64_t>(timeout_ms, 86'400'000);  // keeps the deadline arithmetic in range
  std::string address = std::string(host) + ":" + std::to_string(port);
  auto [sender, receiver] = util::make_channel<bool>(1);
  try {
    // The thread may outlive this call, so it owns the channel's sending end and the address, and
    // refers to nothing on the caller's stack.
    std::thread([tx = std::move(sender), address = std::move(address), timeout_ms]() mutable {
      (void)tx.try_send(connect_once(address, timeout_ms));
    }).detach();
  } catch (const std::system_error&) {
    // Thrown when the system cannot start another thread; the host then counts as unreachable.
    return false;
  }
  // This deadline covers name resolution as well, which the poll in connect_once does not. With
  // 500 ms, a lookup of 400 ms followed by a connect of 300 ms gives false here, although the
  // attempt itself succeeds later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto got = receiver.recv_until(deadline);
  return got.status == util::RecvStatus::Value && got.value && *got.value;
}

std::map<std::string, std::string> build_telemetry_tags(std::string_view os, std::string_view app_version,
                                                        std::string_view environment, std::string_view source) {
  return {{"app_version", std::string(app_version)},
          {"environment", std::string(environment)},
          {"os", std::string(os)},
          {"source", std::string(source)}};
}

std::string telemetry_app_version() {
  if (auto v = env_text(kShellVersionVariable)) return *v;
  if (auto v = env_text(kPackageVersionVariable)) return *v;
  return "0.0.0";
}

// ---------------------------------------------------------------- scrubbing

bool is_sensitive_key(std::string_view key) {
  // Reduced once, on first use; initialisation of a function-local static is thread-safe, so log
  // calls from several threads can share it.
  static const std::vector<std::string> reduced_names = [] {
    std::vector<std::string> out;
    for (auto name : kSensitiveNames) out.push_back(reduce_key(name));
    return out;
  }();
  const std::string reduced = reduce_key(key);
  for (const auto& name : reduced_names)
    if (reduced == name) return true;
  if (reduced == "note" || reduced == "notes") return true;
  for (auto fragment : kSensitiveFragments)
    if (reduced.find(fragment) != std::string::npos) return true;
  return false;
}

json::Json scrub_json_value(const json::Json& value) {
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& element : value) out.push_back(scrub_json_value(element));
    return out;
  }
  if (value.is_object()) {
    json::Json out = json::Json::object();
    for (const auto& [key, member] : value.items()) {
      // A sensitive member is replaced whole, whatever its type: "patient": {"id": 7} becomes
      // "patient": "[Filtered]". Other members are searched further down.
      out[key] = is_sensitive_key(key) ? json::Json(std::string(kFiltered)) : scrub_json_value(member);
    }
    return out;
  }
  // Scalars pass unchanged, so free text under a harmless name survives this step and is left to
  // filter_free_texts.
  return value;
}

std::optional<TelemetryEvent> scrub_event_json(TelemetryEvent event, const std::atomic<bool>& consent) {
  // Read for each event at the time the hook runs, so a changed choice takes effect without
  // restarting the client.
  if (!consent.load()) return std::nullopt;
  // Going through JSON applies the name rules to the whole event, not just to extra.
  auto scrubbed = TelemetryEvent::from_json(scrub_json_value(event.to_json()));
  if (!scrubbed) return std::nullopt;
  scrubbed->user.reset();
  scrubbed->request.reset();
  return scrubbed;
}

std::optional<Breadcrumb> scrub_breadcrumb(Breadcrumb crumb) {
  json::Json value = crumb.to_json();
  const std::string message = lowered_member(value, "message");
  const std::string category = lowered_member(value, "category");
  for (auto term : kBreadcrumbTerms) {
    if (message.find(term) != std::string::npos || category.find(term) != std::string::npos) return std::nullopt;
  }
  // The term search covers message and category but not the data, so the data goes even when
  // nothing matched.
  if (value.is_object()) value.erase("data");
  return Breadcrumb::from_json(value);
}

// Touches only extra; message, logger and tags keep their text. Running it twice changes nothing
// more, as "[Filtered]" does not have the shape of a code.
void filter_free_texts(TelemetryEvent& event) {
  for (auto& [name, child] : event.extra.items()) filter_texts(child, name);
}

// ---------------------------------------------------------------- the client

TelemetryClientOptions telemetry_client_options(const TelemetrySettings& settings, IngestAddress address,
                                                std::shared_ptr<const std::atomic<bool>> consent) {
  const bool production = settings.environment == "production";
  TelemetryClientOptions o;
  o.address = std::move(address);
  o.release = settings.release;
  o.environment = settings.environment;
  o.sample_rate = 1.0;
  o.max_breadcrumbs = production ? 10 : 100;
  o.traces_sample_rate = production ? 0.0 : 1.0;
  // The hook shares ownership of the flag, keeping it alive as long as the client may call it. A
  // null flag counts as no consent.
  o.before_send = [consent = std::move(consent)](TelemetryEvent e) -> std::optional<TelemetryEvent> {
    if (!consent) return std::nullopt;
    auto scrubbed = scrub_event_json(std::move(e), *consent);
    // Scrubbing by name comes first and can drop the event; free texts are filtered in what
    // remains.
    if (scrubbed) filter_free_texts(*scrubbed);
    return scrubbed;
  };
  o.before_breadcrumb = &scrub_breadcrumb;
  o.shutdown_timeout = std::chrono::seconds(2);
  return o;
}

std::shared_ptr<TelemetryClient> start_telemetry_client(const TelemetrySettings& settings,
                                                        std::shared_ptr<const std::atomic<bool>> consent,
                                                        const TelemetryStartOptions& options) {
  if (!settings.enabled || !settings.dsn) return TelemetryClient::disabled();
  // An address without a host part skips the probe and is left for the parser below to judge.
  // Failures return a disabled client rather than null, so callers can use the result unchecked.
  if (auto host = dsn_host(*settings.dsn)) {
    if (!probe_telemetry_host(*host, options.port, options.probe_timeout_ms)) return TelemetryClient::disabled();
  }
  // An address the client cannot use (no "@", an unknown form, plain http
  // to another machine) leaves telemetry off for the run.
  auto address = IngestAddress::parse(*settings.dsn);
  if (!address) return TelemetryClient::disabled();
  auto o = telemetry_client_options(settings, std::move(*address), std::move(consent));
  o.port = options.port;
  return TelemetryClient::start(std::move(o));
}

std::shared_ptr<log::Sink> telemetry_log_layer(std::shared_ptr<TelemetryClient> client) {
  return std::make_shared<TelemetryLayer>(std::move(client));
}

// Closes the client right after capturing, because the process is about to end and queued events
// would be lost with it. The client's shutdown time-out bounds the wait.
void report_unexpected_failure(TelemetryClient& client, std::exception_ptr failure) {
  TelemetryEvent event;
  event.level = "fatal";
  event.logger = "panic";
  event.message = "unexpected internal failure";
  event.extra["exception_type"] = type_name_of(failure);
  (void)client.capture(std::move(event));
  (void)client.close();
}

void install_panic_reporting() {
  static std::once_flag once;
  // Must run once: a second set_terminate would return on_terminate itself as the previous
  // handler, and it would then call itself without end.
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(&on_terminate); });
}

// ---------------------------------------------------------------- consent

void report_telemetry_message(std::string_view message, std::string_view level) {
  // The message is not covered by filter_free_texts, so callers must pass fixed text without
  // patient data.
  TelemetryEvent event;
  event.level = std::string(level);
  event.message = std::string(message);
  (void)current_telemetry_client()->capture(std::move(event));
}

void set_telemetry_consent_tag(bool granted) {
  current_telemetry_client()->set_tag("telemetry_consent", granted ? "granted" : "denied");
}

void set_telemetry_consent(std::atomic<bool>& consent, bool granted) {
  // Stored before the tag and the log line, so a withdrawal already holds back events that reach
  // the before-send hook while those two run.
  consent.store(granted);
  set_telemetry_consent_tag(granted);
  log::info(kTelemetryTarget, "telemetry consent updated", {{"granted", granted}});
}

// ---------------------------------------------------------------- start-up and quit

TelemetryRuntime::TelemetryRuntime(TelemetryEnv env, TelemetryStartOptions options)
    : env_(std::move(env)), options_(options), settings_(resolve_telemetry_settings(env_)) {}

void TelemetryRuntime::start(std::shared_ptr<const std::atomic<bool>> consent) {
  client_ = start_telemetry_client(settings_, std::move(consent), options_);
  // Made process-wide before the terminate handler is installed, since on_terminate looks the
  // client up there. log_layer() copies client_, so a layer taken before start() would hold null
  // and ignore events.
  set_current_telemetry_client(client_);
  install_panic_reporting();
}

void TelemetryRuntime::announce() const {
  std::vector<log::Field> fields;
  auto add_text = [&](const char* name, const std::optional<std::string>& value) {
    if (value) fields.push_back({name, log::FieldValue(*value)});
  };
  add_text("mode", env_.mode);
  add_text("sentry_env", env_.sentry_env);
  // The ingest addresses are logged only as set or not set, plus the selected host further down,
  // so the key in front of the "@" stays out of the logs.
  fields.push_back({"sentry_dsn_dev_set", log::FieldValue(env_.sentry_dsn_dev.has_value())});
  fields.push_back({"sentry_dsn_prod_set", log::FieldValue(env_.sentry_dsn_prod.has_value())});
  add_text("sentry_release", env_.sentry_release);
  add_text("sentry_telemetry_enabled", env_.sentry_telemetry_enabled);
  fields.push_back({"sentry_enabled", log::FieldValue(settings_.enabled)});
  fields.push_back({"sentry_environment", log::FieldValue(settings_.environment)});
  fields.push_back({"sentry_release_resolved", log::FieldValue(settings_.release)});
  if (settings_.dsn) add_text("sentry_dsn_host", dsn_host(*settings_.dsn));
  log::emit(log::Level::Info, kTelemetryTarget, "telemetry config", std::span<const log::Field>(fields));

  // Falls back to the process-wide client when start() has not run on this object.
  auto client = client_ ? client_ : current_telemetry_client();
  for (auto& [name, value] :
       build_telemetry_tags(kTelemetryOs, telemetry_app_version(), settings_.environment, "core")) {
    client->set_tag(name, value);
  }
}

bool close_telemetry() { return current_telemetry_client()->close(); }

}  // namespace tolvarin::app
