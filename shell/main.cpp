// The `tolvarin` program: the desktop window (any arguments are start
// arguments, such as a `tolvarin://` link; `--automation` lets WebKitWebDriver
// drive the window), or with `--serve [--port N]` the core and the interface
// served on 127.0.0.1. A later start with a `tolvarin://` link hands it to the
// running copy, window or server.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "app/embedded_assets.h"
#include "app/startup.h"
#include "bridge/embedded_pages.h"
#include "bridge/serve_bridge.h"
#include "commands/registry.h"
#include "platform/deep_link.h"
#include "platform/single_instance.h"
#include "util/log.h"
#ifdef TOLVARIN_WITH_DESKTOP
#include "desktop/desktop_app.h"
#endif

namespace {

struct Arguments {
  bool serve = false;
  int port = 0;
};

constexpr const char* kUsage =
    "usage: tolvarin [--automation] [tolvarin://…]\n"
    "       tolvarin --serve [--port N]\n"
    "       tolvarin --version\n"
    "       tolvarin --help\n";

constexpr const char* kHelp =
    "\n"
    "Without --serve, opens the desktop window (a display is needed); a later\n"
    "start with a tolvarin:// link hands the link to the running copy.\n"
    "\n"
    "  --serve     serves the application on 127.0.0.1 instead, for a browser;\n"
    "              the first line printed is its address, token included\n"
    "  --port N    the port to serve on (default: any free port)\n"
    "  --version   prints the version\n"
    "  --help      prints this help\n";

void usage() { std::fputs(kUsage, stderr); }

bool has_argument(int argc, char** argv, std::string_view wanted) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == wanted) return true;
  }
  return false;
}

std::optional<int> parse_port(std::string_view text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--serve") {
      a.serve = true;
    } else if (arg == "--port" && i + 1 < argc) {
      auto port = parse_port(argv[++i]);
      if (!port) return std::nullopt;
      a.port = *port;
    } else if (arg.starts_with("--port=")) {
      auto port = parse_port(arg.substr(7));
      if (!port) return std::nullopt;
      a.port = *port;
    } else {
      return std::nullopt;
    }
  }
  return a;
}

// Quit requests may reach any thread, including threads that libraries start
// before main() (a signal mask set here would not cover those), so they are
// taken by a handler that only wakes the main thread.
int quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int) {
  const char byte = 'q';
  [[maybe_unused]] auto written = ::write(quit_pipe[1], &byte, 1);
}

void install_quit_handler() {
  if (::pipe2(quit_pipe, O_CLOEXEC) != 0) tolvarin::app::fail_startup("unable to create the quit pipe");
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void wait_for_quit_signal() {
  char byte = 0;
  while (::read(quit_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

int serve(const Arguments& args) {
  using namespace tolvarin;
  install_quit_handler();

  // Log lines go to stderr: stdout's first line is the server's address.
  app::ProcessStart start = app::start_process(stderr);

  // Two copies on one data folder would each take the other's writes for
  // their own (a restore in one silently drops what the other saved). Held
  // until the process ends.
  auto data_folders = app::hold_data_folders(start.settings);
  if (!data_folders) {
    app::fail_startup("another copy of Tolvarin is already running on the data folder " +
                      data_folders.error().string() + "; this one does not start");
  }

  auto events = std::make_shared<shell::EventHub>();
  shell::ServeOptions options{args.port, shell::serve_token_from_environment(),
                              shell::pages_from(app::embedded_assets())};
  auto bridge = shell::ServeBridge::bind(std::move(options), events);
  if (!bridge) app::fail_startup("running the application failed: " + bridge.error());

  auto state = app::setup_app(start.settings, events);
  if (!state) app::fail_startup("Failed to setup app: " + state.error());

  auto facilities = app::facility_commands();
  shell::register_event_facility(facilities);
  auto dispatcher = std::make_shared<const app::Dispatcher>(
      *state, events, std::make_shared<const app::CommandTable>(app::core_commands()),
      std::make_shared<const app::CommandTable>(std::move(facilities)));
  (*bridge)->start(dispatcher);

  std::printf("%s\n", (*bridge)->url().c_str());
  std::fflush(stdout);

  // A later start carrying a `tolvarin:` link (the browser returning from the
  // account sign-in) hands it over to this copy, which gives it to the page
  // as the desktop window would. Another running copy keeps that road.
  std::unique_ptr<platform::InstanceSocket> instance;
  if (auto path = platform::instance_socket_path(start.config.identifier); path) {
    auto listening = platform::InstanceSocket::listen_if_free(*path);
    if (listening && *listening) {
      instance = std::move(*listening);
      instance->serve([events, scheme = start.config.deep_link_scheme](platform::Handoff handoff) {
        auto links = platform::deep_links_in(handoff.args, scheme);
        // Counts only: a sign-in link carries a code.
        log::info("tolvarin_serve", "start arguments received",
                  {{"arguments", handoff.args.size()}, {"deep_links", links.size()}});
        if (!links.empty()) events->emit("deep-link://new-url", nlohmann::ordered_json(links));
      });
    } else if (!listening) {
      log::warn("tolvarin_serve", "single-instance socket unavailable", {{"error", log::display(listening.error())}});
    }
  }

  wait_for_quit_signal();
  // The process ends without unwinding: the socket file goes now, so that
  // no later start finds it left behind.
  instance.reset();
  app::quit_process(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // Help touches nothing: no display, no data folder, no staged update.
  if (has_argument(argc, argv, "--help") || has_argument(argc, argv, "-h")) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  tolvarin::app::apply_staged_update(argv);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tolvarin %s\n", TOLVARIN_VERSION);
    return 0;
  }
  if (has_argument(argc, argv, "--serve")) {
    auto args = parse(argc, argv);
    if (!args) {
      usage();
      return 2;
    }
    return serve(*args);
  }
#ifdef TOLVARIN_WITH_DESKTOP
  tolvarin::desktop::DesktopOptions options;
  options.automation = has_argument(argc, argv, "--automation");
  options.assets = tolvarin::app::embedded_assets();
  options.started = started;
  tolvarin::desktop::run_desktop(argc, argv, std::move(options));
#else
  (void)started;
  std::fputs(
      "tolvarin: this build has no desktop window; "
      "use `tolvarin --serve [--port N]` and open the printed address in a browser\n",
      stderr);
  return 1;
#endif
}
