#pragma once
// The log pipeline: one level filter in front of a console output, the daily
// log files (written by a background thread behind a lossy queue, so logging
// never waits on the disk) and any further outputs such as the telemetry
// layer. It also owns the log folder: where it is, its creation at start and
// the deletion of old files.
//
// Start-up is split in two so that the telemetry client can be started in
// between: `LoggingSetup::prepare` creates and prunes the folder, opens the
// file output and starts the writer; `install` makes the pipeline the
// process-wide destination and only then logs how the preparation went.
// `start_logging` does both at once.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/log.h"

namespace tolvarin::app {

// Lines the file output may hold before new ones are dropped.
inline constexpr std::size_t kLogQueueCapacity = 128000;
// Log files older than this are deleted at start.
inline constexpr unsigned kLogRetentionDays = 14;
// The environment variable holding the level directives ("info", "db=debug,info").
inline constexpr const char* kLogFilterVariable = "TOLVARIN_LOG";

// The folder `logs` in the application's folder of the roaming data folder.
std::filesystem::path app_log_dir();

// The daily log file of the UTC date of `t` inside `folder` ("app.log.2026-03-01").
std::filesystem::path log_file_path(const std::filesystem::path& folder, util::SystemTime t);

// Deletes the log files of `folder` ("app.log…") last modified strictly more
// than `days` days ago and returns how many were deleted. A missing folder
// counts as empty. The first error stops the walk (earlier deletions stay)
// and is returned.
[[nodiscard]] std::expected<std::size_t, std::error_code> prune_old_logs(const std::filesystem::path& folder,
                                                                         unsigned days);

// The level filter for a value of the filter variable: absent, empty or
// unparsable gives "info".
log::Filter log_filter_from(std::optional<std::string_view> value);

struct LoggingConfig {
  std::filesystem::path folder;
  std::size_t queue_capacity = kLogQueueCapacity;
  log::Filter filter = log::Filter::info();
  // Console output; nullptr for none. Also receives the notice written when
  // the writer cannot be stopped at shutdown.
  std::FILE* console = stdout;
  bool console_color = true;
  // The writer thread's own failure reports (opening or writing a file).
  std::FILE* errors = stderr;
  // Picks the file's date at write time; nullptr follows util::now().
  std::shared_ptr<const util::Clock> clock;

  // The production settings: app_log_dir(), the filter variable, NO_COLOR.
  static LoggingConfig from_environment();
};

enum class LogShutdown {
  NoWriter,        // there was no file output
  Drained,         // every queued line was written and the writer ended
  StopNotQueued,   // the queue stayed full: the stop request could not be queued in time
  WriterTimedOut,  // the writer did not confirm within its time
};

struct LogWriterState;

// Keeps the log writer alive; dropping it (or calling shutdown) drains the
// queue into the file within bounded time.
class LogGuard {
 public:
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

  // Queues a stop request (waiting at most 100 ms for room), then waits at
  // most 1 s for the writer to write what remains. A second call does nothing.
  LogShutdown shutdown();

  const std::filesystem::path& folder() const { return folder_; }
  bool has_file_output() const { return state_ != nullptr; }

  // Tests: hold the writer as if the disk were stalled, then let it go.
  void pause_writer_for_tests();
  void resume_writer_for_tests();
  // Tests: waits until every line accepted so far is in the file.
  [[nodiscard]] bool wait_written_for_tests(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  friend class LoggingSetup;
  LogGuard() = default;
  void release();

  std::filesystem::path folder_;
  std::shared_ptr<LogWriterState> state_;
  std::thread thread_;
  std::FILE* notices_ = stdout;
  bool uninstall_on_drop_ = false;
  bool shut_down_ = false;
};

// A prepared pipeline, not yet receiving events.
class LoggingSetup {
 public:
  // Creates the folder, prunes it, opens today's file and starts the writer,
  // remembering the outcome to log it once installed.
  static LoggingSetup prepare(LoggingConfig config);

  LoggingSetup(LoggingSetup&&) noexcept = default;
  LoggingSetup& operator=(LoggingSetup&&) noexcept = default;

  // One more output behind the same filter (the telemetry layer).
  void add_sink(std::shared_ptr<log::Sink> sink);

  bool has_file_output() const { return guard_.has_file_output(); }
  const std::filesystem::path& folder() const { return guard_.folder(); }

  // Makes the pipeline the process-wide destination, then logs the outcome
  // of the preparation. Fails when a destination was installed before.
  [[nodiscard]] std::expected<LogGuard, std::string> install() &&;
  // Tests: replaces whatever destination is installed; the guard removes it
  // again when dropped.
  LogGuard install_for_tests() &&;

 private:
  LoggingSetup() = default;
  void log_outcome() const;

  std::shared_ptr<log::Dispatcher> dispatcher_;
  LogGuard guard_;
  std::optional<std::error_code> create_error_;
  std::expected<std::size_t, std::error_code> pruned_{0};
};

// The whole start-up of logging from the environment, with `extra_sinks`
// (the telemetry layer) behind the same filter.
[[nodiscard]] std::expected<LogGuard, std::string> start_logging(
    std::vector<std::shared_ptr<log::Sink>> extra_sinks = {});

}  // namespace tolvarin::app
