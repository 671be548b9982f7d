#include "app/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/logging.h"
#include "commands/updater.h"
#include "runtime/backup_session.h"
#include "runtime/telemetry.h"
#include "services/auth_http/endpoints.h"
#include "services/updater/update.h"

namespace tolvarin::app {
namespace {

struct ThreadBody {
  const std::function<void()>* body;
};

void* thread_entry(void* arg) {
  auto* b = static_cast<ThreadBody*>(arg);
  (*b->body)();
  return nullptr;
}

// The log writer's guard, kept for the life of the process and drained at
// quit.
std::mutex& log_guard_mutex() {
  static std::mutex m;
  return m;
}
std::optional<LogGuard>& process_log_guard() {
  static std::optional<LogGuard> guard;
  return guard;
}

void drain_logging() {
  std::lock_guard lock(log_guard_mutex());
  if (process_log_guard()) (void)process_log_guard()->shutdown();
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread{};
  ThreadBody b{&body};
  ok = ok && pthread_create(&thread, &attr, &thread_entry, &b) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

AppConfiguration build_configuration_on_big_stack() {
  std::optional<AppConfiguration> config;
  std::string failure;
  bool started = run_on_thread_with_stack(kConfigThreadStackBytes, [&] {
    try {
      auto built = build_app_configuration();
      if (built) {
        config = std::move(*built);
      } else {
        failure = built.error();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
  });
  if (!started) fail_startup("unable to create thread with 8MiB stack");
  if (!config) {
    std::fprintf(stderr, "the generated application configuration failed during creation: %s\n", failure.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*config);
}

ProcessStart start_process(std::FILE* console) {
  // Read before logging exists: nothing of it is logged until "telemetry config".
  TelemetryRuntime telemetry = TelemetryRuntime::from_environment();

  LoggingConfig log_config = LoggingConfig::from_environment();
  log_config.console = console;
  // Colour codes are for a person at a terminal; a file or a pipe (a script,
  // a service manager, a log collector) gets plain lines.
  log_config.console_color = log_config.console_color && console != nullptr && ::isatty(::fileno(console)) == 1;
  LoggingSetup logging = LoggingSetup::prepare(std::move(log_config));
  std::filesystem::path log_dir = logging.folder();

  auto consent = std::make_shared<std::atomic<bool>>(false);
  // May wait up to 500 ms for the ingest host to answer; the client it
  // starts (sending or disabled) becomes the process-wide one.
  telemetry.start(consent);
  logging.add_sink(telemetry.log_layer());

  auto installed = std::move(logging).install();
  if (!installed) fail_startup("unable to install the log pipeline: " + installed.error());
  {
    std::lock_guard lock(log_guard_mutex());
    process_log_guard().emplace(std::move(*installed));
  }
  telemetry.announce();

  StartupSettings settings{
      .endpoints = auth_http::api_endpoints(),
      .db_path_setting = database_path_setting(),
      .log_dir = std::move(log_dir),
      .telemetry_consent = std::move(consent),
  };
  return ProcessStart{std::move(settings), build_configuration_on_big_stack()};
}

void apply_staged_update(char** argv) {
  const auto settings = commands::configured_update_settings();
  std::error_code ec;
  // Read before the files move: afterwards this path holds the new program.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto applied = updater::apply_staged_update(settings.install_dir);
  if (!applied) {
    std::fprintf(stderr, "tolvarin: %s\n", applied.error().c_str());
    return;
  }
  if (!*applied || ec) return;
  ::execv(self.c_str(), argv);
  std::fprintf(stderr, "tolvarin: the updated program could not be started: %s\n", std::strerror(errno));
}

void quit_process(int code) {
  finish_staging_removals_before_exit();
  // Queued events get the client's 2 s, then the log queue is drained.
  (void)close_telemetry();
  drain_logging();
  std::fflush(stdout);
  std::fflush(stderr);
  // Workers and command threads are not waited for: they end with the process.
  std::_Exit(code);
}

void fail_startup(std::string_view text, int code) {
  std::fprintf(stderr, "tolvarin: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  drain_logging();
  std::_Exit(code);
}

}  // namespace tolvarin::app
