// The built `tolvarin` program as a child process: `--serve` prints its
// address first and answers on it; without `--serve` it needs a display.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "standins/update_standin.h"
#include "support/program_child.h"
#include "support/temp_dir.h"
#include "support/update_release.h"

namespace {

using tolvarin::test::program_path;
using Child = tolvarin::test::ProgramChild;

}  // namespace

// The fixed token makes the address and the answers predictable, so they can be compared as whole
// texts. The order counts: the address line gives the port for the requests, the socket is looked
// for while the child lives, and again only after wait().
TEST(ServeProgram, PrintsItsAddressFirstAnswersOnItAndQuitsWithZero) {
  tolvarin::test::TempDir home;
  const auto runtime = home.path() / "runtime";
  std::filesystem::create_directory(runtime);
  // The XDG specification asks for a runtime folder with mode 0700; create_directory alone would
  // leave the mode to the umask. permissions() replaces the whole mode by default, so nothing is
  // left for group or others.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  Child child({"--serve", "--port", "0"}, {{"APPDATA", home.path().string()},
                                           {"HOME", home.path().string()},
                                           {"TMPDIR", home.path().string()},
                                           {"XDG_RUNTIME_DIR", runtime.string()},
                                           {"TOLVARIN_SERVE_TOKEN", "fixed-token-for-test"}});
  ASSERT_TRUE(child.started()) << program_path();
  std::string line = child.first_line();
  std::smatch m;
  // An ASSERT, because m[1] is read next and std::stoi throws on an empty text. The match points
  // into `line`, which must therefore stay alive and unchanged while `m` is used.
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=fixed-token-for-test)")))
      << line;
  int port = std::stoi(m[1].str());

  httplib::Client client("127.0.0.1", port);
  auto res = client.Post("/ipc/get_ai_mode", {{"X-Tolvarin-Token", "fixed-token-for-test"}}, "{}", "application/json");
  ASSERT_TRUE(res);
  // The body is compared as text, not as parsed JSON, so key order and spacing count too.
  EXPECT_EQ(res->body, R"({"ok":true,"value":"local"})");
  // No password was saved and nothing was unlocked in this run: locking must succeed all the same,
  // with a null value.
  auto locked = client.Post("/ipc/lock_database", {{"X-Tolvarin-Token", "fixed-token-for-test"}}, "{}", "application/json");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->body, R"({"ok":true,"value":null})");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "pro.tolvarin" / "support" / "diagnostics"));
  // It takes later starts' links through its instance socket, and removes
  // the socket's file when it ends.
  const auto socket = runtime / "pro.tolvarin.instance";
  // The socket may appear later than the address line, so its file is polled: at most 1000 sleeps
  // of 10 ms, about 10 s, ending as soon as it exists. The check after the loop reports a socket
  // that never came.
  for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) ::usleep(10'000);
  EXPECT_TRUE(std::filesystem::exists(socket));

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// One running copy per data folder; copies with folders of their own run side
// by side.
TEST(ServeProgram, ASecondCopyOnDataInUseRefusesToStart) {
  namespace fs = std::filesystem;
  tolvarin::test::TempDir root;
  // Makes the folder as well as the settings that point at it. The same name twice gives the same
  // folder, as create_directories accepts one that exists: env("a") used for both copies is what
  // makes them collide.
  auto env = [&](const std::string& name) {
    const fs::path home = root.path() / name;
    fs::create_directories(home);
    return std::map<std::string, std::string>{{"APPDATA", home.string()},
                                              {"HOME", home.string()},
                                              {"TMPDIR", home.string()},
                                              {"TOLVARIN_SERVE_TOKEN", "fixed-token-for-test"}};
  };
  const std::regex address(R"(http://127\.0\.0\.1:\d+/.*)");
  // Takes the map by value, so the settings from env() get the database path added without
  // changing the caller's. Two copies then have separate data folders and one database between
  // them.
  auto shared_database = [&](std::map<std::string, std::string> e) {
    e["QUENTERRA_DB_PATH"] = (root.path() / "shared" / "quenterra.db3").string();
    return e;
  };
  fs::create_directories(root.path() / "shared");
  struct Case {
    const char* name;
    std::map<std::string, std::string> first, second;
    // The folder the refusal must name. In the second case it is the database's folder, not the
    // data folder of either copy.
    fs::path held;
  };
  const Case cases[] = {
      {"the same data folder", env("a"), env("a"), root.path() / "a" / "pro.tolvarin"},
      {"the same database in a folder of its own", shared_database(env("b")), shared_database(env("c")),
       root.path() / "shared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child first({"--serve", "--port", "0"}, c.first);
    // Waiting for the first copy's address makes sure it is already running before the second is
    // started; otherwise either of the two could be the one refused.
    ASSERT_TRUE(std::regex_match(first.first_line(), address));
    Child second({"--serve", "--port", "0"}, c.second, {}, program_path(), true);
    const std::string said = second.all_output();
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(said.find("another copy of Tolvarin is already running on the data folder " + c.held.string()),
              std::string::npos)
        << said;
    // A copy that refuses must do so before it prints an address, or a caller could take it for a
    // serving one.
    EXPECT_EQ(said.find("http://"), std::string::npos) << said;
    // Once the first copy has ended, the folder is free again.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    // Started with the very settings that were refused a moment ago, which shows that the running
    // copy was the obstacle and not the settings.
    Child again({"--serve", "--port", "0"}, c.second);
    EXPECT_TRUE(std::regex_match(again.first_line(), address));
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
  }

  // Both are started before either address is read, and neither is signalled until both have been,
  // so the two copies really run at the same time.
  Child one({"--serve", "--port", "0"}, env("d"));
  Child other({"--serve", "--port", "0"}, env("e"));
  EXPECT_TRUE(std::regex_match(one.first_line(), address));
  EXPECT_TRUE(std::regex_match(other.first_line(), address));
  one.signal(SIGTERM);
  other.signal(SIGTERM);
  EXPECT_EQ(one.wait(), 0);
  EXPECT_EQ(other.wait(), 0);
}

TEST(ServeProgram, MakesARandomTokenWhenNoneIsGiven) {
  tolvarin::test::TempDir home;
  // The list after the settings names variables the child must not inherit: a token set in the
  // tester's shell would hide the random one. No port is given either, so the pattern accepts
  // whichever is printed.
  Child child({"--serve"}, {{"APPDATA", home.path().string()}, {"HOME", home.path().string()}},
              {"TOLVARIN_SERVE_TOKEN"});
  ASSERT_TRUE(child.started());
  std::string line = child.first_line();
  // 64 hexadecimal digits are 32 bytes.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64})"))) << line;
  // SIGINT here, SIGTERM in the other tests: both must end the program with status 0.
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 0);
}

TEST(ServeProgram, WithoutServeAndWithoutADisplayItExplainsAndFails) {
  tolvarin::test::TempDir home;
  // Both display variables are withheld, so the test gives the same result on a desktop, where the
  // program could otherwise find a display.
  Child child({}, {{"APPDATA", home.path().string()}, {"HOME", home.path().string()}},
              {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(child.started());
  // No address is printed: nothing is served.
  EXPECT_EQ(child.first_line().find("http://"), std::string::npos);
  EXPECT_EQ(child.wait(), 1);
  // 99999 is above 65535, the highest TCP port. Status 2 tells a bad command line from the missing
  // display's 1.
  Child bad({"--serve", "--port", "99999"}, {{"APPDATA", home.path().string()}});
  EXPECT_EQ(bad.wait(), 2);
}

TEST(ServeProgram, StartsTelemetryAndAnswersTheDiagnosticsCommands) {
  tolvarin::test::TempDir home;
  // The withheld variables could come from a developer's shell or a CI job and change the
  // environment, release or consent that the log is checked for below.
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

  // Consent comes before the bundle, because the bundle's summary is checked for it at the end.
  auto consent = client.Post("/ipc/set_telemetry_consent", token, R"({"granted":true})", "application/json");
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->body, R"({"ok":true,"value":null})");
  auto bundle = client.Post("/ipc/export_diagnostics_bundle", token, "{}", "application/json");
  ASSERT_TRUE(bundle);
  EXPECT_NE(bundle->body.find(R"("ok":true)"), std::string::npos) << bundle->body;
  child.signal(SIGTERM);
  // The logs are read only once the process has ended, when it can write nothing more to them.
  EXPECT_EQ(child.wait(), 0);

  // The log of the run: telemetry announced itself after the pipeline was
  // installed, the consent and the bundle were logged, and the bundle holds
  // a copy of that log file and a summary that saw the consent.
  const auto logs = home.path() / "quenterra" / "logs";
  std::string text;
  std::string log_name;
  // The texts are joined, so the checks need not know the file's name. `log_name` keeps the last
  // name seen, which the bundle's copy of the log must bear.
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    log_name = e.path().filename().string();
    text += tolvarin::test::read_file(e.path());
  }
  EXPECT_NE(text.find("telemetry: telemetry config"), std::string::npos) << text;
  // The version is spelled out here and in the update test below, so raising the program's version
  // means changing both.
  EXPECT_NE(text.find("sentry_environment=\"development\" sentry_release_resolved=\"v0.3.2\""), std::string::npos)
      << text;
  EXPECT_EQ(text.find("sentry_dsn_host"), std::string::npos) << text;
  EXPECT_NE(text.find("telemetry: telemetry consent updated granted=true"), std::string::npos) << text;
  EXPECT_NE(text.find("support: diagnostics bundle created"), std::string::npos) << text;

  const auto diagnostics = home.path() / "pro.tolvarin" / "support" / "diagnostics";
  // The empty braces make the end iterator, so the vector takes each entry of the folder. Its size
  // is asserted because bundles[0] is read next.
  std::vector<std::filesystem::path> bundles(std::filesystem::directory_iterator(diagnostics), {});
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(bundles[0] / log_name));
  const std::string summary = tolvarin::test::read_file(bundles[0] / "diagnostics.json");
  EXPECT_NE(summary.find("\"telemetry_consent_granted\": true"), std::string::npos) << summary;
}

TEST(TolvarinProgram, HelpPrintsUsageAndTouchesNothing) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    tolvarin::test::TempDir home;
    // All four folder variables name the same empty folder, so a single is_empty check catches a
    // file made through any of them.
    Child child({flag},
                {{"APPDATA", home.path().string()},
                 {"HOME", home.path().string()},
                 {"XDG_DATA_HOME", home.path().string()},
                 {"TMPDIR", home.path().string()}},
                {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.first_line(), "usage: tolvarin [--automation] [tolvarin://…]");
    EXPECT_EQ(child.wait(), 0);
    // No log folder, no data folder: nothing was started.
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  }
}

// Everything a descriptor gives until `marker` has been seen, or until
// nothing more comes for 30 s.
std::string read_until(int fd, std::string_view marker) {
  std::string text;
  char buffer[4096];
  // The whole text is searched again after each read, so a marker split between two reads is still
  // found: "database pa" followed by "ths resolved" matches on the second pass.
  while (text.find(marker) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The 30,000 ms apply to each wait, not to the whole call. A timeout gives 0 and an error -1;
    // both end the loop.
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A pipe gives 0 once every write end is closed; a Linux pseudo-terminal gives an error
    // instead once its other side is closed. Both mean that nothing more will come.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // The text may lack the marker, so callers have to check what they got.
  return text;
}

TEST(ServeProgram, ColoursItsLogLinesOnlyOnATerminal) {
  struct Case {
    const char* what;
    bool terminal;
    const char* no_color;
    bool coloured;
  };
  for (const Case& c : {Case{"a pipe", false, nullptr, false}, Case{"a terminal", true, nullptr, true},
                        Case{"a terminal with NO_COLOR", true, "1", false}}) {
    SCOPED_TRACE(c.what);
    // Where stderr goes: the write end of a pipe, or a terminal's other side.
    int reader = -1;
    int writer = -1;
    if (c.terminal) {
      // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal.
      // grantpt and unlockpt must both succeed before the other side can be opened by its name.
      reader = ::posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(reader, 0);
      ASSERT_EQ(::grantpt(reader), 0);
      ASSERT_EQ(::unlockpt(reader), 0);
      writer = ::open(::ptsname(reader), O_RDWR | O_NOCTTY);
    } else {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      reader = ends[0];
      writer = ends[1];
    }
    ASSERT_GE(writer, 0);
    tolvarin::test::TempDir home;
    std::map<std::string, std::string> env{{"APPDATA", home.path().string()},
                                           {"HOME", home.path().string()},
                                           {"TMPDIR", home.path().string()},
                                           {"TOLVARIN_LOG", "info"}};
    // NO_COLOR is also in the list of withheld names, so that the tester's own value never decides
    // a case. The third case counts on the value given here winning over that list.
    if (c.no_color != nullptr) env["NO_COLOR"] = c.no_color;
    // The test closes its own writer right after the child has been given it. Were it kept open,
    // read_until would see no end if the child died early, and would sit out its 30 s.
    Child child({"--serve", "--port", "0"}, env, {"NO_COLOR"}, program_path(), false, writer);
    ::close(writer);
    ASSERT_TRUE(child.started());
    const std::string log = read_until(reader, "database paths resolved");
    EXPECT_NE(log.find("INFO"), std::string::npos) << log;
    // ESC followed by "[" opens a terminal colour sequence. Comparing the two booleans checks both
    // directions: present when colour is expected, absent when not.
    EXPECT_EQ(log.find("\x1b[") != std::string::npos, c.coloured) << log;
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    ::close(reader);
  }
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
  // The update replaces the program's file, so it is run on a copy; the built program that the
  // other tests start stays as it was.
  fs::copy_file(program_path(), app / "tolvarin");
  fs::permissions(app / "tolvarin", fs::perms::owner_all);

  std::string bumped = tolvarin::test::read_file(program_path());
  // The explicit length 6 keeps the final NUL, so only texts ending in the version match: "v0.3.2"
  // does, "0.3.20" does not. Both texts have the same length, so nothing else in the executable
  // moves.
  const std::string from("0.3.2\0", 6), to("0.3.3\0", 6);
  int replaced = 0;
  for (auto at = bumped.find(from); at != std::string::npos; at = bumped.find(from, at + to.size())) {
    bumped.replace(at, from.size(), to);
    ++replaced;
  }
  // With nothing replaced, the published program would still call itself 0.3.2, and the test would
  // fail much later with a less telling message.
  ASSERT_GT(replaced, 0);

  auto server = tolvarin::standins::make_update_server(published);
  ASSERT_TRUE(server->start());
  const auto key = tolvarin::test::make_signing_key(home.path() / "keys");
  // The order is fixed: the signature is made over the finished archive, and the manifest carries
  // both that signature and the address of the server started above.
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
    // The starting point: without it, the 0.3.3 seen at the end would not prove that the update
    // changed anything.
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
  // %7C is the encoded "|" of the command name `plugin:updater|check`.
  auto check = client.Post("/ipc/plugin:updater%7Ccheck", token, "{}", "application/json");
  ASSERT_TRUE(check);
  const auto offer = nlohmann::json::parse(check->body);
  // An ASSERT, because the fields of "value" are read next, and operator[] on a const JSON object
  // must not be given a missing key. The `rid` found there is what the install request sends back.
  ASSERT_TRUE(offer["ok"].get<bool>()) << check->body;
  EXPECT_EQ(offer["value"]["version"], "0.3.3");
  EXPECT_EQ(offer["value"]["currentVersion"], "0.3.2");
  // The program ends once the update is staged: the answer may never come.
  (void)client.Post("/ipc/plugin:updater%7Cdownload_and_install", token,
                    nlohmann::json{{"rid", offer["value"]["rid"]}}.dump(), "application/json");
  // No signal is sent here: wait() returns because the program ends by itself after staging the
  // update.
  EXPECT_EQ(child.wait(), 0);

  // Started from the same path as `before`, so a new version number means the file at that path
  // was replaced.
  Child after({"--version"}, env, {"TOLVARIN_INSTALL_DIR"}, copy);
  EXPECT_EQ(after.first_line(), "tolvarin 0.3.3");
  EXPECT_EQ(after.wait(), 0);
  // Checked only after the new version has run, so the folder may be removed either by the update
  // or by that next start.
  EXPECT_FALSE(fs::exists(app / ".tolvarin-update"));
}
