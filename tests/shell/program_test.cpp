// The built `tolvarin` program as a child process: `--serve` prints its
// address first and answers on it; without `--serve` it needs a display.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "standins/update_standin.h"
#include "support/child_program.h"
#include "support/temp_dir.h"
#include "support/update_release.h"

namespace {

using Child = tolvarin::test::ChildProgram;
std::string program_path() { return tolvarin::test::built_program_path(); }

}  // namespace

TEST(ServeProgram, PrintsItsAddressFirstAnswersOnItAndQuitsWithZero) {
  tolvarin::test::TempDir home;
  Child child({"--serve", "--port", "0"}, {{"APPDATA", home.path().string()},
                                           {"HOME", home.path().string()},
                                           {"TMPDIR", home.path().string()},
                                           {"TOLVARIN_SERVE_TOKEN", "fixed-token-for-test"}});
  ASSERT_TRUE(child.started()) << program_path();
  std::string line = child.first_line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=fixed-token-for-test)")))
      << line;
  int port = std::stoi(m[1].str());

  httplib::Client client("127.0.0.1", port);
  auto res = client.Post("/ipc/get_ai_mode", {{"X-Tolvarin-Token", "fixed-token-for-test"}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"value":"local"})");
  auto locked = client.Post("/ipc/lock_database", {{"X-Tolvarin-Token", "fixed-token-for-test"}}, "{}", "application/json");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->body, R"({"ok":true,"value":null})");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "pro.tolvarin" / "support" / "diagnostics"));

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

TEST(ServeProgram, MakesARandomTokenWhenNoneIsGiven) {
  tolvarin::test::TempDir home;
  Child child({"--serve"}, {{"APPDATA", home.path().string()}, {"HOME", home.path().string()}},
              {"TOLVARIN_SERVE_TOKEN"});
  ASSERT_TRUE(child.started());
  std::string line = child.first_line();
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64})"))) << line;
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 0);
}

TEST(ServeProgram, WithoutServeAndWithoutADisplayItExplainsAndFails) {
  tolvarin::test::TempDir home;
  Child child({}, {{"APPDATA", home.path().string()}, {"HOME", home.path().string()}},
              {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(child.started());
  // No address is printed: nothing is served.
  EXPECT_EQ(child.first_line().find("http://"), std::string::npos);
  EXPECT_EQ(child.wait(), 1);
  Child bad({"--serve", "--port", "99999"}, {{"APPDATA", home.path().string()}});
  EXPECT_EQ(bad.wait(), 2);
}

TEST(ServeProgram, StartsTelemetryAndAnswersTheDiagnosticsCommands) {
  tolvarin::test::TempDir home;
  Child child({"--serve", "--port", "0"}, {{"APPDATA", home.path().string()},
                                           {"HOME", home.path().string()},
                                           {"TMPDIR", home.path().string()},
                                           {"TOLVARIN_SERVE_TOKEN", "fixed-token-for-test"}},
              {"MODE", "SENTRY_ENV", "SENTRY_DSN_DEV", "SENTRY_DSN_PROD", "SENTRY_RELEASE", "SENTRY_TELEMETRY_ENABLED",
               "CI_COMMIT_TAG", "TOLVARIN_ENV"});
  ASSERT_TRUE(child.started());
  std::smatch m;
  std::string line = child.first_line();
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=.*)"))) << line;
  httplib::Client client("127.0.0.1", std::stoi(m[1].str()));
  const httplib::Headers token{{"X-Tolvarin-Token", "fixed-token-for-test"}};

  auto consent = client.Post("/ipc/set_telemetry_consent", token, R"({"granted":true})", "application/json");
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->body, R"({"ok":true,"value":null})");
  auto bundle = client.Post("/ipc/export_diagnostics_bundle", token, "{}", "application/json");
  ASSERT_TRUE(bundle);
  EXPECT_NE(bundle->body.find(R"("ok":true)"), std::string::npos) << bundle->body;
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);

  // The log of the run: telemetry announced itself after the pipeline was
  // installed, the consent and the bundle were logged, and the bundle holds
  // a copy of that log file and a summary that saw the consent.
  const auto logs = home.path() / "quenterra" / "logs";
  std::string text;
  std::string log_name;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    log_name = e.path().filename().string();
    text += tolvarin::test::read_file(e.path());
  }
  EXPECT_NE(text.find("telemetry: telemetry config"), std::string::npos) << text;
  EXPECT_NE(text.find("sentry_environment=\"development\" sentry_release_resolved=\"v0.3.2\""), std::string::npos)
      << text;
  EXPECT_EQ(text.find("sentry_dsn_host"), std::string::npos) << text;
  EXPECT_NE(text.find("telemetry: telemetry consent updated granted=true"), std::string::npos) << text;
  EXPECT_NE(text.find("support: diagnostics bundle created"), std::string::npos) << text;

  const auto diagnostics = home.path() / "pro.tolvarin" / "support" / "diagnostics";
  std::vector<std::filesystem::path> bundles(std::filesystem::directory_iterator(diagnostics), {});
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(bundles[0] / log_name));
  const std::string summary = tolvarin::test::read_file(bundles[0] / "diagnostics.json");
  EXPECT_NE(summary.find("\"telemetry_consent_granted\": true"), std::string::npos) << summary;
}

// The program copied into a folder of its own updates itself from the
// stand-in to a copy whose version was bumped, ends, and its next start runs
// the new version.
TEST(ServeProgram, InstallsAnUpdateAndItsNextStartRunsTheNewVersion) {
  namespace fs = std::filesystem;
  tolvarin::test::TempDir home;
  const fs::path app = home.path() / "app";
  const fs::path published = home.path() / "published";
  fs::create_directories(app);
  fs::create_directories(published);
  fs::copy_file(program_path(), app / "tolvarin");
  fs::permissions(app / "tolvarin", fs::perms::owner_all);

  std::string bumped = tolvarin::test::read_file(program_path());
  const std::string from("0.3.2\0", 6), to("0.3.3\0", 6);
  int replaced = 0;
  for (auto at = bumped.find(from); at != std::string::npos; at = bumped.find(from, at + to.size())) {
    bumped.replace(at, from.size(), to);
    ++replaced;
  }
  ASSERT_GT(replaced, 0);

  auto server = tolvarin::standins::make_update_server(published);
  ASSERT_TRUE(server->start());
  const auto key = tolvarin::test::make_signing_key(home.path() / "keys");
  tolvarin::test::make_package(published / "tolvarin.tar.gz", {{"tolvarin", bumped}});
  tolvarin::test::publish_manifest(published, "0.3.3", server->base_url() + "/tolvarin-downloads/tolvarin.tar.gz",
                                   tolvarin::test::sign_file(key, published / "tolvarin.tar.gz"));

  const std::map<std::string, std::string> env = {
      {"APPDATA", home.path().string()},
      {"HOME", home.path().string()},
      {"TMPDIR", home.path().string()},
      {"TOLVARIN_SERVE_TOKEN", "fixed-token-for-test"},
      {"TOLVARIN_UPDATE_ENDPOINT", server->base_url() + "/tolvarin-downloads/latest.json"},
      {"TOLVARIN_UPDATE_PUBKEY", key.public_key}};
  const std::string copy = (app / "tolvarin").string();
  {
    Child before({"--version"}, env, {"TOLVARIN_INSTALL_DIR"}, copy);
    EXPECT_EQ(before.first_line(), "tolvarin 0.3.2");
    EXPECT_EQ(before.wait(), 0);
  }

  Child child({"--serve"}, env, {"TOLVARIN_INSTALL_DIR"}, copy);
  ASSERT_TRUE(child.started());
  std::smatch m;
  const std::string line = child.first_line();
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/.*)"))) << line;
  httplib::Client client("127.0.0.1", std::stoi(m[1].str()));
  const httplib::Headers token{{"X-Tolvarin-Token", "fixed-token-for-test"}};
  auto check = client.Post("/ipc/plugin:updater%7Ccheck", token, "{}", "application/json");
  ASSERT_TRUE(check);
  const auto offer = nlohmann::json::parse(check->body);
  ASSERT_TRUE(offer["ok"].get<bool>()) << check->body;
  EXPECT_EQ(offer["value"]["version"], "0.3.3");
  EXPECT_EQ(offer["value"]["currentVersion"], "0.3.2");
  // The program ends once the update is staged: the answer may never come.
  (void)client.Post("/ipc/plugin:updater%7Cdownload_and_install", token,
                    nlohmann::json{{"rid", offer["value"]["rid"]}}.dump(), "application/json");
  EXPECT_EQ(child.wait(), 0);

  Child after({"--version"}, env, {"TOLVARIN_INSTALL_DIR"}, copy);
  EXPECT_EQ(after.first_line(), "tolvarin 0.3.3");
  EXPECT_EQ(after.wait(), 0);
  EXPECT_FALSE(fs::exists(app / ".tolvarin-update"));
}
