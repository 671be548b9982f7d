// The `tolvarin` program. `--serve [--port N]` serves the core and the
// interface on 127.0.0.1; the desktop window is not part of this build yet.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/startup.h"
#include "app/embedded_assets.h"
#include "bridge/embedded_pages.h"
#include "bridge/serve_bridge.h"

namespace {

struct Arguments {
  bool serve = false;
  int port = 0;
};

void usage() { std::fputs("usage: tolvarin --serve [--port N]\n       tolvarin --version\n", stderr); }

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

int serve(const Arguments& args) {
  using namespace tolvarin;
  // Quit requests are taken by the main thread alone: block them before any
  // other thread exists so that every thread inherits the mask.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

  // Log lines go to stderr: stdout's first line is the server's address.
  app::ProcessStart start = app::start_process(stderr);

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

  int signal_number = 0;
  sigwait(&quit_signals, &signal_number);
  app::quit_process(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tolvarin %s\n", TOLVARIN_VERSION);
    return 0;
  }
  auto args = parse(argc, argv);
  if (!args) {
    usage();
    return 2;
  }
  if (!args->serve) {
    std::fputs(
        "tolvarin: the desktop window is not available in this build; "
        "use `tolvarin --serve [--port N]` and open the printed address in a browser\n",
        stderr);
    return 1;
  }
  return serve(*args);
}
