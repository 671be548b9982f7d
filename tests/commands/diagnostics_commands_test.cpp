// The diagnostics and support commands through the dispatcher: the consent
// flag and tag, both bundle commands, the support page and e-mail through a
// recording opener, and each command's error form.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.h"
#include "commands/registry.h"
#include "platform/opener.h"
#include "platform/target.h"
#include "runtime/app_state.h"
#include "runtime/support.h"
#include "runtime/telemetry.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace tolvarin;
namespace fs = std::filesystem;
using app::Json;
using test::TempDir;

namespace {

// Stands in for the running application: emitted events are dropped, and each open request lands
// in a recorder. The recorder is a public member so that a test can read what was opened or script
// a failure after the dispatcher has used the handle.
class OpenerAppHandle final : public app::AppHandle {
 public:
  void emit(std::string_view, const Json&) override {}
  platform::Opener& opener() override { return recorded; }
  platform::RecordingOpener recorded;
};

// Each test gets its own folder, state and recorder. The state carries no account unless a test
// replaces it, which is why the support page's device is empty by default.
class DiagnosticsCommands : public ::testing::Test {
 protected:
  DiagnosticsCommands() {
    fs::create_directories(tmp_ / "support" / "diagnostics");
    fs::create_directories(tmp_ / "logs");
    test::write_file(tmp_ / "logs" / "app.log.2026-03-01", "line\n");
    app::AppStateInit init;
    init.db_path = tmp_ / "quenterra.db3";
    init.diagnostics_dir = tmp_ / "support" / "diagnostics";
    init.log_dir = tmp_ / "logs";
    state_ = std::make_shared<app::AppState>(std::move(init));
    // The telemetry client is shared by the whole process, so the one in place before is kept here
    // and put back by the destructor; otherwise tags set in one test would reach the next.
    previous_client_ = app::set_current_telemetry_client(app::TelemetryClient::disabled());
  }
  ~DiagnosticsCommands() override { app::set_current_telemetry_client(previous_client_); }

  // Runs one command through the real dispatcher and waits for its answer. The dispatcher is built
  // anew on each call from the current state_, so a test may replace state_ between calls;
  // whatever must last from one call to the next lives in state_ and handle_.
  app::Answer call(std::string name, Json payload = Json::object()) {
    app::Dispatcher d(state_, handle_, std::make_shared<const app::CommandTable>(app::core_commands()),
                      std::make_shared<const app::CommandTable>(app::facility_commands()));
    // A promise can only be moved; holding it through a shared_ptr keeps the callback copyable.
    auto promise = std::make_shared<std::promise<app::Answer>>();
    auto future = promise->get_future();
    d.dispatch(app::Request{std::move(name), std::move(payload)},
               [promise](app::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  // Declared first and so destroyed last: the folder outlives the state whose paths point into it.
  TempDir tmp_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<OpenerAppHandle> handle_ = std::make_shared<OpenerAppHandle>();
  std::shared_ptr<app::TelemetryClient> previous_client_;
};

TEST_F(DiagnosticsCommands, ConsentSetsTheSharedFlagAndTheTag) {
  EXPECT_EQ(call("set_telemetry_consent", Json{{"granted", true}}), Json(nullptr));
  EXPECT_TRUE(state_->telemetry_consent->load());
  EXPECT_EQ(app::current_telemetry_client()->tags().at("telemetry_consent"), "granted");
  EXPECT_EQ(call("set_telemetry_consent", Json{{"granted", false}}), Json(nullptr));
  EXPECT_FALSE(state_->telemetry_consent->load());
  EXPECT_EQ(app::current_telemetry_client()->tags().at("telemetry_consent"), "denied");
}

TEST_F(DiagnosticsCommands, BothBundleCommandsAnswerTheBundle) {
  for (const char* command : {"create_diagnostics_bundle", "export_diagnostics_bundle"}) {
    auto answer = call(command);
    ASSERT_TRUE(answer.has_value()) << command << " " << answer.error().dump();
    const Json& b = *answer;
    std::vector<std::string> keys;
    for (const auto& [k, v] : b.items()) keys.push_back(k);
    // Order counts here: the keys are compared as a sequence and are not alphabetical, so the JSON
    // type has to keep insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "diagnostics_path", "logs", "bundle_dir"}));
    EXPECT_EQ(b.at("logs"), Json::array({"app.log.2026-03-01"}));
    EXPECT_TRUE(fs::exists(b.at("diagnostics_path").get<std::string>()));
    // The bundle folder sits directly under the diagnostics folder, not deeper.
    EXPECT_EQ(fs::path(b.at("bundle_dir").get<std::string>()).parent_path(), state_->diagnostics_dir);
  }
}

TEST_F(DiagnosticsCommands, BundleSeesTheDatabaseSlotAndTheConsent) {
  auto locked = call("create_diagnostics_bundle");
  ASSERT_TRUE(locked.has_value());
  auto summary = Json::parse(test::read_file(locked->at("diagnostics_path").get<std::string>()));
  EXPECT_EQ(summary.at("database_locked"), true);
  EXPECT_EQ(summary.at("telemetry_consent_granted"), false);

  // A handle with a null second field is enough: the summary reports locked or unlocked by whether
  // the slot is filled. The consent flag is set directly, without the command, so the bundle must
  // read the shared flag itself.
  state_->database.store(db::DatabaseHandle{state_->db_path, nullptr, {}});
  state_->telemetry_consent->store(true);
  auto unlocked = call("export_diagnostics_bundle");
  ASSERT_TRUE(unlocked.has_value());
  summary = Json::parse(test::read_file(unlocked->at("diagnostics_path").get<std::string>()));
  EXPECT_EQ(summary.at("database_locked"), false);
  EXPECT_EQ(summary.at("telemetry_consent_granted"), true);
}

TEST_F(DiagnosticsCommands, BundleFailureIsAPlainText) {
  // The folder has to go first, because a plain file of the same name then takes its place and
  // makes any path below it fail with not_a_directory.
  fs::remove_all(state_->diagnostics_dir);
  test::write_file(state_->diagnostics_dir, "not a folder");
  for (const char* command : {"create_diagnostics_bundle", "export_diagnostics_bundle", "open_support_email"}) {
    auto answer = call(command);
    ASSERT_FALSE(answer.has_value());
    // The error is a bare JSON string, unlike the object keyed "Internal" that open_support_page
    // answers.
    EXPECT_EQ(answer.error(), Json(std::make_error_code(std::errc::not_a_directory).message())) << command;
  }
  // The support e-mail builds its bundle before opening anything, so a failed bundle leaves
  // neither a mail nor a folder opened.
  EXPECT_TRUE(handle_->recorded.opened().empty());
}

TEST_F(DiagnosticsCommands, SupportPageOpensThroughTheApplicationsOpener) {
  EXPECT_EQ(call("open_support_page", Json{{"locale", "fr FR"}}), Json(nullptr));
  ASSERT_EQ(handle_->recorded.opened().size(), 1u);
  // The space in "fr FR" is percent-encoded as %20, and the device parameter stays in the address
  // even when it has no value.
  EXPECT_EQ(handle_->recorded.opened()[0], "https://tolvarin.app/support?version=0.3.2&os=" +
                                               platform::target_name() + "&locale=fr%20FR&device=");

  handle_->recorded.fail_with("no browser");
  auto failed = call("open_support_page", Json{{"locale", "en"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Json::parse(R"({"Internal":"[open_support_page] no browser"})"));
}

// The support page names this installation's device, read from the account
// file each time.
TEST_F(DiagnosticsCommands, SupportPageNamesTheDeviceOfTheAccountFile) {
  app::AppStateInit init;
  init.diagnostics_dir = tmp_ / "support" / "diagnostics";
  init.account = std::make_shared<tolvarin::auth_http::Account>(
      tolvarin::auth_http::ServiceEndpoints{}, "0.3.2",
      std::make_shared<tolvarin::auth_http::AccountFiles>(tmp_ / "account"), nullptr);
  fs::create_directories(tmp_ / "account");
  // The account object was built before config.toml existed, so the device seen below can only
  // come from a read made during the call.
  state_ = std::make_shared<app::AppState>(std::move(init));
  test::write_file(tmp_ / "account" / "config.toml", "config_schema_version = 2\ndevice_id = \"dev 1\"\n");
  EXPECT_EQ(call("open_support_page", Json{{"locale", "fr"}}), Json(nullptr));
  // A device_id that is a number instead of a string counts as no device: the page still opens,
  // with an empty parameter.
  test::write_file(tmp_ / "account" / "config.toml", "device_id = 5\n");
  EXPECT_EQ(call("open_support_page", Json{{"locale", "fr"}}), Json(nullptr));
  const auto opened = handle_->recorded.opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(opened[0].ends_with("&locale=fr&device=dev%201")) << opened[0];
  EXPECT_TRUE(opened[1].ends_with("&locale=fr&device=")) << opened[1];
}

TEST_F(DiagnosticsCommands, SupportEmailAnswersTheBundleAndOpensMailAndFolder) {
  auto answer = call("open_support_email");
  ASSERT_TRUE(answer.has_value()) << answer.error().dump();
  const auto opened = handle_->recorded.opened();
  ASSERT_EQ(opened.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The mail is opened first, then the folder of the very bundle the command answered.
  EXPECT_EQ(opened[0].rfind("mailto:support@tolvarin.app?subject=", 0), 0u);
  EXPECT_EQ(opened[1], platform::file_uri(answer->at("bundle_dir").get<std::string>()));
}

}  // namespace
