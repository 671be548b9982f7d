// Where the program keeps its data, the service endpoints, and the locked
// state the setup step leaves behind.
#include "app/setup.h"

#include <gtest/gtest.h>

#include "app/startup.h"
#include "runtime/session.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace tolvarin;
using tolvarin::test::ScopedEnv;
using tolvarin::test::TempDir;

namespace {

// Drops what it is given; it serves the setup tests that need a handle but make no claim about
// events.
class NullAppHandle final : public app::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// Keeps each event as its name, a space and the compact JSON. A test can pass the same handle to
// two setups, and the list then covers both runs.
class RecordingHandle final : public app::AppHandle {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    events.push_back(std::string(name) + " " + payload.dump());
  }
  std::vector<std::string> events;
};

// Fixes all settings but the database one, so a test varies only that. The second endpoint ends in
// a slash on purpose of comparison: setup has to carry it over unchanged.
app::StartupSettings settings_with(std::string db_setting) {
  app::StartupSettings s;
  s.endpoints = {"https://portal.example", "https://api.example/"};
  s.db_path_setting = std::move(db_setting);
  s.log_dir = "/logs";
  // The flag is held by shared pointer, which lets a test check that the state refers to this very
  // object and not to a copy of its value.
  s.telemetry_consent = std::make_shared<std::atomic<bool>>(false);
  return s;
}

}  // namespace

TEST(DatabasePathSetting, ComesFromTheEnvironmentUnchangedOrDefaults) {
  {
    // The inner block ends this override before the next one for the same variable begins.
    ScopedEnv unset("QUENTERRA_DB_PATH", std::nullopt);
    EXPECT_EQ(app::database_path_setting(), "quenterra.db3");
  }
  // The blanks around the value must survive: a setting that holds more than blanks is passed on
  // without trimming.
  ScopedEnv set("QUENTERRA_DB_PATH", " other/x.db3 ");
  EXPECT_EQ(app::database_path_setting(), " other/x.db3 ");
}

// An empty path would open a private temporary database and put the key file
// into the working folder while the first run reported success.
TEST(DatabasePathSetting, AnEmptyOrBlankOverrideIsNoOverride) {
  // The capture has to exist before the calls below, since their warnings are what it collects.
  test::LogCapture logs("info");
  for (const char* value : {"", " ", "\t \n"}) {
    ScopedEnv set("QUENTERRA_DB_PATH", value);
    EXPECT_EQ(app::database_path_setting(), "quenterra.db3") << '"' << value << '"';
  }
  const auto warned = logs.with_message("QUENTERRA_DB_PATH is empty or blank; the default database path is used");
  // Each of the three calls warns for itself. The last value is a tab, a space and a newline,
  // hence a logged length of 3, while the content itself is not compared.
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[2].field("length"), "3");
}

// The setting is compared as text, not as a path. "./quenterra.db3" would name a file of the same
// name but stays relative to the working folder, and one trailing space is enough to miss the
// default.
TEST(ResolveDatabasePath, OnlyTheExactDefaultNameGoesIntoTheDataFolder) {
  const std::filesystem::path data = "/home/u/.local/share/pro.tolvarin";
  struct Case {
    const char* setting;
    std::filesystem::path expected;
  };
  for (const Case& c : {Case{"quenterra.db3", data / "quenterra.db3"}, Case{"./quenterra.db3", "./quenterra.db3"},
                        Case{"quenterra.db3 ", "quenterra.db3 "}, Case{"rel/dir/x.db3", "rel/dir/x.db3"},
                        Case{"/abs/x.db3", "/abs/x.db3"}}) {
    EXPECT_EQ(app::resolve_database_path(c.setting, data), c.expected) << c.setting;
  }
}

TEST(AppDataDir, IsTheRoamingFolderPlusTheApplicationIdentifier) {
  {
    ScopedEnv a("APPDATA", "/r");
    EXPECT_EQ(app::app_data_dir(), "/r/pro.tolvarin");
  }
  // XDG_DATA_HOME is cleared along with APPDATA, so that the expected path can come from HOME
  // alone.
  ScopedEnv a("APPDATA", std::nullopt), x("XDG_DATA_HOME", std::nullopt), h("HOME", "/h");
  EXPECT_EQ(app::app_data_dir(), "/h/.local/share/pro.tolvarin");
}

TEST(ApiEndpoints, PortalApiBaseWinsOverApiBaseAndDefaultsApply) {
  {
    // All three variables are cleared, because one set on the machine running the test would
    // replace a default.
    ScopedEnv p("PORTAL_BASE_URL", std::nullopt), pa("PORTAL_API_BASE_URL", std::nullopt), a("API_BASE_URL", std::nullopt);
    auto e = auth_http::api_endpoints();
    EXPECT_EQ(e.portal_base_url, auth_http::kDefaultPortalBaseUrl);
    EXPECT_EQ(e.api_base_url, auth_http::kDefaultApiBaseUrl);
  }
  {
    ScopedEnv p("PORTAL_BASE_URL", "http://p"), pa("PORTAL_API_BASE_URL", std::nullopt), a("API_BASE_URL", "http://a");
    auto e = auth_http::api_endpoints();
    EXPECT_EQ(e.portal_base_url, "http://p");
    EXPECT_EQ(e.api_base_url, "http://a");
  }
  ScopedEnv pa("PORTAL_API_BASE_URL", "http://pa"), a("API_BASE_URL", "http://a");
  EXPECT_EQ(auth_http::api_endpoints().api_base_url, "http://pa");
}

TEST(SetupApp, BuildsTheLockedStateAndTheDiagnosticsFolder) {
  TempDir tmp;
  // Points the data folder into the temporary directory, so setup creates its folders and files
  // there and not in the user's real profile.
  ScopedEnv appdata("APPDATA", tmp.path().string());
  test::LogCapture logs("info");
  auto settings = settings_with("quenterra.db3");
  auto state = app::setup_app(settings, std::make_shared<NullAppHandle>());
  ASSERT_TRUE(state.has_value()) << state.error();
  // The first star unwraps the result, the second the pointer inside it; the reference is good
  // only as long as state lives.
  auto& s = **state;
  const auto data = tmp.path() / "pro.tolvarin";
  EXPECT_EQ(s.db_path, data / "quenterra.db3");
  EXPECT_EQ(s.diagnostics_dir, data / "support" / "diagnostics");
  EXPECT_TRUE(std::filesystem::is_directory(s.diagnostics_dir));
  // Readable by the user only, whatever the umask allowed.
  for (const auto& folder : {data, data / "support", s.diagnostics_dir}) {
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
  }
  EXPECT_FALSE(std::filesystem::exists(data / "keys"));  // not created at setup
  // The transport already knows where keys will go although that folder does not exist yet.
  EXPECT_EQ(s.crypto_transport->keys_dir(), data / "keys");
  EXPECT_EQ(s.log_dir, "/logs");
  EXPECT_EQ(s.portal_base_url, "https://portal.example");
  EXPECT_EQ(s.api_base_url, "https://api.example/");
  // Compares pointers, not values: a later change of consent through either holder must be seen by
  // the other.
  EXPECT_EQ(s.telemetry_consent, settings.telemetry_consent);
  EXPECT_FALSE(s.telemetry_consent->load());
  // The state and the account share one client, so both work with the same tokens and the same
  // connection settings.
  EXPECT_EQ(s.api_client, s.account->client());
  EXPECT_EQ(s.api_client->app_version(), "0.3.2");
  EXPECT_EQ(s.api_client->tokens().margin(), std::chrono::seconds(60));
  EXPECT_EQ(s.api_client->http().settings().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(s.api_client->http().settings().total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s.account->files().path_of("config.toml").value(), data / "config.toml");
  // Locked: every session slot is empty and data commands are refused.
  EXPECT_TRUE(s.database.empty());
  EXPECT_TRUE(s.search_worker.empty());
  EXPECT_TRUE(s.backup_worker.empty());
  EXPECT_TRUE(s.calendar_sync_worker.empty());
  EXPECT_FALSE(s.vector_index.has_index());
  EXPECT_FALSE(s.crypto_transport->signing_key().has_value());
  EXPECT_EQ(s.sidecars->status("binaries/whisper"), sidecar::SidecarStatus::Stopped);
  // This is the gate the data commands depend on: with the database slot empty it yields no value.
  EXPECT_FALSE(app::require_unlocked_database(s).has_value());

  auto events = logs.with_message("database paths resolved");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "db");
  EXPECT_EQ(events[0].field("db_path"), (data / "quenterra.db3").string());
  // The salt file sits beside the database and takes its full name plus ".salt", so the ".db3"
  // ending stays. Both existence fields are "false" because nothing had been created at either
  // path.
  EXPECT_EQ(events[0].field("salt_path"), (data / "quenterra.db3.salt").string());
  EXPECT_EQ(events[0].field("salt_exists"), "false");
  EXPECT_EQ(events[0].field("db_exists"), "false");
  // Only the presence of the field is checked, because its value depends on how the tests were
  // built.
  EXPECT_TRUE(events[0].has_field("debug_build"));
}

// A relative path other than the default name is not joined to the data folder, even though that
// folder is set up as usual.
TEST(SetupApp, KeepsAnyOtherDatabaseSettingAsItIs) {
  TempDir tmp;
  ScopedEnv appdata("APPDATA", tmp.path().string());
  auto state = app::setup_app(settings_with("elsewhere/my.db3"), std::make_shared<NullAppHandle>());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)->db_path, "elsewhere/my.db3");
}

TEST(SetupApp, FailsWithTheIoTextWhenTheDiagnosticsFolderCannotBeMade) {
  TempDir tmp;
  ScopedEnv appdata("APPDATA", tmp.path().string());
  std::filesystem::create_directories(tmp.path() / "pro.tolvarin");
  // A regular file now occupies the name of the folder that setup needs, so creating
  // "support/diagnostics" below it must fail.
  test::write_file(tmp.path() / "pro.tolvarin" / "support", "a file in the way");
  auto state = app::setup_app(settings_with("quenterra.db3"), std::make_shared<NullAppHandle>());
  ASSERT_FALSE(state.has_value());
  // The expected text is taken from the system's own error category, since its wording differs
  // between platforms and C libraries.
  EXPECT_EQ(state.error(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST(ConfigThread, RunsOnAThreadWithTheRequestedStack) {
  // The lambda writes this local by reference and it is read right after the call, so
  // run_on_thread_with_stack may not return before its thread has finished.
  std::size_t stack = 0;
  ASSERT_TRUE(app::run_on_thread_with_stack(app::kConfigThreadStackBytes, [&] {
    pthread_attr_t attr;
    // A failed ASSERT leaves only the lambda, not the test. The size then stays 0 and the
    // comparison after the call fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  // At least, not exactly: the system may round the requested size up.
  EXPECT_GE(stack, app::kConfigThreadStackBytes);
  auto config = app::build_configuration_on_big_stack();
  EXPECT_EQ(config.version, "0.3.2");
  EXPECT_EQ(config.identifier, "pro.tolvarin");
  EXPECT_EQ(config.main_window.label, "main");
}

// The account file of an older layout is upgraded while the program sets
// up, and the interface hears once that a new sign-in is required.
TEST(SetupApp, UpgradesTheAccountFileAndAsksForANewSignInOnce) {
  TempDir tmp;
  ScopedEnv appdata("APPDATA", tmp.path().string());
  const auto data = tmp.path() / "pro.tolvarin";
  std::filesystem::create_directories(data);
  // Layout 1 still holds an auth_token. The upgrade must drop that line, keep device_id and raise
  // the version to 2.
  test::write_file(data / "config.toml", "config_schema_version = 1\ndevice_id = \"dev\"\nauth_token = \"at\"\n");
  auto handle = std::make_shared<RecordingHandle>();
  ASSERT_TRUE(app::setup_app(settings_with("quenterra.db3"), handle));
  EXPECT_EQ(handle->events, std::vector<std::string>{R"(license://reauth-required {"reason":"migration_keycloak"})"});
  EXPECT_EQ(test::read_file(data / "config.toml"), "config_schema_version = 2\ndevice_id = \"dev\"\n");
  // The second setup finds the file already at version 2, so it has nothing to upgrade and the
  // shared handle still holds just the first event.
  ASSERT_TRUE(app::setup_app(settings_with("quenterra.db3"), handle));
  EXPECT_EQ(handle->events.size(), 1u);
}

// A first start has no login to end: its account file is written in the
// current layout and the sign-in screen carries no security-update message.
TEST(SetupApp, AFirstStartWritesTheAccountFileWithoutAskingForANewSignIn) {
  TempDir tmp;
  ScopedEnv appdata("APPDATA", tmp.path().string());
  auto handle = std::make_shared<RecordingHandle>();
  ASSERT_TRUE(app::setup_app(settings_with("quenterra.db3"), handle));
  // front() runs only when the check fails, because the streamed part is evaluated only then; on
  // the empty list of a passing run it would be undefined.
  EXPECT_TRUE(handle->events.empty()) << handle->events.front();
  EXPECT_EQ(test::read_file(tmp.path() / "pro.tolvarin" / "config.toml"), "config_schema_version = 2\n");
}
