#include "app/logging.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/paths.h"
#include "util/private_dirs.h"
#include "util/regular_file.h"
#include "util/time_format.h"

namespace tolvarin::app {

namespace {

constexpr std::string_view kLogFilePrefix = "app.log";
constexpr std::size_t kMinLogFileNameLength = 7;
constexpr std::chrono::milliseconds kStopQueueTimeout{100};
constexpr std::chrono::seconds kStopConfirmTimeout{1};

std::error_code last_error() { return {errno, std::generic_category()}; }

// File names that are not valid UTF-8 are not ours: every name this program
// writes is plain ASCII.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past the Unicode range.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

util::SystemTime mtime_of(const struct stat& st) {
  using namespace std::chrono;
  return util::SystemTime(duration_cast<util::SystemTime::duration>(seconds(st.st_mtim.tv_sec) +
                                                                    nanoseconds(st.st_mtim.tv_nsec)));
}

// Strictly older than `days` days, compared in whole seconds plus the
// remainder so that large day counts cannot overflow a nanosecond count.
bool older_than(util::SystemTime::duration age, unsigned days) {
  using namespace std::chrono;
  const std::int64_t limit = static_cast<std::int64_t>(days) * 86400;
  const auto whole = duration_cast<seconds>(age);
  const std::int64_t secs = whole.count();
  return secs > limit || (secs == limit && age - whole > util::SystemTime::duration::zero());
}

bool write_all(int fd, std::string_view data, std::error_code& ec) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void report(std::FILE* out, const std::string& text) {
  if (out == nullptr) return;
  std::string line = text;
  line.push_back('\n');
  ::flockfile(out);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  ::funlockfile(out);
}

class ConsoleSink final : public log::Sink {
 public:
  ConsoleSink(std::FILE* out, bool color) : out_(out), color_(color) {}
  void write(const log::Event& e) override {
    std::string line = log::format_line(e, color_);
    line.push_back('\n');
    // One locked write per line so lines from several threads never interleave.
    ::flockfile(out_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    ::funlockfile(out_);
  }

 private:
  std::FILE* out_;
  bool color_;
};

}  // namespace

// The queue between the logging threads and the writer thread, and the
// writer's own file state.
struct LogWriterState {
  struct Item {
    std::string line;
    bool stop = false;
  };

  enum class StopStatus { Queued, NoRoom, Finished };

  // --- shared, under `mutex` ---
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Item> items;
  std::size_t capacity = kLogQueueCapacity;
  bool paused = false;
  bool stopping = false;      // stop taken by the writer: nothing more is accepted
  bool senders_gone = false;  // the file output was dropped
  bool finished = false;      // the writer wrote everything and ended
  std::uint64_t accepted = 0;
  std::uint64_t written = 0;

  // --- the writer thread's alone once it runs ---
  std::filesystem::path folder;
  std::shared_ptr<const util::Clock> clock;
  std::FILE* errors = stderr;
  int fd = -1;
  std::string date;
  std::string failed_date;
  bool write_failing = false;

  ~LogWriterState() {
    if (fd >= 0) ::close(fd);
  }

  util::SystemTime now() const { return clock ? clock->now() : util::now(); }

  // Never waits for room: a line that finds the queue full is dropped.
  void try_push(std::string line) {
    {
      std::lock_guard lock(mutex);
      if (stopping || finished || items.size() >= capacity) return;
      items.push_back(Item{std::move(line), false});
      ++accepted;
    }
    changed.notify_all();
  }

  void drop_senders() {
    {
      std::lock_guard lock(mutex);
      senders_gone = true;
    }
    changed.notify_all();
  }

  StopStatus push_stop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    const bool room = changed.wait_for(lock, timeout, [&] { return finished || items.size() < capacity; });
    if (finished) return StopStatus::Finished;
    if (!room) return StopStatus::NoRoom;
    items.push_back(Item{{}, true});
    ++accepted;
    lock.unlock();
    changed.notify_all();
    return StopStatus::Queued;
  }

  bool wait_finished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return finished; });
  }

  [[nodiscard]] std::error_code open_file(const std::string& day) {
    const std::filesystem::path path = folder / (std::string(kLogFilePrefix) + "." + day);
    // A FIFO or a link left in the file's place would hold the start or
    // send the log elsewhere.
    auto opened = util::open_regular_for_writing(path, O_CREAT | O_APPEND, 0600);
    if (!opened) return opened.error();
    const int next = opened->release();
    if (fd >= 0) ::close(fd);
    fd = next;
    date = day;
    return {};
  }

  // Switches to the file of the current UTC date when it changed; when that
  // file cannot be opened, says so once and stays on the current file.
  void roll_if_needed() {
    const std::string today = util::format_utc_date(now());
    if (today == date || today == failed_date) return;
    if (auto ec = open_file(today)) {
      failed_date = today;
      report(errors, "tolvarin: cannot open log file " + (folder / (std::string(kLogFilePrefix) + "." + today)).string() +
                         ": " + ec.message() + "; writing on to " +
                         (folder / (std::string(kLogFilePrefix) + "." + date)).string());
    } else {
      failed_date.clear();
    }
  }

  void write_batch(const std::string& text) {
    if (text.empty()) return;
    roll_if_needed();
    std::error_code ec;
    if (write_all(fd, text, ec)) {
      write_failing = false;
    } else if (!write_failing) {
      // Reported once per failing stretch so a full disk does not flood stderr.
      write_failing = true;
      report(errors, "tolvarin: cannot write log file " +
                         (folder / (std::string(kLogFilePrefix) + "." + date)).string() + ": " + ec.message());
    }
  }

  // Lines in order until a stop request or the end of every sender; what is
  // still queued then is written before the writer ends.
  void run() {
    std::deque<Item> batch;
    for (;;) {
      bool end = false;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !paused && (!items.empty() || senders_gone); });
        batch.swap(items);
        for (const auto& item : batch) end = end || item.stop;
        if (batch.empty() && senders_gone) end = true;
        if (end) {
          // Take what arrived behind the stop request too, and accept no more.
          stopping = true;
          for (auto& item : items) batch.push_back(std::move(item));
          items.clear();
        }
      }
      changed.notify_all();  // room for a waiting stop request

      std::string text;
      for (const auto& item : batch) text += item.line;
      write_batch(text);
      const auto count = batch.size();
      batch.clear();
      {
        std::lock_guard lock(mutex);
        written += count;
        if (end) finished = true;
      }
      changed.notify_all();
      if (end) return;
    }
  }
};

namespace {

class FileSink final : public log::Sink {
 public:
  explicit FileSink(std::shared_ptr<LogWriterState> state) : state_(std::move(state)) {}
  ~FileSink() override { state_->drop_senders(); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(const log::Event& e) override {
    // Formatted here, on the logging thread; the writer only appends bytes.
    std::string line = log::format_line(e, false);
    line.push_back('\n');
    state_->try_push(std::move(line));
  }

 private:
  std::shared_ptr<LogWriterState> state_;
};

}  // namespace

std::filesystem::path app_log_dir() { return platform::roaming_app_data_dir() / "quenterra" / "logs"; }

std::filesystem::path log_file_path(const std::filesystem::path& folder, util::SystemTime t) {
  return folder / (std::string(kLogFilePrefix) + "." + util::format_utc_date(t));
}

std::expected<std::size_t, std::error_code> prune_old_logs(const std::filesystem::path& folder, unsigned days) {
  const util::SystemTime now = util::now();

  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return 0;

  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);

  std::size_t deleted = 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const std::filesystem::path& path = it->path();
    const std::string name = path.filename().string();
    if (!is_valid_utf8(name) || name.size() < kMinLogFileNameLength || !name.starts_with(kLogFilePrefix)) continue;

    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return std::unexpected(last_error());
    const util::SystemTime modified = mtime_of(entry);
    if (modified > now) continue;
    if (!older_than(now - modified, days)) continue;
    // unlink, not remove: a folder named like a log file is an error, not deleted.
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
    ++deleted;
  }
  if (ec) return std::unexpected(ec);
  return deleted;
}

log::Filter log_filter_from(std::optional<std::string_view> value) {
  if (!value) return log::Filter::info();
  return log::Filter::parse(*value).value_or(log::Filter::info());
}

LoggingConfig LoggingConfig::from_environment() {
  LoggingConfig config;
  config.folder = app_log_dir();
  const char* directives = std::getenv(kLogFilterVariable);
  config.filter = log_filter_from(directives ? std::optional<std::string_view>(directives) : std::nullopt);
  const char* no_color = std::getenv("NO_COLOR");
  config.console_color = no_color == nullptr || *no_color == '\0';
  return config;
}

// --- LogGuard ---

LogGuard::LogGuard(LogGuard&& other) noexcept
    : folder_(std::move(other.folder_)),
      state_(std::move(other.state_)),
      thread_(std::move(other.thread_)),
      notices_(other.notices_),
      uninstall_on_drop_(std::exchange(other.uninstall_on_drop_, false)),
      shut_down_(std::exchange(other.shut_down_, true)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
    notices_ = other.notices_;
    uninstall_on_drop_ = std::exchange(other.uninstall_on_drop_, false);
    shut_down_ = std::exchange(other.shut_down_, true);
  }
  return *this;
}

LogGuard::~LogGuard() { release(); }

void LogGuard::release() {
  shutdown();
  if (uninstall_on_drop_) {
    uninstall_on_drop_ = false;
    log::replace_for_tests(nullptr);
  }
}

LogShutdown LogGuard::shutdown() {
  if (shut_down_ || !state_) {
    shut_down_ = true;
    return LogShutdown::NoWriter;
  }
  shut_down_ = true;
  LogShutdown result = LogShutdown::Drained;
  switch (state_->push_stop(kStopQueueTimeout)) {
    case LogWriterState::StopStatus::NoRoom:
      report(notices_, "tolvarin: the log writer did not take the stop request within 100 ms; queued log lines may be lost");
      result = LogShutdown::StopNotQueued;
      break;
    case LogWriterState::StopStatus::Queued:
    case LogWriterState::StopStatus::Finished:
      if (!state_->wait_finished(kStopConfirmTimeout)) result = LogShutdown::WriterTimedOut;
      break;
  }
  if (thread_.joinable()) {
    // A writer that did not end in time is left to the process's end; the
    // state it uses is shared, so nothing dangles.
    if (result == LogShutdown::Drained) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  return result;
}

void LogGuard::pause_writer_for_tests() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->paused = true;
}

void LogGuard::resume_writer_for_tests() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->paused = false;
  }
  state_->changed.notify_all();
}

bool LogGuard::wait_written_for_tests(std::chrono::milliseconds timeout) {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  const auto target = state_->accepted;
  return state_->changed.wait_for(lock, timeout, [&] { return state_->written >= target || state_->finished; });
}

// --- LoggingSetup ---

LoggingSetup LoggingSetup::prepare(LoggingConfig config) {
  LoggingSetup setup;
  setup.guard_.folder_ = config.folder;
  setup.guard_.notices_ = config.console != nullptr ? config.console : stdout;
  setup.dispatcher_ = std::make_shared<log::Dispatcher>();
  setup.dispatcher_->filter = config.filter;

  std::error_code ec;
  if (auto created = util::create_private_directories(config.folder)) setup.create_error_ = created;

  setup.pruned_ = prune_old_logs(config.folder, kLogRetentionDays);

  if (config.console != nullptr) {
    setup.dispatcher_->sinks.push_back(std::make_shared<ConsoleSink>(config.console, config.console_color));
  }

  if (!setup.create_error_ && std::filesystem::is_directory(config.folder, ec)) {
    auto state = std::make_shared<LogWriterState>();
    state->capacity = config.queue_capacity == 0 ? 1 : config.queue_capacity;
    state->folder = config.folder;
    state->clock = config.clock;
    state->errors = config.errors;
    const std::string today = util::format_utc_date(state->now());
    if (auto open_ec = state->open_file(today)) {
      // Without today's file the program still runs, with the console only.
      report(config.errors, "tolvarin: cannot open log file " + log_file_path(config.folder, state->now()).string() +
                                ": " + open_ec.message());
    } else {
      setup.guard_.thread_ = std::thread([state] { state->run(); });
      setup.guard_.state_ = state;
      setup.dispatcher_->sinks.push_back(std::make_shared<FileSink>(state));
    }
  }
  return setup;
}

void LoggingSetup::add_sink(std::shared_ptr<log::Sink> sink) {
  if (sink) dispatcher_->sinks.push_back(std::move(sink));
}

std::expected<LogGuard, std::string> LoggingSetup::install() && {
  if (!log::install(dispatcher_)) return std::unexpected(std::string("a log destination is already installed"));
  log_outcome();
  return std::move(guard_);
}

LogGuard LoggingSetup::install_for_tests() && {
  log::replace_for_tests(dispatcher_);
  guard_.uninstall_on_drop_ = true;
  log_outcome();
  return std::move(guard_);
}

// Only now, once a destination exists, can the outcome of the preparation
// be recorded.
void LoggingSetup::log_outcome() const {
  const std::string path = guard_.folder().string();
  if (create_error_) {
    log::warn("telemetry", "failed to create log dir, using stderr only",
              {{"error", log::display(create_error_->message())}, {"path", log::display(path)}});
  }
  if (!pruned_) {
    log::warn("telemetry", "failed to prune old log files",
              {{"error", log::display(pruned_.error().message())}, {"path", log::display(path)}});
  } else if (*pruned_ > 0) {
    log::info("telemetry", "pruned old log files", {{"deleted", *pruned_}, {"path", log::display(path)}});
  }
}

std::expected<LogGuard, std::string> start_logging(std::vector<std::shared_ptr<log::Sink>> extra_sinks) {
  auto setup = LoggingSetup::prepare(LoggingConfig::from_environment());
  for (auto& sink : extra_sinks) setup.add_sink(std::move(sink));
  return std::move(setup).install();
}

}  // namespace tolvarin::app
