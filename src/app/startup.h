#pragma once
// The core's side of starting and ending the process: everything before the
// window (or the loopback server) takes over, and what happens at quit.
#include <cstddef>
#include <cstdio>
#include <functional>

#include "app/app_config.h"
#include "app/setup.h"

namespace tolvarin::app {

inline constexpr std::size_t kConfigThreadStackBytes = std::size_t{8} * 1024 * 1024;

// Runs `body` on a new thread with the given stack size and waits for it.
// False when the thread could not be created (std::thread cannot choose its
// stack size, hence the POSIX attributes).
[[nodiscard]] bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Builds the configuration on the 8 MiB thread. Ends the process when the
// thread cannot be created ("unable to create thread with 8MiB stack") or when
// building fails inside it (one line on stderr, exit code 101).
AppConfiguration build_configuration_on_big_stack();

struct ProcessStart {
  StartupSettings settings;
  AppConfiguration config;
};

// In this order: telemetry settings, the log pipeline (prepared, then
// installed once the telemetry client exists), the consent flag, the
// telemetry client, the database path setting, the service endpoints, then
// the configuration. Fatal failures end the process here. `console` is the
// log's console output (the loopback server keeps stdout for its address).
ProcessStart start_process(std::FILE* console = stdout);

// Before anything else at start: an update staged by the previous run is
// moved over the program's files and the new program is run in place of this
// one (`argv` unchanged). A staged update that cannot be applied is reported
// on stderr and the program starts as it is.
void apply_staged_update(char** argv);

// Quitting: waits (at most 30 s) for the removal of staging folders in
// progress, closes telemetry, drains the log queue and ends the process with
// `code` without waiting for background workers.
[[noreturn]] void quit_process(int code);

// A fatal start-up failure: one line on stderr, then exit `code`.
[[noreturn]] void fail_startup(std::string_view text, int code = 1);

}  // namespace tolvarin::app
