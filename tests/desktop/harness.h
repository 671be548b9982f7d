#pragma once
// What the desktop smoke tests stand the real program up with: a private X
// server (Xvfb), a private session bus, WebKitWebDriver, the program itself as
// a child process, and small clients for the bus, the X server and the
// driver. Every test gets its own of each, so tests can run side by side.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvarin::test::desktop {

using Env = std::map<std::string, std::string>;
using Json = nlohmann::json;

inline constexpr std::chrono::seconds kSafety{60};

// <build>/shell/tolvarin
std::string program_path();

// A child process in a process group of its own; whatever is still running of
// that group is killed when the object goes.
class Child {
 public:
  // stdout and stderr go to `output`. With `report_fd`, the child's fd 3 is the
  // write end of a pipe whose read end report() reads (Xvfb's -displayfd,
  // dbus-daemon's --print-address).
  Child(std::vector<std::string> argv, const Env& env, const std::filesystem::path& output, bool report_fd = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The first line the child wrote on fd 3, without its line break.
  std::optional<std::string> report(std::chrono::milliseconds timeout = kSafety);
  // The exit code once the child ended (-1 when a signal ended it), nothing
  // after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kSafety);
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int report_ = -1;
  std::optional<int> exit_code_;
};

// Xvfb on the first free display number.
class XServer {
 public:
  explicit XServer(const std::filesystem::path& dir);
  const std::string& display() const { return display_; }  // ":N"
  bool ok() const { return !display_.empty(); }

 private:
  std::unique_ptr<Child> child_;
  std::string display_;
};

// A session bus of its own that starts no services (no portals, no
// accessibility bus), so nothing outlives the test.
class SessionBus {
 public:
  explicit SessionBus(const std::filesystem::path& dir);
  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty(); }

 private:
  std::unique_ptr<Child> child_;
  std::string address_;
};

// The environment of a program under test: its own folders below `home`,
// the display and the bus (or an address where no bus answers).
Env program_env(const std::filesystem::path& home, const std::string& display, const std::string& bus_address);

// Waits until `name` has an owner on the bus.
bool wait_for_bus_name(const std::string& bus_address, const std::string& name, std::chrono::milliseconds timeout = kSafety);
// org.gtk.Actions.Activate on the application `app_id`; the error's text
// when the call failed.
std::expected<void, std::string> activate_action(const std::string& bus_address, const std::string& app_id,
                                                 const std::string& action);

// The labels the menu bar of the application `app_id` shows, read by the
// program's automation probe from the bar's widgets; the error's text when
// the call failed.
std::expected<std::vector<std::string>, std::string> menu_bar_labels(const std::string& bus_address,
                                                                     const std::string& app_id);

// Mapped top-level windows of the X server.
class XWindows {
 public:
  explicit XWindows(const std::string& display);
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;
  // How many mapped top-level windows carry exactly `title`.
  int count(const std::string& title);
  // Waits until one is mapped.
  bool wait_for(const std::string& title, std::chrono::milliseconds timeout = kSafety);
  // Asks the first one to close, as its title bar's close button would.
  bool close(const std::string& title);
  // Where the first one is and its size: {x, y, width, height}.
  std::optional<std::array<int, 4>> geometry(const std::string& title);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// WebKitWebDriver on a free port, with one session at a time.
class WebDriver {
 public:
  WebDriver(const Env& env, const std::filesystem::path& dir);
  ~WebDriver();
  bool ok() const { return port_ > 0; }

  // Starts the program with `args` (the driver adds nothing of its own) and
  // opens a session on its window; the error's text on failure.
  std::expected<void, std::string> start_session(const std::vector<std::string>& args);
  void end_session();

  // Runs `script` in the page with `args`; the async form resolves when the
  // script calls its last argument.
  Json execute(const std::string& script, const Json& args = Json::array());
  Json execute_async(const std::string& script, const Json& args = Json::array());
  std::string url();
  std::string title();
  // The PNG bytes of the page as shown.
  std::string screenshot();

 private:
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr);

  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::string session_;
};

// All log files of the program below `appdata`, one after the other.
std::string read_logs(const std::filesystem::path& appdata);

// Where screenshots go: $TOLVARIN_SHOTS_DIR, else /tmp/shots (outside the
// repository).
std::filesystem::path shots_dir();

}  // namespace tolvarin::test::desktop
