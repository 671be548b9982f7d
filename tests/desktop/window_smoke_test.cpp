// The real window under Xvfb, driven through WebKitWebDriver and the session
// bus: the embedded interface from its own scheme with its security policy,
// commands on the native channel, menu events, the hand-off of a later start
// (with a session bus and without one), and quitting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "app/app_config.h"
#include "app/embedded_assets.h"
#include "harness.h"
#include "standins/account_standin.h"
#include "support/temp_dir.h"

using namespace tolvarin::test::desktop;
using tolvarin::test::TempDir;

namespace {

constexpr const char* kAppId = "pro.tolvarin";
constexpr const char* kLink = "tolvarin://auth/callback?code=c0de&state=s7a7e";

// One call on the native channel, answered with the wrapper's JSON text.
constexpr const char* kCallScript = R"(
  const [message, done] = arguments;
  window.webkit.messageHandlers.ipc.postMessage(message).then(done, (e) => done('rejected: ' + e));
)";

// Records every event the shell hands to the page, whoever sets the page's
// own handler afterwards (it is still called).
constexpr const char* kRecorderScript = R"(
  if (!window.__seen) {
    window.__seen = [];
    let inner = window.__shellEmit;
    Object.defineProperty(window, '__shellEmit', {
      configurable: true,
      get() {
        return (name, payload) => {
          window.__seen.push([name, payload]);
          if (typeof inner === 'function') inner(name, payload);
        };
      },
      set(f) { inner = f; },
    });
  }
  return true;
)";

// Resolves with the payload (as JSON text) of the first recorded `name`.
constexpr const char* kWaitForEventScript = R"(
  const [name, done] = arguments;
  const look = () => {
    const hit = window.__seen.find((e) => e[0] === name);
    if (hit) done(JSON.stringify(hit[1])); else setTimeout(look, 10);
  };
  look();
)";

// What the program wrote, shown when its window does not come.
std::string output_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string call_message(const std::string& command, const Json& payload = Json::object()) {
  return Json{{"command", command}, {"payload", payload}}.dump();
}

class Desktop : public ::testing::Test {
 protected:
  void start(bool with_bus) {
    x_ = std::make_unique<XServer>(home_.path());
    ASSERT_TRUE(x_->ok()) << "Xvfb did not start";
    if (with_bus) {
      bus_ = std::make_unique<SessionBus>(home_.path());
      ASSERT_TRUE(bus_->ok()) << "dbus-daemon did not start";
    }
    // Without a bus: an address where nothing answers.
    env_ = program_env(home_.path(), x_->display(),
                       with_bus ? bus_->address() : "unix:path=" + (home_.path() / "no-bus").string());
  }

  void start_window(const std::vector<std::string>& extra_args = {}) {
    driver_ = std::make_unique<WebDriver>(env_, home_.path());
    ASSERT_TRUE(driver_->ok()) << "WebKitWebDriver did not start";
    std::vector<std::string> args{"--automation"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto session = driver_->start_session(args);
    ASSERT_TRUE(session) << session.error();
  }

  std::string call(const std::string& message) {
    Json answer = driver_->execute_async(kCallScript, Json::array({message}));
    return answer.is_string() ? answer.get<std::string>() : answer.dump();
  }

  void listen(const std::string& event) {
    driver_->execute(kRecorderScript);
    EXPECT_TRUE(Json::parse(call(call_message("plugin:event|listen", {{"event", event}})))["ok"].get<bool>());
  }

  std::string wait_for_event(const std::string& name) {
    Json got = driver_->execute_async(kWaitForEventScript, Json::array({name}));
    return got.is_string() ? got.get<std::string>() : got.dump();
  }

  // Waits until the program's log holds `text`.
  bool wait_for_log(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_logs(home_.path() / "appdata").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // That the link reached the page: the built-in interface hands every
  // deep link to the account's callback command (which logs the address
  // without its query); without an interface, the event itself is watched.
  void expect_link_reached_the_page() {
    if (!tolvarin::app::embedded_assets().empty()) {
      EXPECT_TRUE(wait_for_log("handle_deep_link_callback: tolvarin://auth/callback"))
          << read_logs(home_.path() / "appdata");
      return;
    }
    listen("deep-link://new-url");
    EXPECT_EQ(wait_for_event("deep-link://new-url"), Json::array({kLink}).dump());
  }

  int run_second_start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{program_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child second(argv, env_, home_.path() / "second.log");
    return second.wait_exit().value_or(-2);
  }

  TempDir home_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<SessionBus> bus_;
  Env env_;
  std::unique_ptr<WebDriver> driver_;
};

}  // namespace

TEST_F(Desktop, OpensTheEmbeddedInterfaceFromItsOwnSchemeUnderItsPolicy) {
  if (tolvarin::app::embedded_assets().empty()) GTEST_SKIP() << "this build has no interface to show";
  start(true);
  start_window();

  EXPECT_EQ(driver_->url(), "app://localhost/");
  XWindows windows(x_->display());
  EXPECT_EQ(windows.count("Tolvarin"), 1) << "one main window titled with the product's name";

  constexpr const char* kFetch = R"(
    const [path, done] = arguments;
    fetch(path).then(
      (r) => done({status: r.status, type: r.headers.get('content-type'), policy: r.headers.get('content-security-policy')}),
      (e) => done({error: String(e)}));
  )";
  const std::string policy = tolvarin::app::desktop_content_security_policy();
  for (const char* path : {"/", "/sessions/42"}) {
    Json page = driver_->execute_async(kFetch, Json::array({path}));
    EXPECT_EQ(page["status"], 200) << path << " " << page.dump();
    EXPECT_EQ(page["type"], "text/html") << path;
    EXPECT_EQ(page["policy"], policy) << path;
  }

  // The interface rendered into its root (its dialogs beside it: the
  // account's sign-in comes first, titled from the dictionary, a file of its
  // own loaded after the main script), and the policy holds: no evaluated
  // script text.
  constexpr const char* kRendered = R"(
    const done = arguments[0];
    const look = () => {
      const root = document.getElementById('root');
      const heading = document.querySelector('h1, h2');
      if (root && root.childElementCount > 0 && heading && heading.innerText.trim().length > 0) done(true);
      else setTimeout(look, 10);
    };
    look();
  )";
  EXPECT_EQ(driver_->execute_async(kRendered), true);
  EXPECT_EQ(driver_->execute("try { return String(eval('1 + 1')); } catch (e) { return e.name; }"), "EvalError");
  // The interface keeps its display preferences in the page's storage.
  EXPECT_EQ(driver_->execute(
                "localStorage.setItem('tolvarin.locale', 'en'); return localStorage.getItem('tolvarin.locale');"),
            "en");

  // Once the fonts are in and two frames have been drawn.
  constexpr const char* kPainted = R"(
    const done = arguments[0];
    document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
  )";
  EXPECT_EQ(driver_->execute_async(kPainted), true);
  const std::string png = driver_->screenshot();
  ASSERT_GT(png.size(), 1000u);
  std::filesystem::create_directories(shots_dir());
  std::ofstream(shots_dir() / "window.png", std::ios::binary) << png;
  // The whole screen as well, with the native menu bar that WebDriver's own
  // picture leaves out.
  Child shot({"import", "-display", x_->display(), "-window", "root", (shots_dir() / "desktop.png").string()}, env_,
             home_.path() / "import.log");
  EXPECT_EQ(shot.wait_exit(), 0);
}

TEST_F(Desktop, CommandsRoundTripAndRefusalsThroughTheNativeChannel) {
  start(true);
  start_window();

  struct Case {
    std::string message;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {call_message("get_ai_mode"), R"({"ok":true,"value":"local"})"},
      {call_message("plugin:app|version"), R"({"ok":true,"value":"0.3.2"})"},
      {call_message("auto_update_enabled"), R"({"ok":true,"value":true})"},
      {call_message("no_such_command_here"), R"({"ok":false,"value":"Command no_such_command_here not found"})"},
      {call_message("plugin:nothing|here"), R"({"ok":false,"value":"Command plugin:nothing|here not allowed by ACL"})"},
      {call_message("plugin:process|restart"),
       R"({"ok":false,"value":"Command plugin:process|restart not allowed by ACL"})"},
      {call_message("plugin:shell|execute", {{"program", "binaries/llama"}}),
       R"({"ok":false,"value":"Command plugin:shell|execute not allowed by ACL"})"},
      {call_message("plugin:webview|internal_toggle_devtools"),
       R"({"ok":false,"value":"Command plugin:webview|internal_toggle_devtools not allowed by ACL"})"},
      {call_message("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
       R"({"ok":false,"value":"Not allowed to open url file:///etc/passwd"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.message), c.answer) << c.message;
  }
  Json garbled = Json::parse(call("not json"));
  EXPECT_EQ(garbled["ok"], false);
  EXPECT_TRUE(garbled["value"].get<std::string>().starts_with("invalid IPC message: ")) << garbled.dump();
  EXPECT_EQ(call(call_message("plugin:path|resolve_directory", {{"directory", "appData"}})),
            Json({{"ok", true}, {"value", (home_.path() / "appdata" / "pro.tolvarin").string()}}).dump());
}

TEST_F(Desktop, MenuItemsReachThePageEvenBeforeItListens) {
  start(true);
  start_window();
  ASSERT_TRUE(wait_for_bus_name(bus_->address(), kAppId));

  // Chosen before the page listens: held, then delivered when it does.
  ASSERT_TRUE(activate_action(bus_->address(), kAppId, "menu.preferences"));
  listen("menu://preferences");
  EXPECT_EQ(wait_for_event("menu://preferences"), R"({"source":"menu"})");

  listen("menu://about");
  ASSERT_TRUE(activate_action(bus_->address(), kAppId, "menu.about"));
  EXPECT_EQ(wait_for_event("menu://about"), R"({"source":"menu"})");
}

// The menu bar speaks the interface's language, whatever the system's: the
// program starts on a system not set to French (LANG=C.UTF-8, no
// APP_LOCALE), and the bar follows each language the interface sends. What
// the window draws is read, not the menu model the application holds.
TEST_F(Desktop, TheMenuBarFollowsTheLanguageTheInterfaceSets) {
  start(true);
  ASSERT_EQ(env_.at("LANG"), "C.UTF-8");
  ASSERT_EQ(env_.count("APP_LOCALE"), 0u);
  start_window();
  ASSERT_TRUE(wait_for_bus_name(bus_->address(), kAppId));
  auto bar = [&] { return menu_bar_labels(bus_->address(), kAppId).value_or(std::vector<std::string>{"(no answer)"}); };
  const std::vector<std::string> french{"Fichier", "Édition", "Aide"};
  const std::vector<std::string> english{"File", "Edit", "Help"};

  if (!tolvarin::app::embedded_assets().empty()) {
    // The interface sends its own language (French on a first start) as it
    // starts; the bar reads French once it has.
    const auto deadline = std::chrono::steady_clock::now() + kSafety;
    while (bar() != french && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(bar(), french) << "after the interface's own start-up call";
  }
  // Each switch shows in the bar by the time the interface has its answer.
  struct Switch {
    const char* locale;
    const std::vector<std::string>& labels;
  };
  for (const Switch& s :
       {Switch{"fr", french}, Switch{"en", english}, Switch{"fr-FR", french}, Switch{"en", english}}) {
    ASSERT_EQ(call(call_message("set_app_locale", {{"locale", s.locale}})), R"({"ok":true,"value":null})");
    EXPECT_EQ(bar(), s.labels) << "after set_app_locale " << s.locale;
  }
}

// The browser sign-in returns through a later start carrying the link.
class SecondStart : public Desktop, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondStart, HandsItsLinkToTheRunningWindowWhichKeepsItForThePage) {
  const bool with_bus = GetParam();
  start(with_bus);
  start_window();

  EXPECT_EQ(run_second_start({kLink}), 0);
  XWindows windows(x_->display());
  EXPECT_EQ(windows.count("Tolvarin"), 1) << "the later start opened no window of its own";

  expect_link_reached_the_page();
  const std::string logs = read_logs(home_.path() / "appdata");
  EXPECT_NE(logs.find(with_bus ? "through=\"session bus\"" : "through=\"instance socket\""), std::string::npos) << logs;
  EXPECT_EQ(logs.find("c0de"), std::string::npos) << "the sign-in code never reaches the log";
}

INSTANTIATE_TEST_SUITE_P(BusOrSocket, SecondStart, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithSessionBus" : "WithoutSessionBus"; });

// A serve copy holds the same data, unknown to the session bus: the window
// does not open beside it; a start carrying a link hands it over.
TEST_F(Desktop, AWindowStartBesideAServeCopyOfTheSameDataOpensNoSecondCopy) {
  start(true);
  const auto serve_log = home_.path() / "serve.log";
  Child serve({program_path(), "--serve", "--port", "0"}, env_, serve_log);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (output_of(serve_log).find("http://127.0.0.1:") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(output_of(serve_log).find("http://127.0.0.1:"), std::string::npos) << output_of(serve_log);

  EXPECT_EQ(run_second_start({}), 1);
  EXPECT_EQ(XWindows(x_->display()).count("Tolvarin"), 0);
  EXPECT_NE(output_of(home_.path() / "second.log")
                .find("another copy of Tolvarin is already running on the data folder " +
                      (home_.path() / "appdata" / "pro.tolvarin").string()),
            std::string::npos)
      << output_of(home_.path() / "second.log");

  EXPECT_EQ(run_second_start({kLink}), 0);
  EXPECT_EQ(XWindows(x_->display()).count("Tolvarin"), 0);
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait_exit(), 0);
  EXPECT_NE(read_logs(home_.path() / "appdata").find("start arguments received arguments=1 deep_links=1"),
            std::string::npos)
      << read_logs(home_.path() / "appdata");
}

TEST_F(Desktop, ALinkGivenAtTheFirstStartWaitsForThePage) {
  start(true);
  start_window({kLink});
  expect_link_reached_the_page();
}

// The whole browser sign-in: the page's sign-in address, the portal (the
// account stand-in) sending the browser back with a code, the system
// starting the program again with that link, the running window taking it
// over and its page completing the exchange, whose verifier the stand-in
// checks. A link with a foreign state is refused on the way.
TEST_F(Desktop, BrowserSignInCompletesThroughASecondStart) {
  if (tolvarin::app::embedded_assets().empty()) GTEST_SKIP() << "the page completes the sign-in";
  tolvarin::standins::AccountStandin account;
  ASSERT_TRUE(account.start());
  account.add_user({"claire.martin@example.org", "Correct-Horse-Battery-42"});
  start(true);
  for (const auto& [name, value] : account.environment()) env_[name] = value;
  start_window();
  auto signed_in = [&] { return Json::parse(call(call_message("get_account_status")))["value"]["signed_in"] == true; };
  EXPECT_FALSE(signed_in());

  Json started = Json::parse(call(call_message("trigger_auth_flow")));
  ASSERT_EQ(started["ok"], true) << started.dump();
  auto callback = account.browser_sign_in(started["value"].get<std::string>());
  ASSERT_TRUE(callback) << callback.error();
  const std::string code =
      callback->substr(callback->find("code=") + 5, callback->find("&state") - callback->find("code=") - 5);

  const std::string forged = "tolvarin://auth/callback?code=" + code + "&state=" + std::string(48, 'F');
  EXPECT_EQ(run_second_start({forged}), 0);
  EXPECT_TRUE(wait_for_log("incoming state mismatch"));
  EXPECT_FALSE(signed_in());

  EXPECT_EQ(run_second_start({*callback}), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!signed_in() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(signed_in());
  std::size_t exchanges = 0;
  for (const auto& r : account.server().requests()) exchanges += r.path == "/oauth/token" ? 1 : 0;
  EXPECT_EQ(exchanges, 1u);
  const std::string logs = read_logs(home_.path() / "appdata");
  EXPECT_NE(logs.find("oauth token persisted in local config"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(code), std::string::npos) << "the code never reaches the log";
}

TEST_F(Desktop, QuitFromTheMenuEndsWithZeroAfterTheLogIsWritten) {
  start(true);
  Child program({program_path()}, env_, home_.path() / "program.log");
  ASSERT_TRUE(wait_for_bus_name(bus_->address(), kAppId));
  XWindows windows(x_->display());
  ASSERT_TRUE(windows.wait_for("Tolvarin"));

  auto activated = activate_action(bus_->address(), kAppId, "menu.quit");
  EXPECT_TRUE(activated) << "the activation is answered before the program ends: " << activated.error();
  EXPECT_EQ(program.wait_exit(), 0);
  const std::string logs = read_logs(home_.path() / "appdata");
  EXPECT_NE(logs.find("main window opened"), std::string::npos) << logs;
  EXPECT_NE(logs.find("application exiting code=0"), std::string::npos) << "the last line reached the file";
  // The window's geometry is kept for the next start: the configured size,
  // opened maximised (no window manager here to say otherwise).
  std::ifstream saved(home_.path() / "appdata" / "pro.tolvarin" / ".window-state.json");
  Json state = Json::parse(saved, nullptr, false);
  ASSERT_TRUE(state.contains("main")) << state.dump();
  EXPECT_EQ(state["main"]["width"], 1280);
  EXPECT_EQ(state["main"]["height"], 800);
  EXPECT_EQ(state["main"]["maximized"], true);
  EXPECT_EQ(state["main"]["visible"], true);
}

TEST_F(Desktop, WithoutABusAStaleSocketIsReplacedAndALaterStartHandsOver) {
  start(false);
  // Left by a copy that crashed.
  const auto socket_path = home_.path() / "runtime" / "pro.tolvarin.instance";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket_path));

  XWindows windows(x_->display());
  Child program({program_path()}, env_, home_.path() / "program.log");
  ASSERT_TRUE(windows.wait_for("Tolvarin")) << output_of(home_.path() / "program.log");

  EXPECT_EQ(run_second_start({kLink}), 0);
  EXPECT_EQ(run_second_start({}), 0);
  EXPECT_EQ(windows.count("Tolvarin"), 1);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  const std::string logs = read_logs(home_.path() / "appdata");
  EXPECT_NE(logs.find("stale instance socket removed"), std::string::npos) << logs;
  EXPECT_NE(logs.find("start arguments received arguments=1 deep_links=1"), std::string::npos) << logs;
  // Its own start and the two later ones.
  EXPECT_EQ(occurrences(logs, "start arguments received"), 3) << logs;
  EXPECT_EQ(occurrences(logs, "through=\"instance socket\""), 2) << logs;
}

TEST_F(Desktop, OpensWhereAndHowItWasLeft) {
  start(true);
  const auto folder = home_.path() / "appdata" / "pro.tolvarin";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / ".window-state.json")
      << R"({"main": {"width": 900, "height": 600, "x": 40, "y": 50, "maximized": false, "visible": true,
                      "decorated": true, "fullscreen": false}})";

  XWindows windows(x_->display());
  Child program({program_path()}, env_, home_.path() / "program.log");
  ASSERT_TRUE(windows.wait_for("Tolvarin")) << output_of(home_.path() / "program.log");
  auto geometry = windows.geometry("Tolvarin");
  ASSERT_TRUE(geometry);
  EXPECT_EQ(*geometry, (std::array<int, 4>{40, 50, 900, 600}));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  std::ifstream saved(folder / ".window-state.json");
  Json state = Json::parse(saved, nullptr, false);
  EXPECT_EQ(state["main"]["width"], 900) << state.dump();
  EXPECT_EQ(state["main"]["x"], 40);
  EXPECT_EQ(state["main"]["maximized"], false);
}

TEST_F(Desktop, ANativeDialogOpensOverTheWindowAndClosingItAnswersNull) {
  start(true);
  start_window();
  XWindows windows(x_->display());
  // The page's call waits for the practitioner's choice; meanwhile the dialog
  // is found on screen and closed as with its title bar's button.
  auto answer = std::async(std::launch::async, [&] {
    return call(
        call_message("plugin:dialog|open", {{"options", {{"directory", true}, {"title", "Dossier d'export"}}}}));
  });
  ASSERT_TRUE(windows.wait_for("Dossier d'export")) << "the folder dialog did not show";
  EXPECT_TRUE(windows.close("Dossier d'export"));
  ASSERT_EQ(answer.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(answer.get(), R"({"ok":true,"value":null})");
  // The window still answers afterwards.
  EXPECT_EQ(call(call_message("get_ai_mode")), R"({"ok":true,"value":"local"})");
}

TEST_F(Desktop, ClosingTheWindowAsksThePageAndEndsWhenItAgrees) {
  start(true);
  XWindows windows(x_->display());
  Child program({program_path()}, env_, home_.path() / "program.log");
  ASSERT_TRUE(windows.wait_for("Tolvarin")) << output_of(home_.path() / "program.log");
  // Nothing unsaved in the page: its answer lets the window go at once.
  EXPECT_TRUE(windows.close("Tolvarin"));
  EXPECT_EQ(program.wait_exit(), 0);
  const std::string logs = read_logs(home_.path() / "appdata");
  EXPECT_NE(logs.find("window close asked of the page"), std::string::npos) << logs;
  EXPECT_NE(logs.find("application exiting code=0"), std::string::npos) << logs;
}
