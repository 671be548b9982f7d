// Telemetry configuration and hooks without a network: the environment
// variables and their defaults, the ingest host, the reachability probe, the
// key, value and breadcrumb scrubbers, and the consent command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>

#include "runtime/telemetry.h"
#include "support/log_capture.h"
#include "telemetry_support.h"

using namespace std::chrono_literals;
namespace app = tolvarin::app;
using tolvarin::json::Json;
using tolvarin::test::TelemetryEnvScope;

namespace {

// Holds the variables to set and the settings they must give. The enabled member reflects the
// switch alone: with nothing set it is true although there is no address. Whether a client really
// starts is decided later, when it is created.
struct SettingsCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> vars;
  std::string environment;
  // Empty means that no address applies to the chosen environment, which is different from
  // telemetry being switched off.
  std::optional<std::string> dsn;
  std::string release;
  bool enabled;
};

class TelemetrySettingsMatrix : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(TelemetrySettingsMatrix, ResolvesFromTheEnvironment) {
  const auto& c = GetParam();
  // The expectations assume that variables a case does not list are unset, so the scope has to
  // exist before any are added.
  TelemetryEnvScope env;
  for (const auto& [name, value] : c.vars) env.set(name, value);
  const auto s = app::resolve_telemetry_settings(app::telemetry_config_from_env());
  EXPECT_EQ(s.environment, c.environment);
  EXPECT_EQ(s.dsn, c.dsn);
  EXPECT_EQ(s.release, c.release);
  EXPECT_EQ(s.enabled, c.enabled);
}

// Converted to a std::string once, so that the table can compare it with the optional string in
// the settings.
const std::string kProd(app::kBuiltinProductionDsn);

// The table fixes these rules. SENTRY_ENV and TOLVARIN_ENV each come before MODE, and MODE counts
// only when it is exactly "production". Only the environment "production" gets the production
// address; others, such as "staging" or an empty name, use the development one. An empty
// SENTRY_ENV is set and hides MODE, while invalid UTF-8 is treated as unset. The release is taken
// from SENTRY_RELEASE, then the tag. The switch must read exactly "true".
INSTANTIATE_TEST_SUITE_P(
    Variables, TelemetrySettingsMatrix,
    ::testing::Values(
        SettingsCase{"nothing_set", {}, "development", std::nullopt, "v0.3.2", true},
        SettingsCase{"mode_production", {{"MODE", "production"}}, "production", kProd, "v0.3.2", true},
        SettingsCase{"sentry_env_production", {{"SENTRY_ENV", "production"}}, "production", kProd, "v0.3.2", true},
        SettingsCase{"shell_variable_before_mode",
                     {{"TOLVARIN_ENV", "production"}, {"MODE", "development"}},
                     "production", kProd, "v0.3.2", true},
        SettingsCase{"mode_other", {{"MODE", "Production"}}, "development", std::nullopt, "v0.3.2", true},
        SettingsCase{"staging_takes_dev_address",
                     {{"SENTRY_ENV", "staging"}, {"MODE", "production"}, {"SENTRY_DSN_DEV", "https://k@dev.example/2"}},
                     "staging", "https://k@dev.example/2", "v0.3.2", true},
        SettingsCase{"prod_address_overridden",
                     {{"MODE", "production"}, {"SENTRY_DSN_PROD", "https://k@prod.example/3"}},
                     "production", "https://k@prod.example/3", "v0.3.2", true},
        SettingsCase{"empty_env_counts_as_set", {{"SENTRY_ENV", ""}, {"MODE", "production"}}, "", std::nullopt,
                     "v0.3.2", true},
        SettingsCase{"invalid_utf8_counts_as_absent", {{"SENTRY_ENV", "prod\xff"}}, "development", std::nullopt,
                     "v0.3.2", true},
        SettingsCase{"enabled_upper_case", {{"SENTRY_TELEMETRY_ENABLED", "TRUE"}}, "development", std::nullopt,
                     "v0.3.2", false},
        SettingsCase{"enabled_one", {{"SENTRY_TELEMETRY_ENABLED", "1"}}, "development", std::nullopt, "v0.3.2", false},
        SettingsCase{"enabled_empty", {{"SENTRY_TELEMETRY_ENABLED", ""}}, "development", std::nullopt, "v0.3.2", false},
        SettingsCase{"release_variable", {{"SENTRY_RELEASE", "r-42"}, {"CI_COMMIT_TAG", "v9"}}, "development",
                     std::nullopt, "r-42", true},
        SettingsCase{"release_tag", {{"CI_COMMIT_TAG", "v9"}, {"CI_COMMIT_SHA", "abc"}}, "development", std::nullopt,
                     "v9", true},
        SettingsCase{"variables_not_read", {{"SENTRY_DSN", "https://k@x.example/1"}, {"SENTRY_ENVIRONMENT", "prod"}},
                     "development", std::nullopt, "v0.3.2", true}),
    [](const auto& info) { return std::string(info.param.label); });

// The structure is filled by hand because reading the environment would supply the built-in tag,
// which comes before the commit, and these last two fallbacks would never be reached.
TEST(TelemetrySettings, ReleaseFallsBackToTheCommitThenUnknown) {
  app::TelemetryEnv env;
  env.ci_commit_sha = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(app::resolve_telemetry_settings(env).release, *env.ci_commit_sha);
  env.ci_commit_sha.reset();
  EXPECT_EQ(app::resolve_telemetry_settings(env).release, "unknown");
}

TEST(TelemetrySettings, BuildDefaultsFillTheUnsetVariables) {
  TelemetryEnvScope scope;
  const auto env = app::telemetry_config_from_env();
  // The build must embed a full commit hash of forty lower-case hex digits; a shortened or missing
  // one fails here.
  EXPECT_TRUE(std::regex_match(std::string(app::build_commit_sha()), std::regex("[0-9a-f]{40}")));
  EXPECT_EQ(env.ci_commit_sha, std::string(app::build_commit_sha()));
  EXPECT_EQ(env.ci_commit_tag, "v0.3.2");
  EXPECT_EQ(env.sentry_telemetry_enabled, "true");
  EXPECT_EQ(env.sentry_dsn_prod, std::string(app::kBuiltinProductionDsn));
  // MODE and the development address have no built-in value. That is why a run with nothing set is
  // a development run without an address, and so sends nothing.
  EXPECT_FALSE(env.mode);
  EXPECT_FALSE(env.sentry_dsn_dev);
}

TEST(TelemetrySettings, ClientOptionsDependOnProduction) {
  auto address = app::IngestAddress::parse("https://k@ingest.example/1");
  ASSERT_TRUE(address);
  auto consent = std::make_shared<std::atomic<bool>>(false);
  // The members are given in order: environment, release, address, enabled. The two settings
  // differ only in the environment, so any difference between the resulting options comes from it.
  app::TelemetrySettings prod{"production", "v1", "https://k@ingest.example/1", true};
  app::TelemetrySettings dev{"development", "v1", "https://k@ingest.example/1", true};
  const auto p = app::telemetry_client_options(prod, *address, consent);
  const auto d = app::telemetry_client_options(dev, *address, consent);
  // Production keeps a tenth of the breadcrumbs and samples no traces. The rate for error events
  // is a separate option and stays at 1.0 there.
  EXPECT_EQ(p.max_breadcrumbs, 10u);
  EXPECT_EQ(d.max_breadcrumbs, 100u);
  EXPECT_EQ(p.traces_sample_rate, 0.0);
  EXPECT_EQ(d.traces_sample_rate, 1.0);
  EXPECT_EQ(p.sample_rate, 1.0);
  // Bounds how long shutdown may wait for undelivered events.
  EXPECT_EQ(p.shutdown_timeout, 2s);
  EXPECT_EQ(p.release, "v1");
  EXPECT_EQ(p.environment, "production");
}

TEST(TelemetrySettings, AppVersionFromTheShellThenThePackageThenZero) {
  TelemetryEnvScope env;
  // Each variable is added without removing the one before, so every step shows the new one taking
  // precedence: 0.0.0 with neither set, 1.2.3 from the package, then 2.0.0 from the shell while
  // the package version is still there.
  EXPECT_EQ(app::telemetry_app_version(), "0.0.0");
  env.set("TOLVARIN_PKG_VERSION", "1.2.3");
  EXPECT_EQ(app::telemetry_app_version(), "1.2.3");
  env.set("TOLVARIN_APP_VERSION", "2.0.0");
  EXPECT_EQ(app::telemetry_app_version(), "2.0.0");
}

TEST(TelemetrySettings, TagsAreOrderedByName) {
  // The arguments come in a different order from the result. Copying the tags into a vector keeps
  // their iteration order, so the comparison checks the sorting as well as the contents.
  const auto tags = app::build_telemetry_tags("linux", "0.3.2", "production", "core");
  std::vector<std::pair<std::string, std::string>> got(tags.begin(), tags.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"app_version", "0.3.2"}, {"environment", "production"}, {"os", "linux"}, {"source", "core"}}));
}

// ---------------------------------------------------------------- ingest host

TEST(TelemetryDsn, HostIsTheTextAfterTheFirstAt) {
  struct Case {
    std::string dsn;
    std::optional<std::string> host;
  };
  // The host ends at the next "@" or "/", so "key@a@b/1" gives "a". A port stays part of the host,
  // as in "ingest.example:8443", and this is what later makes the probe fail for such addresses.
  // Without an "@", or with nothing behind it, there is no host.
  for (const auto& c : std::vector<Case>{
           {"https://key@ingest.example/1", "ingest.example"},
           {"https://key@ingest.example:8443/1", "ingest.example:8443"},
           {"https://key@ingest.example", "ingest.example"},
           {"https://key@a@b/1", "a"},
           {"https://ingest.example/1", std::nullopt},
           {"https://key@/1", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(app::dsn_host(c.dsn), c.host) << c.dsn;
  }
}

// Plain http is accepted only for the loopback names, where nothing crosses the network. The other
// rejected addresses lack a key, lack a project, or have a port above 65535.
TEST(TelemetryDsn, OnlyHttpsLeavesTheMachine) {
  struct Case {
    std::string dsn;
    bool usable;
    std::string url;
  };
  // The number at the end of the address moves into the path, so /12 becomes /api/12/store/. The
  // key does not appear in the URL, and a port shows up only if the address had one.
  for (const auto& c : std::vector<Case>{
           {"https://key@ingest.example/1", true, "https://ingest.example/api/1/store/"},
           {"https://key@ingest.example:8443/12", true, "https://ingest.example:8443/api/12/store/"},
           {"http://key@127.0.0.1:9000/1", true, "http://127.0.0.1:9000/api/1/store/"},
           {"http://key@localhost/1", true, "http://localhost/api/1/store/"},
           {"http://key@ingest.example/1", false, ""},
           {"ftp://key@ingest.example/1", false, ""},
           {"https://ingest.example/1", false, ""},
           {"https://key@ingest.example/", false, ""},
           {"https://key@ingest.example:99999/1", false, ""},
       }) {
    auto a = app::IngestAddress::parse(c.dsn);
    EXPECT_EQ(a.has_value(), c.usable) << c.dsn;
    // The URL is read only when parsing succeeded; dereferencing an empty optional would be
    // undefined, and a wrongly accepted address has already failed above.
    if (a && c.usable) {
      EXPECT_EQ(a->store_url(), c.url);
    }
  }
}

// ---------------------------------------------------------------- probe

TEST(TelemetryProbe, TrueOnlyWhenTheHostAcceptsInTime) {
  // Connections to this port hang instead of being refused, which is the only way to exercise the
  // time-out: a closed port answers at once.
  tolvarin::test::StalledPort stalled;
  ASSERT_TRUE(stalled.stalled()) << "could not fill the accept queue of a loopback socket";

  // A listener that accepts: the stalled one's queue is full, so take a fresh one.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks the kernel to choose a free one. The
  // getsockname call below reads back which port it took.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // accept() is never called. The kernel completes the handshake for connections that fit in the
  // backlog, and that is all the probe needs to see.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t open_port = ntohs(addr.sin_port);

  EXPECT_TRUE(app::probe_telemetry_host("127.0.0.1", open_port, 5000));
  // The listener is IPv4 only. Where localhost resolves to an IPv6 address first, the probe has to
  // go on to the next address to succeed.
  EXPECT_TRUE(app::probe_telemetry_host("localhost", open_port, 5000));
  // Nothing listens there, so the connection is refused and the answer comes long before the five
  // seconds allowed.
  EXPECT_FALSE(app::probe_telemetry_host("127.0.0.1", tolvarin::test::closed_port(), 5000));
  // A host that already carries a port cannot be resolved once another is added.
  EXPECT_FALSE(app::probe_telemetry_host("127.0.0.1:" + std::to_string(open_port), open_port, 5000));
  EXPECT_FALSE(app::probe_telemetry_host("", open_port, 5000));
  ::close(fd);

  // A connection that never completes: false once the time-out passes. The
  // bound is only a safety net, far above the 500 ms asked for.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app::probe_telemetry_host("127.0.0.1", stalled.port(), 500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// ---------------------------------------------------------------- scrubbers

TEST(TelemetryScrub, SensitiveKeys) {
  // Matching ignores case and separators. Words such as "patient" and "billing" count anywhere in
  // a key, hence "outpatient" and "billingAddress". "note" and "notes" are treated more narrowly:
  // "note!" still matches because of the punctuation rule, but see the next list.
  for (const char* key : {"Patient_ID", "SESSION-NOTES", "outpatient", "billingAddress", "Transcription", "NOTE",
                          "patient", "patientName", "billing_amount", "session_note", "notes", "note!"}) {
    EXPECT_TRUE(app::is_sensitive_key(key)) << key;
  }
  // A plain "note" must make up the key, so "notebook" and "note_text" pass. Accented letters are
  // not folded to their base letter, so "nötes" is not "notes", and "bill" alone is too short to
  // match "billing".
  for (const char* key : {"notebook", "note_text", "nota", "operation", "error", "bill", "", "nötes", "nōte"}) {
    EXPECT_FALSE(app::is_sensitive_key(key)) << key;
  }
}

TEST(TelemetryScrub, FiltersSensitiveMembersAtAnyDepth) {
  // Mixes objects, arrays and plain values, so the walk has to go through each kind. The 5
  // directly inside the array has no key and must come out unchanged.
  const Json input = Json::parse(R"({
    "patient": {"name": "x", "id": 3},
    "items": [{"note": "a", "n": 1}, {"notes": ["b"], "n": 2}, 5],
    "meta": {"deep": {"billingAmount": 12.5, "count": 7}},
    "ok": "kept"
  })");
  const Json expected = Json::parse(R"({
    "patient": "[Filtered]",
    "items": [{"note": "[Filtered]", "n": 1}, {"notes": "[Filtered]", "n": 2}, 5],
    "meta": {"deep": {"billingAmount": "[Filtered]", "count": 7}},
    "ok": "kept"
  })");
  EXPECT_EQ(app::scrub_json_value(input), expected);
  // Only member names are examined here. A bare string that happens to be "patient" has no key and
  // is returned as it is.
  EXPECT_EQ(app::scrub_json_value(Json("patient")), Json("patient"));
}

TEST(TelemetryScrub, EventNeedsConsentAndLosesUserAndRequest) {
  app::TelemetryEvent e;
  e.message = "database operation error";
  e.extra = Json::parse(R"({"transcript": "t", "count": 1})");
  e.user = Json::parse(R"({"id": "u1"})");
  e.request = Json::parse(R"({"url": "/x"})");
  // The same event is passed twice with only this flag changed, so the refusal without consent can
  // come from nothing else. The first call must also leave the event intact for the second.
  std::atomic<bool> consent{false};
  EXPECT_FALSE(app::scrub_event_json(e, consent));
  consent = true;
  auto out = app::scrub_event_json(e, consent);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->user);
  EXPECT_FALSE(out->request);
  // This step works by key: "transcript" is replaced because of its name. The message keeps its
  // spaces, so it is not treated as free text here.
  EXPECT_EQ(out->extra, Json::parse(R"({"transcript": "[Filtered]", "count": 1})"));
  EXPECT_EQ(out->message, "database operation error");
}

TEST(TelemetryScrub, Breadcrumbs) {
  // Every breadcrumb gets the same data, so the kept ones can show that it is removed whatever it
  // contains.
  auto crumb = [](std::optional<std::string> message, std::optional<std::string> category) {
    app::Breadcrumb b;
    b.timestamp = "2026-03-01T00:00:00.000000Z";
    b.message = std::move(message);
    b.category = std::move(category);
    b.data = Json::parse(R"({"db_path": "/x"})");
    return b;
  };
  EXPECT_FALSE(app::scrub_breadcrumb(crumb("Saving notes", "db")));
  EXPECT_FALSE(app::scrub_breadcrumb(crumb("export done", "billing.export")));
  // Breadcrumb texts are matched more strictly than keys: "Denote" is dropped because it contains
  // "note", whereas the key "notebook" is allowed.
  EXPECT_FALSE(app::scrub_breadcrumb(crumb("Denote", std::nullopt)));
  EXPECT_FALSE(app::scrub_breadcrumb(crumb("Dossier PATIENT ouvert", std::nullopt)));
  // The category alone is enough to drop a breadcrumb, even when its message is harmless.
  EXPECT_FALSE(app::scrub_breadcrumb(crumb("x", "Transcript")));
  auto kept = app::scrub_breadcrumb(crumb("database paths resolved", "db"));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->data);
  EXPECT_EQ(kept->message, "database paths resolved");
  // With neither message nor category there is nothing to match, so the breadcrumb is kept and
  // loses just its data.
  auto bare = app::scrub_breadcrumb(crumb(std::nullopt, std::nullopt));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->data);
  EXPECT_EQ(bare->timestamp, "2026-03-01T00:00:00.000000Z");
}

TEST(TelemetryScrub, FreeTextsLeaveOnlyAsCodes) {
  app::TelemetryEvent e;
  // Strings are judged by their shape and not by their key. "create_patient" reads as a code and
  // stays, while "first name" is filtered for its space even though it reveals nothing. Nested
  // objects and array elements are handled one by one, and numbers and booleans pass.
  e.extra = Json::parse(R"({
    "operation": "create_patient",
    "field": "first name",
    "error": "UNIQUE constraint failed for Jeanne Moreau",
    "resource": "Jeanne",
    "nested": {"command": "list_sessions", "path": "/home/x/Jeanne.pdf", "list": ["a", 1]},
    "count": 3, "ok": true, "ratio": 0.5
  })");
  // Unlike the scrubbers above, which return a result, this changes the event in place.
  app::filter_free_texts(e);
  EXPECT_EQ(e.extra, Json::parse(R"({
    "operation": "create_patient",
    "field": "[Filtered]",
    "error": "[Filtered]",
    "resource": "Jeanne",
    "nested": {"command": "list_sessions", "path": "[Filtered]", "list": ["[Filtered]", 1]},
    "count": 3, "ok": true, "ratio": 0.5
  })"));
}

// ---------------------------------------------------------------- consent command

TEST(TelemetryConsent, CommandStoresTheFlagSetsTheTagAndLogs) {
  // A disabled client still records tags, so the effect of the command can be read without any
  // network. The previous client is kept so that it can be put back at the end.
  auto previous = app::set_current_telemetry_client(app::TelemetryClient::disabled());
  // The consent event is logged at info, so a capture set to a higher level would miss it.
  tolvarin::test::LogCapture logs("info");
  std::atomic<bool> consent{false};

  app::set_telemetry_consent(consent, true);
  EXPECT_TRUE(consent.load());
  EXPECT_EQ(app::current_telemetry_client()->tags().at("telemetry_consent"), "granted");
  // Withdrawing consent overwrites the tag with "denied" instead of removing it, so a refusal can
  // be told apart from a choice never made.
  app::set_telemetry_consent(consent, false);
  EXPECT_FALSE(consent.load());
  EXPECT_EQ(app::current_telemetry_client()->tags().at("telemetry_consent"), "denied");

  auto events = logs.with_message("telemetry consent updated");
  // One event per call, in call order. Field values are compared as text, so the flag appears as
  // "true" or "false".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "telemetry");
  EXPECT_EQ(events[0].field("granted"), "true");
  EXPECT_EQ(events[1].field("granted"), "false");
  app::set_current_telemetry_client(previous);
}

TEST(TelemetryConsent, ConfigEventNamesTheHostNeverTheAddress) {
  TelemetryEnvScope env;
  env.set("MODE", "production");
  env.set("SENTRY_DSN_PROD", "https://secretkey@ingest.example:8443/7");
  env.set("SENTRY_RELEASE", "r-1");
  // The runtime is never started here, so no probe runs and no client is created. Only announce()
  // is exercised, and it puts its tags on the current client, which is why a disabled one is
  // installed next.
  app::TelemetryRuntime runtime = app::TelemetryRuntime::from_environment();
  auto previous = app::set_current_telemetry_client(app::TelemetryClient::disabled());
  tolvarin::test::LogCapture logs("info");
  runtime.announce();

  auto events = logs.with_message("telemetry config");
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.target, "telemetry");
  EXPECT_EQ(e.field("mode"), "production");
  // A variable that is unset is left out of the event instead of being logged as an empty text.
  EXPECT_FALSE(e.has_field("sentry_env"));
  // For the two addresses only whether they are set is logged, because the address itself contains
  // the key.
  EXPECT_EQ(e.field("sentry_dsn_dev_set"), "false");
  EXPECT_EQ(e.field("sentry_dsn_prod_set"), "true");
  EXPECT_EQ(e.field("sentry_release"), "r-1");
  EXPECT_EQ(e.field("sentry_telemetry_enabled"), "true");
  // This is the resolved switch, while the field above shows the variable's text, here the
  // built-in default. The environment and release are likewise logged both as given and as
  // resolved.
  EXPECT_EQ(e.field("sentry_enabled"), "true");
  EXPECT_EQ(e.field("sentry_environment"), "production");
  EXPECT_EQ(e.field("sentry_release_resolved"), "r-1");
  // Host and port are what remains after cutting off the key before the "@" and the project after
  // the "/".
  EXPECT_EQ(e.field("sentry_dsn_host"), "ingest.example:8443");
  // Searches everything captured, not just this event, so the key cannot slip out through another
  // log line.
  EXPECT_EQ(logs.all_text().find("secretkey"), std::string::npos);

  const auto tags = app::current_telemetry_client()->tags();
  EXPECT_EQ(tags.at("os"), "linux");
  EXPECT_EQ(tags.at("source"), "core");
  EXPECT_EQ(tags.at("environment"), "production");
  // Neither version variable is set in this test, so the last fallback appears. The release r-1
  // has no influence on this tag.
  EXPECT_EQ(tags.at("app_version"), "0.0.0");
  app::set_current_telemetry_client(previous);
}

}  // namespace
