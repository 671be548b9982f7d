// Error telemetry end to end against the stand-in ingest: the log pipeline's
// telemetry layer, the consent gate, tags, scrubbing of members, free texts
// and breadcrumbs, the start-up decision from the environment, and the
// client's queue and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "app/logging.h"
#include "commands/failure_report.h"
#include "runtime/telemetry.h"
#include "standins/standin_server.h"
#include "support/temp_dir.h"
#include "telemetry_support.h"
#include "util/command_error.h"

using namespace std::chrono_literals;
namespace app = tolvarin::app;
namespace standins = tolvarin::standins;
using tolvarin::CommandError;
using tolvarin::json::Json;
using tolvarin::test::TelemetryEnvScope;
using tolvarin::test::TempDir;

namespace {

// The accent is written as its two UTF-8 bytes. The checks below look for plain ASCII parts of the
// name, so a JSON writer that escapes the accented letter cannot hide a leak from them.
constexpr const char* kPlantedName = "Jeanne Moreau-Lef\xC3\xA8vre";

// Parses whatever has arrived at the moment of the call, in the order requests() returns it.
// Callers wait for the expected number of requests first, since at(0) on the result needs at least
// one.
std::vector<Json> bodies_of(const standins::StandinServer& ingest) {
  std::vector<Json> out;
  for (const auto& r : ingest.requests()) out.push_back(Json::parse(r.body));
  return out;
}

// A breadcrumb without a message yields an empty string, so positions in the result still match
// positions in the event. The event must carry a breadcrumbs member, because at() does not
// tolerate its absence.
std::vector<std::string> breadcrumb_messages(const Json& event) {
  std::vector<std::string> out;
  for (const auto& b : event.at("breadcrumbs")) out.push_back(b.value("message", std::string()));
  return out;
}

// Compares whole strings, not parts: a breadcrumb whose text had been altered would count as
// absent.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A production run whose ingest address points at the stand-in, with the
// real log pipeline in front of the telemetry layer.
class TelemetryAgainstIngest : public ::testing::Test {
 protected:
  // The order matters. The ingest starts first because its port is handed to the probe, the
  // variables are set before the configuration is read from them, and the log pipeline comes last
  // because its sink is the layer of the runtime already started.
  void SetUp() override {
    ingest_ = standins::make_telemetry_ingest();
    ASSERT_TRUE(ingest_->start());
    env_.set("SENTRY_ENV", "production");
    env_.set("SENTRY_DSN_PROD", "http://pubkey@127.0.0.1/4");
    env_.set("TOLVARIN_APP_VERSION", "0.3.2");
    runtime_.emplace(app::telemetry_config_from_env(),
                     app::TelemetryStartOptions{.port = static_cast<std::uint16_t>(ingest_->port()),
                                                .probe_timeout_ms = 5000});
    // Consent is still false here. The flag is shared, so a test that flips it later changes what
    // the running client lets through without a restart.
    runtime_->start(consent_);
    // Without this check a failed probe would leave a disabled client, and the tests that expect
    // no traffic would pass for the wrong reason.
    ASSERT_TRUE(runtime_->client()->enabled());

    app::LoggingConfig config;
    config.folder = tmp_.path() / "logs";
    config.console = nullptr;
    auto setup = app::LoggingSetup::prepare(std::move(config));
    // The layer has to be added before the install, which consumes the setup.
    setup.add_sink(runtime_->log_layer());
    guard_.emplace(std::move(setup).install_for_tests());
    // Announcing only after the install lets the "telemetry config" event pass through the
    // telemetry layer and become a breadcrumb, which a test below looks for.
    runtime_->announce();
  }

  // gtest runs this even when an ASSERT in SetUp has failed, so guard_ may still be empty;
  // resetting an empty optional does nothing. The current client is cleared last, because
  // close_telemetry() takes no client argument and needs it still registered. Several tests have
  // closed telemetry already, so the result is ignored here.
  void TearDown() override {
    app::close_telemetry();
    guard_.reset();
    app::set_current_telemetry_client(nullptr);
  }

  // Valid only once SetUp has filled runtime_, since neither the optional nor the pointer is
  // checked. gtest skips the test body when SetUp fails fatally.
  app::TelemetryClient& client() { return *runtime_->client(); }

  // Members are destroyed in reverse order, so the log guard and the runtime go before the ingest,
  // and the folder holding the log files goes last.
  TempDir tmp_;
  TelemetryEnvScope env_;
  std::unique_ptr<standins::StandinServer> ingest_;
  std::shared_ptr<std::atomic<bool>> consent_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<app::TelemetryRuntime> runtime_;
  std::optional<app::LogGuard> guard_;
};

// Consent gates sending, not recording. The two command errors would each produce an event once
// consent is given, as later tests show, and here they must vanish.
TEST_F(TelemetryAgainstIngest, NothingLeavesBeforeConsentWhileBreadcrumbsAccumulate) {
  for (int i = 0; i < 30; ++i) tolvarin::log::info("startup", "step done", {{"i", i}});
  (void)CommandError::database("list_sessions", "disk I/O error");
  (void)CommandError::internal("unlock_database", "boom");

  // Thirty steps were logged, but production keeps ten breadcrumbs, so the count also shows that
  // the limit holds before consent.
  EXPECT_EQ(client().breadcrumbs().size(), 10u);
  // Closing before counting gives queued events their chance to leave; a zero read earlier might
  // only mean that the worker had not got to them yet.
  EXPECT_TRUE(app::close_telemetry());
  EXPECT_EQ(ingest_->request_count(), 0u);
}

TEST_F(TelemetryAgainstIngest, FailureReportsArriveAsTheirCodeAtTheirLevel) {
  app::set_telemetry_consent(*consent_, true);
  tolvarin::commands::report_failure("unlock", "db.unlock.invalid_password", tolvarin::commands::ReportLevel::Warning, "unlock_database");
  tolvarin::commands::report_failure("unlock", "db.unlock.failed", tolvarin::commands::ReportLevel::Error, "unlock_database");
  // The wait ends as soon as two requests are in. Closing then drains the queue, so the exact
  // count that follows would also expose a third, unexpected event.
  ASSERT_TRUE(ingest_->wait_for_requests(2));
  ASSERT_TRUE(app::close_telemetry());
  const auto requests = ingest_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json first = Json::parse(requests[0].body), second = Json::parse(requests[1].body);
  EXPECT_EQ(first.at("message"), "db.unlock.invalid_password");
  EXPECT_EQ(first.at("level"), "warning");
  // The whole object is compared, so any further member in extra fails the test. The error code
  // itself travels as the message and not in here.
  EXPECT_EQ(first.at("extra"), Json::parse(R"({"command":"unlock_database","report_level":"warning"})"));
  EXPECT_EQ(second.at("message"), "db.unlock.failed");
  EXPECT_EQ(second.at("level"), "error");
}

TEST_F(TelemetryAgainstIngest, ConsentedEventsArriveWithTagsAndScrubbedBreadcrumbs) {
  (void)CommandError::database("list_sessions", "before consent");
  // The database error above came while consent was denied. It must be dropped rather than held
  // back for later, which is why exactly one request is expected further down.
  app::set_telemetry_consent(*consent_, true);
  // The log lines from here on each try one breadcrumb rule: a harmless message with a path in its
  // data, "notes" in the message, "billing" in the target, a warning, and a debug line. None of
  // them may become an event of its own.
  tolvarin::log::info("db", "database paths resolved", {{"db_path", "/home/p/quenterra.db3"}});
  tolvarin::log::info("tolvarin_desktop::services::notes", "Saving notes");
  tolvarin::log::info("billing.export", "export finished");
  tolvarin::log::warn("cache", "cache warmed", {{"entries", 3}});
  tolvarin::log::debug("cache", "debug detail");
  (void)CommandError::database("create_patient", "constraint failed");

  ASSERT_TRUE(ingest_->wait_for_requests(1));
  ASSERT_TRUE(app::close_telemetry());
  const auto requests = ingest_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/4/store/");
  EXPECT_EQ(r.header("X-Telemetry-Key"), "pubkey");
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  const Json e = Json::parse(r.body);
  EXPECT_EQ(e.at("level"), "error");
  EXPECT_EQ(e.at("message"), "database operation error");
  EXPECT_EQ(e.at("logger"), "tolvarin_desktop::commands::error");
  // No release variable is set, so this comes from the build's default tag, v0.3.2. The
  // app_version tag below has a different source, TOLVARIN_APP_VERSION, and therefore lacks the
  // "v".
  EXPECT_EQ(e.at("release"), "v0.3.2");
  EXPECT_EQ(e.at("environment"), "production");
  EXPECT_EQ(e.at("event_id").get<std::string>().size(), 32u);
  // Four tags describe the build and the run; telemetry_consent is added by the consent command.
  // Equality on the whole object keeps further tags out.
  EXPECT_EQ(e.at("tags"), Json::parse(R"({"app_version":"0.3.2","environment":"production","os":"linux",
                                           "source":"core","telemetry_consent":"granted"})"));
  // The operation survives although its value contains "patient": sensitive words are looked for
  // in member names, while values are judged by whether they look like a code. "constraint failed"
  // has a space and is filtered.
  EXPECT_EQ(e.at("extra"), Json::parse(R"({"operation":"create_patient","error":"[Filtered]"})"));
  EXPECT_FALSE(e.contains("user"));
  EXPECT_FALSE(e.contains("request"));

  const auto messages = breadcrumb_messages(e);
  // This breadcrumb was recorded in SetUp, before consent, and still travels with the first event
  // sent after it.
  EXPECT_TRUE(contains(messages, "telemetry config"));
  EXPECT_TRUE(contains(messages, "telemetry consent updated"));
  EXPECT_TRUE(contains(messages, "database paths resolved"));
  EXPECT_TRUE(contains(messages, "cache warmed"));
  EXPECT_FALSE(contains(messages, "Saving notes"));
  EXPECT_FALSE(contains(messages, "export finished"));
  EXPECT_FALSE(contains(messages, "debug detail"));
  for (const auto& b : e.at("breadcrumbs")) {
    EXPECT_FALSE(b.contains("data")) << b.dump();
    if (b.at("message") == "cache warmed") {
      EXPECT_EQ(b.at("level"), "warning");
    }
  }
}

TEST_F(TelemetryAgainstIngest, SensitiveMembersAreFilteredAtAnyDepthAndUserAndRequestRemoved) {
  app::set_telemetry_consent(*consent_, true);
  app::TelemetryEvent event;
  event.message = "sync failed";
  // Each member exercises one path: a sensitive object is replaced whole, so its harmless id goes
  // too; arrays are searched element by element; "Billing-Amount" matches despite capitals and
  // hyphen; and "outpatient" matches by containing "patient", even though its value is a boolean.
  event.extra = Json::parse(R"({
    "patient": {"id": 4, "first": "x"},
    "rows": [{"session_notes": ["a"], "n": 1}, {"Billing-Amount": 70, "n": 2}],
    "meta": {"deep": {"outpatient": true, "count": 9}}
  })");
  event.user = Json::parse(R"({"id": "u", "ip_address": "10.0.0.1"})");
  event.request = Json::parse(R"({"url": "/x", "method": "GET"})");
  ASSERT_TRUE(client().capture(std::move(event)));

  ASSERT_TRUE(ingest_->wait_for_requests(1));
  const Json e = bodies_of(*ingest_).at(0);
  EXPECT_EQ(e.at("extra"), Json::parse(R"({
    "patient": "[Filtered]",
    "rows": [{"session_notes": "[Filtered]", "n": 1}, {"Billing-Amount": "[Filtered]", "n": 2}],
    "meta": {"deep": {"outpatient": "[Filtered]", "count": 9}}
  })"));
  EXPECT_FALSE(e.contains("user"));
  EXPECT_FALSE(e.contains("request"));
}

TEST_F(TelemetryAgainstIngest, APlantedPatientNameNeverReachesTheService) {
  // The name is sent down every route tried here: error details, a file path, the operation
  // itself, log fields, event members, the user object and an exception text.
  app::set_telemetry_consent(*consent_, true);
  const std::string name = kPlantedName;
  (void)CommandError::database("create_patient", "UNIQUE constraint failed: " + name);
  (void)CommandError::io("save_invoice_pdf", "/home/p/Factures/Facture " + name + ".pdf");
  (void)CommandError::internal(name, "operation named after a person");
  (void)CommandError::validation("first_name", name + " is too long");
  tolvarin::log::warn("cache", "cache miss", {{"key", name}});
  tolvarin::log::info("db", "patient loaded", {{"name", name}});
  tolvarin::log::error("sync", "sync failed", {{"detail", tolvarin::log::display(name)}, {"attempt", 2}});

  app::TelemetryEvent direct;
  direct.message = "import failed";
  // "nom" is not a sensitive key, so only the filter on free texts can catch the value put there,
  // whereas "patient_name" is already caught by its key.
  direct.extra = Json::parse(R"({"row": {"nom": "", "line": 3}})");
  direct.extra["row"]["nom"] = name;
  direct.extra["patient_name"] = name;
  direct.user = Json{{"name", name}};
  ASSERT_TRUE(client().capture(std::move(direct)));
  app::report_unexpected_failure(client(), std::make_exception_ptr(std::runtime_error(name)));

  // Four error events from the log, the direct one and the failure report.
  ASSERT_TRUE(ingest_->wait_for_requests(6));
  std::vector<std::string> messages;
  for (const auto& r : ingest_->requests()) {
    // Both parts of the name are searched for separately, so a filter that removed just one of
    // them would still fail.
    EXPECT_EQ(r.body.find("Moreau"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("Jeanne"), std::string::npos) << r.body;
    EXPECT_EQ(r.path.find("Moreau"), std::string::npos);
    for (const auto& [header, value] : r.headers) EXPECT_EQ(value.find("Moreau"), std::string::npos);
    messages.push_back(Json::parse(r.body).at("message"));
  }
  EXPECT_TRUE(contains(messages, "database operation error"));
  EXPECT_TRUE(contains(messages, "io error"));
  EXPECT_TRUE(contains(messages, "internal error"));
  EXPECT_TRUE(contains(messages, "sync failed"));
  EXPECT_TRUE(contains(messages, "import failed"));
  EXPECT_TRUE(contains(messages, "unexpected internal failure"));

  // Events stay useful: codes and numbers leave, texts are marked filtered.
  for (const auto& e : bodies_of(*ingest_)) {
    if (e.at("message") == "sync failed") {
      // The number 2 passes because only strings are treated as free text.
      EXPECT_EQ(e.at("extra"), Json::parse(R"({"detail":"[Filtered]","attempt":2})"));
    }
    if (e.at("message") == "unexpected internal failure") {
      EXPECT_EQ(e.at("level"), "fatal");
      // The type of the exception identifies the failure; its what() text held the name and must
      // not appear.
      EXPECT_EQ(e.at("extra").at("exception_type"), "std::runtime_error");
    }
  }
}

TEST_F(TelemetryAgainstIngest, OnlyTheMostRecentTenBreadcrumbsTravelInProduction) {
  app::set_telemetry_consent(*consent_, true);
  // The steps run from 0 to 24 and ten are kept, so 15 to 24 remain and the earlier announcement
  // and consent breadcrumbs are pushed out. The error that triggers the event is not among its own
  // breadcrumbs, hence "step 24" at the end.
  for (int i = 0; i < 25; ++i) tolvarin::log::info("startup", "step " + std::to_string(i));
  (void)CommandError::internal("unlock_database", "boom");
  ASSERT_TRUE(ingest_->wait_for_requests(1));
  const auto messages = breadcrumb_messages(bodies_of(*ingest_).at(0));
  ASSERT_EQ(messages.size(), 10u);
  EXPECT_EQ(messages.front(), "step 15");
  EXPECT_EQ(messages.back(), "step 24");
}

TEST_F(TelemetryAgainstIngest, FailedDeliveriesDoNotStallTheQueue) {
  app::set_telemetry_consent(*consent_, true);
  // The first two requests meet a 500 and a dropped connection. Four events must still give
  // exactly four requests: fewer would mean a stalled queue, and more would mean a retry.
  ingest_->script({standins::Reply{.status = 500}, standins::Reply{.drop = true}});
  for (int i = 0; i < 4; ++i) (void)CommandError::internal("unlock_database", "boom");
  EXPECT_TRUE(ingest_->wait_for_requests(4));
  EXPECT_TRUE(app::close_telemetry());
  EXPECT_EQ(ingest_->request_count(), 4u);
}

TEST_F(TelemetryAgainstIngest, ClosingWaitsNoLongerThanItsTimeout) {
  app::set_telemetry_consent(*consent_, true);
  ingest_->script({standins::Reply{.delay = 3000ms}});
  (void)CommandError::internal("unlock_database", "boom");
  (void)CommandError::internal("unlock_database", "boom again");
  // Makes sure the worker is already waiting on the slow answer, so that close() really meets a
  // delivery in progress with a second event queued behind it.
  ASSERT_TRUE(ingest_->wait_for_requests(1));
  // Waiting for the slow answer would take 3 s; the bound is a safety net.
  const auto start = std::chrono::steady_clock::now();
  // False reports that the time ran out before the queue was empty. The client is closed directly,
  // because close_telemetry() takes no timeout.
  EXPECT_FALSE(client().close(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  // A closed client takes nothing more.
  app::TelemetryEvent late;
  late.message = "late";
  EXPECT_FALSE(client().capture(std::move(late)));
}

TEST(TelemetryClient, ACaptureNeverWaitsForTheNetwork) {
  auto ingest = standins::make_telemetry_ingest();
  ASSERT_TRUE(ingest->start());
  ingest->script({standins::Reply{.delay = 1500ms}});
  app::TelemetryClientOptions options;
  // The port can stand in the address here, since this test starts the client directly and no
  // probe runs.
  options.address = *app::IngestAddress::parse("http://k@127.0.0.1:" + std::to_string(ingest->port()) + "/1");
  options.queue_capacity = 2;
  auto client = app::TelemetryClient::start(std::move(options));

  app::TelemetryEvent first;
  first.message = "first";
  ASSERT_TRUE(client->capture(first));
  ASSERT_TRUE(ingest->wait_for_requests(1));  // the worker is now held by the slow answer
  int queued = 0;
  // One event is with the worker and the queue holds two, so of these ten captures two succeed and
  // eight return false. All ten must finish within the 1.5 s the worker is held.
  for (int i = 0; i < 10; ++i) queued += client->capture(first) ? 1 : 0;
  // Two fit in the queue; the rest are dropped rather than waited for.
  EXPECT_EQ(queued, 2);
  // Thirty seconds far exceed the delay, so the queue drains and close() returns true. The ingest
  // then has the held event plus the two queued ones, three in all.
  EXPECT_TRUE(client->close(30s));
  EXPECT_EQ(ingest->request_count(), 3u);
}

// ---------------------------------------------------------------- start-up decision

struct StartCase {
  // Becomes part of the test name, so it has to be unique and limited to letters, digits and
  // underscores.
  const char* label;
  std::vector<std::pair<std::string, std::string>> vars;  // "{port}" stands for the stand-in's port
  // Points the probe at a closed port, so the start-up check fails although the ingest itself is
  // running.
  bool probe_closed_port;
  // Serves as the expected value three times: for enabled(), for the result of capture() and for
  // whether one request or none arrives.
  bool enabled;
};

class TelemetryStartMatrix : public ::testing::TestWithParam<StartCase> {};

TEST_P(TelemetryStartMatrix, SendsOnlyWhenEnabledAddressedAndReachable) {
  const auto& c = GetParam();
  // The ingest runs in the cases that expect silence too, so a count of zero means nothing was
  // sent rather than nobody listening.
  auto ingest = standins::make_telemetry_ingest();
  ASSERT_TRUE(ingest->start());
  const std::string port = std::to_string(ingest->port());
  TelemetryEnvScope env;
  // The pair is copied because the placeholder is replaced in place and the case itself is const.
  // The 6 below is the length of "{port}".
  for (auto [name, value] : c.vars) {
    if (auto at = value.find("{port}"); at != std::string::npos) value.replace(at, 6, port);
    env.set(name, value);
  }
  // Consent is granted throughout, so the start-up decision alone determines the outcome.
  auto consent = std::make_shared<std::atomic<bool>>(true);
  const auto settings = app::resolve_telemetry_settings(app::telemetry_config_from_env());
  const std::uint16_t probe_port =
      c.probe_closed_port ? tolvarin::test::closed_port() : static_cast<std::uint16_t>(ingest->port());
  auto client = app::start_telemetry_client(settings, consent, {.port = probe_port, .probe_timeout_ms = 5000});
  EXPECT_EQ(client->enabled(), c.enabled);

  app::TelemetryEvent e;
  e.message = "probe event";
  EXPECT_EQ(client->capture(e), c.enabled);
  client->close(30s);
  EXPECT_EQ(ingest->request_count(), c.enabled ? 1u : 0u);
  if (c.enabled) {
    const auto body = Json::parse(ingest->requests().at(0).body);
    EXPECT_EQ(body.at("environment"), settings.environment);
    EXPECT_EQ(body.at("release"), settings.release);
  }
}

// Some cases are easy to misread. With SENTRY_ENV "staging" the production address is ignored even
// though MODE says production, and no development address exists, so the client stays off. An
// address with a port fails because the probe adds its own port to a host that already has one.
// "TRUE" counts as off, since only the exact text "true" enables sending.
INSTANTIATE_TEST_SUITE_P(
    Environment, TelemetryStartMatrix,
    ::testing::Values(
        StartCase{"development_address", {{"SENTRY_DSN_DEV", "http://k@127.0.0.1/1"}}, false, true},
        StartCase{"production_address",
                  {{"MODE", "production"}, {"SENTRY_DSN_PROD", "http://k@localhost/2"}, {"SENTRY_RELEASE", "r9"}},
                  false, true},
        StartCase{"no_address", {}, false, false},
        StartCase{"production_without_dev_address",
                  {{"SENTRY_ENV", "staging"}, {"MODE", "production"}, {"SENTRY_DSN_PROD", "http://k@127.0.0.1/2"}},
                  false, false},
        StartCase{"enabled_not_exactly_true",
                  {{"SENTRY_DSN_DEV", "http://k@127.0.0.1/1"}, {"SENTRY_TELEMETRY_ENABLED", "TRUE"}}, false, false},
        StartCase{"disabled_explicitly",
                  {{"SENTRY_DSN_DEV", "http://k@127.0.0.1/1"}, {"SENTRY_TELEMETRY_ENABLED", "false"}}, false, false},
        StartCase{"address_with_port_fails_the_probe", {{"SENTRY_DSN_DEV", "http://k@127.0.0.1:{port}/1"}}, false,
                  false},
        StartCase{"host_unreachable", {{"SENTRY_DSN_DEV", "http://k@127.0.0.1/1"}}, true, false},
        StartCase{"address_without_key", {{"SENTRY_DSN_DEV", "http://127.0.0.1/1"}}, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
