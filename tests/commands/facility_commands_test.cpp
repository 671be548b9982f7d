// The shell's facility commands that the core answers for both transports:
// the link opener within its scope, the native dialogs, the path facility;
// each reached through the dispatcher and its permission check.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "commands/registry.h"
#include "support/recording_dialogs.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace tolvarin;
using app::Json;
using tolvarin::test::ScopedEnv;

namespace {

using test::RecordingDialogs;

// Stands in for the running shell: the dispatcher reaches the link opener and the native dialogs
// through it, and both are recorders, so a test scripts their answers and reads back what was
// asked of them. Events are dropped.
class FacilitiesHandle final : public app::AppHandle {
 public:
  void emit(std::string_view, const Json&) override {}
  platform::Opener& opener() override { return opener_; }
  // Null is how a transport without a window says that it has no dialogs. The flag is read at each
  // call, so a test can flip it between two commands on the same handle.
  platform::FileDialogs* dialogs() override { return with_dialogs ? &recorded_dialogs : nullptr; }
  platform::RecordingOpener opener_;
  RecordingDialogs recorded_dialogs;
  bool with_dialogs = true;
};

// Runs commands through a real dispatcher, so each call passes the permission check and the
// argument decoding before a facility sees it.
struct Facilities : ::testing::Test {
  std::shared_ptr<FacilitiesHandle> handle = std::make_shared<FacilitiesHandle>();
  std::shared_ptr<app::AppState> state = [] {
    app::AppStateInit init;
    // Lies outside the `pro.tolvarin` directory under APPDATA, so an `appLog` answer can only have
    // come from the state and not from the environment.
    init.log_dir = "/r/appdata/quenterra/logs";
    return std::make_shared<app::AppState>(std::move(init));
  }();
  // Must stay below `handle` and `state`: members are initialised in declaration order, and this
  // initialiser uses both.
  app::Dispatcher dispatcher{state, handle, std::make_shared<const app::CommandTable>(app::core_commands()),
                             std::make_shared<const app::CommandTable>(app::facility_commands())};

  // Turns the callback style of dispatch into a plain return value. The promise sits behind a
  // shared pointer because std::promise can only be moved, while a lambda holding the pointer can
  // be copied; the callback also keeps the promise alive by itself.
  app::Answer call(std::string name, Json payload = Json::object()) {
    auto promise = std::make_shared<std::promise<app::Answer>>();
    auto future = promise->get_future();
    dispatcher.dispatch(app::Request{std::move(name), std::move(payload)},
                        [promise](app::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }
  // A success, or an error that is not a string, becomes a marker text. The comparison in the test
  // then fails with something readable instead of get<std::string>() throwing.
  static std::string refusal(const app::Answer& a) {
    return a.has_value() || !a.error().is_string() ? "<not a text refusal>" : a.error().get<std::string>();
  }
};

}  // namespace

TEST_F(Facilities, TheOpenerOpensWebAndMailLinksOnly) {
  for (const char* url : {"https://tolvarin.app/support?locale=fr", "http://x", "mailto:a@b.c", "tel:+33123"}) {
    EXPECT_EQ(call("plugin:opener|open_url", Json{{"url", url}}), Json(nullptr)) << url;
  }
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "tolvarin://auth/callback", "/usr/bin/xterm", "HTTPS://upper"}) {
    EXPECT_EQ(refusal(call("plugin:opener|open_url", Json{{"url", url}})),
              std::string("Not allowed to open url ") + url);
  }
  // The recorder holds the four accepted links in call order, which shows that the refused ones
  // were stopped before the opener.
  EXPECT_EQ(handle->opener_.opened(), (std::vector<std::string>{"https://tolvarin.app/support?locale=fr", "http://x",
                                                                "mailto:a@b.c", "tel:+33123"}));

  handle->opener_.fail_with("no browser");
  EXPECT_EQ(refusal(call("plugin:opener|open_url", Json{{"url", "https://x"}})), "no browser");
  // The opener is still set to fail, yet the answer is about the missing key: arguments are
  // decoded before the opener is called.
  EXPECT_EQ(refusal(call("plugin:opener|open_url")),
            "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing required "
            "key url");
}

TEST_F(Facilities, DialogsAnswerWithThePathsChosen) {
  Json backup_options = {
      {"options",
       {{"multiple", false}, {"filters", Json::array({{{"name", "TolVarin Backup"}, {"extensions", {"tlbackup"}}}})}}}};
  // The recorder gives this answer until it is replaced. With `multiple` false, a single path
  // comes back as a bare string, not as an array of one.
  handle->recorded_dialogs.answer = std::vector<std::string>{"/home/ana/b.tlbackup"};
  EXPECT_EQ(call("plugin:dialog|open", backup_options), Json("/home/ana/b.tlbackup"));

  // An empty list is how the dialogs report a cancel. The page gets null as a success, not a
  // refusal.
  handle->recorded_dialogs.answer = std::vector<std::string>{};
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}, {"title", "Dossier d'export"}}}}),
            Json(nullptr))
      << "cancelled";

  // The same two paths serve both calls below: with `multiple` true the page gets the array, and
  // without options only the first path.
  handle->recorded_dialogs.answer = std::vector<std::string>{"/a", "/b"};
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", true}, {"defaultPath", "/home/ana"}}}}),
            Json::array({"/a", "/b"}));
  EXPECT_EQ(call("plugin:dialog|open"), Json("/a")) << "no options: one file";

  // Four dialogs have been shown so far, the cancelled one included. The check is an ASSERT
  // because the lines below index into the list.
  ASSERT_EQ(handle->recorded_dialogs.asked.size(), 4u);
  const auto& backup = handle->recorded_dialogs.asked[0];
  EXPECT_FALSE(backup.directory);
  EXPECT_FALSE(backup.multiple);
  ASSERT_EQ(backup.filters.size(), 1u);
  EXPECT_EQ(backup.filters[0].name, "TolVarin Backup");
  EXPECT_EQ(backup.filters[0].extensions, std::vector<std::string>{"tlbackup"});
  EXPECT_TRUE(handle->recorded_dialogs.asked[1].directory);
  EXPECT_EQ(handle->recorded_dialogs.asked[1].title, "Dossier d'export");
  EXPECT_EQ(handle->recorded_dialogs.asked[2].default_path, "/home/ana");

  // The wrong type sits in the nested `directory`, but the refusal names the top-level argument
  // `options`.
  EXPECT_EQ(
      refusal(call("plugin:dialog|open", {{"options", {{"directory", "yes"}}}})),
      "invalid args `options` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean");
  handle->recorded_dialogs.answer = std::unexpected(std::string("portal failed"));
  EXPECT_EQ(refusal(call("plugin:dialog|open")), "portal failed");

  handle->with_dialogs = false;  // the loopback server has no window to show them over
  // The command is granted, so it passes the permission check. Without dialogs it is then answered
  // as unknown, in a different wording from the ACL refusal.
  EXPECT_EQ(refusal(call("plugin:dialog|open")), "Command plugin:dialog|open not found");
}

TEST_F(Facilities, PathsResolveByNameAndJoin) {
  // Set after the fixture has built the dispatcher, so the answers below show that the variables
  // are read when the command runs.
  ScopedEnv appdata("APPDATA", "/r/appdata");
  ScopedEnv home("HOME", "/h/ana");
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "appData"}}), Json("/r/appdata/pro.tolvarin"));
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "appLog"}}), Json("/r/appdata/quenterra/logs"));
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "home"}}), Json("/h/ana"));
  // A well-formed name that the facility does not know gets its own text, while a value of the
  // wrong type, as in the next check, gets the decoder's.
  EXPECT_EQ(refusal(call("plugin:path|resolve_directory", {{"directory", "resource"}})),
            "unknown directory `resource`");
  EXPECT_EQ(refusal(call("plugin:path|resolve_directory", {{"directory", 4}})),
            "invalid args `directory` for command `plugin:path|resolve_directory`: invalid type: integer `4`, "
            "expected a string");

  // Traced: `/home/ana` plus `exports/../factures` gives `/home/ana/factures` once `..` has
  // cancelled `exports`; the empty piece adds nothing; `f.pdf` ends the path.
  EXPECT_EQ(call("plugin:path|join", {{"paths", {"/home/ana", "exports/../factures", "", "f.pdf"}}}),
            Json("/home/ana/factures/f.pdf"));
  // Nothing to join gives the empty string, not `.` and not a refusal.
  EXPECT_EQ(call("plugin:path|join", {{"paths", Json::array()}}), Json(""));
}

TEST_F(Facilities, NothingOutsideTheGrantRunsWhateverTheTableHolds) {
  // Every transport goes through the same check: a command the page was not
  // granted is refused before any facility could answer it.
  for (const char* name : {"plugin:shell|execute", "plugin:shell|spawn", "plugin:webview|internal_toggle_devtools",
                           "plugin:process|exit", "plugin:tray|new", "plugin:menu|new", "plugin:event|emit",
                           "plugin:opener|reveal_item_in_dir", "plugin:window|set_title"}) {
    // The grant is per command, not per plugin: `reveal_item_in_dir` is refused although
    // `open_url` of the same plugin is allowed. No arguments are sent, and the refusal is still
    // the ACL one, so the check comes before decoding.
    EXPECT_EQ(refusal(call(name)), std::string("Command ") + name + " not allowed by ACL");
  }
  EXPECT_TRUE(handle->opener_.opened().empty());
}
