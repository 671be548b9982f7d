// The log pipeline: folder pruning, the daily files and their rollover, the
// exact line form, the filter, console-only start when the folder cannot be
// made, the lossy queue under a stalled writer, and the draining shutdown.
#include "app/logging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "util/clock.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace app = tolvarin::app;
namespace {
// Beside ::log of the C library, an alias of its own namespace.
namespace log = tolvarin::log;
}  // namespace
using tolvarin::test::read_file;
using tolvarin::test::ScopedEnv;
using tolvarin::test::set_mtime;
using tolvarin::test::TempDir;
using tolvarin::test::utc;
using tolvarin::test::write_file;
using tolvarin::util::ManualClock;
using tolvarin::util::ScopedClock;
using tolvarin::util::SystemTime;

namespace {

// An in-memory FILE* standing in for stdout or stderr.
class MemStream {
 public:
  // The stream keeps the addresses of buffer_ and size_ and updates both as it grows. They are
  // declared before file_, so their default initialisers have already run when those addresses are
  // handed over.
  MemStream() : file_(::open_memstream(&buffer_, &size_)) {}
  // Closing comes first because it can still flush into the buffer and move it. The memory belongs
  // to the caller of open_memstream, so it is released with free afterwards.
  ~MemStream() {
    std::fclose(file_);
    std::free(buffer_);
  }
  // A copy would share one FILE* and one buffer, and both would be released twice.
  MemStream(const MemStream&) = delete;
  MemStream& operator=(const MemStream&) = delete;
  std::FILE* get() const { return file_; }
  // buffer_ and size_ are only up to date after a flush, and a later write may move the buffer.
  // The text is therefore copied out, and earlier results stay valid while logging goes on.
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// Splits at newlines. A final newline adds no empty entry, so "a\nb\n" gives two lines and empty
// text gives none; the size checks below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts lines, not occurrences: a line holding the needle twice adds one.
std::size_t count_containing(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : lines_of(text))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// A pipeline in a temporary folder with its console captured; the clock is
// the process's (tests set it with ScopedClock).
struct Pipeline {
  TempDir root;
  MemStream console;
  MemStream errors;

  // The config only borrows the two streams, so this Pipeline must outlive whatever still logs
  // through it. Colour is off so that console lines can be compared as plain text.
  app::LoggingConfig config(std::string_view filter = "info") {
    app::LoggingConfig c;
    c.folder = root / "logs";
    c.filter = app::log_filter_from(filter);
    c.console = console.get();
    c.console_color = false;
    c.errors = errors.get();
    return c;
  }
};

// Logging state is shared by the whole process, so it is reset on both sides of each test.
// TearDown runs before the fixture's members are destroyed, while the streams in p_ are still
// open.
class Logging : public testing::Test {
 protected:
  void SetUp() override { log::reset_for_tests(); }
  void TearDown() override { log::reset_for_tests(); }

  // Time stands still at 10:00 UTC unless a test moves it, which is why expected stamps and file
  // names can be written out literally. scoped_clock_ is built from this pointer, so the order of
  // the two members matters.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(utc(2026, 3, 1, 10h));
  ScopedClock scoped_clock_{clock_};
  Pipeline p_;
};

// --- the folder ---

TEST_F(Logging, LogFolderIsLogsInsideQuenterraOfRoamingData) {
  ScopedEnv appdata("APPDATA", "/roaming");
  EXPECT_EQ(app::app_log_dir(), fs::path("/roaming/quenterra/logs"));
  // With APPDATA unset the lookup moves on to XDG_DATA_HOME. The guards are undone in reverse
  // order, so the outer APPDATA guard is the last to restore its variable.
  ScopedEnv no_appdata("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(app::app_log_dir(), fs::path("/xdg/quenterra/logs"));
}

TEST_F(Logging, PruneDeletesOnlyLogFilesStrictlyOlderThanTheLimit) {
  // The odd nanoseconds make the boundary strict. If file times were cut to whole seconds or
  // microseconds, the entry exactly 14 days old would look older than the limit and be deleted.
  const SystemTime now = utc(2026, 3, 1, 10h + 123456789ns);
  clock_->set(now);
  struct Entry {
    const char* name;
    SystemTime modified;
    bool kept;
  };
  // Age is taken from the modification time, and the name only decides whether a file counts as a
  // log. Plain app.log is eligible without a date, while old-app.log.2020-01-01 is not, since the
  // name has to begin with app.log.
  const std::vector<Entry> entries = {
      {"app.log.2020-01-01", now - std::chrono::days(15), false},
      {"app.log.2026-03-01", now - 1h, true},
      {"readme.txt", now - std::chrono::days(365), true},
      {"app.log.2026-02-15", now - std::chrono::days(14), true},  // exactly the limit
      {"app.log.2026-02-14", now - std::chrono::days(14) - 1ns, false},
      {"app.log.2026-03-02", now + 1h, true},  // modified in the future
      {"app.log", now - std::chrono::days(20), false},
      {"old-app.log.2020-01-01", now - std::chrono::days(30), true},
  };
  const fs::path folder = p_.root / "logs";
  fs::create_directories(folder);
  for (const auto& e : entries) {
    write_file(folder / e.name, "x\n");
    // Set after the write, because writing would refresh the modification time.
    ASSERT_TRUE(set_mtime(folder / e.name, e.modified));
  }

  auto deleted = app::prune_old_logs(folder, 14);

  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  // The three are the files aged 15 days, 14 days plus one nanosecond, and 20 days.
  EXPECT_EQ(*deleted, 3u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(folder / e.name), e.kept) << e.name;
}

TEST_F(Logging, PruneOfMissingFolderDeletesNothingAndFolderNamedLikeALogIsAnError) {
  auto missing = app::prune_old_logs(p_.root / "absent", 14);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, 0u);

  const fs::path folder = p_.root / "logs";
  // A directory whose name and age both match the pruning rule. It must come back as an error and
  // stay in place, neither removed nor silently skipped.
  fs::create_directories(folder / "app.log.2020-01-01");
  ASSERT_TRUE(set_mtime(folder / "app.log.2020-01-01", utc(2020, 1, 1)));
  auto result = app::prune_old_logs(folder, 14);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(fs::is_directory(folder / "app.log.2020-01-01"));
}

TEST_F(Logging, StartUpPrunesAndRecordsTheDeletionInTodaysFile) {
  const fs::path folder = p_.root / "logs";
  fs::create_directories(folder);
  write_file(folder / "app.log.2020-01-01", "old\n");
  ASSERT_TRUE(set_mtime(folder / "app.log.2020-01-01", clock_->now() - std::chrono::days(15)));
  write_file(folder / "app.log.2026-03-01", "earlier today\n");
  write_file(folder / "readme.txt", "keep\n");
  ASSERT_TRUE(set_mtime(folder / "readme.txt", clock_->now() - std::chrono::days(365)));

  auto guard = app::LoggingSetup::prepare(p_.config()).install_for_tests();
  // File lines pass through a queue, so the file is read only after a drained shutdown.
  EXPECT_EQ(guard.shutdown(), app::LogShutdown::Drained);

  EXPECT_FALSE(fs::exists(folder / "app.log.2020-01-01"));
  EXPECT_TRUE(fs::exists(folder / "readme.txt"));
  const auto today = lines_of(read_file(folder / "app.log.2026-03-01"));
  // Two lines show that an existing file for today is appended to, not truncated, and that the
  // pruning record follows what was there.
  ASSERT_EQ(today.size(), 2u);
  EXPECT_EQ(today[0], "earlier today");
  EXPECT_EQ(today[1], "2026-03-01T10:00:00.000000Z  INFO telemetry: pruned old log files deleted=1 path=" +
                          folder.string());
}

TEST_F(Logging, NothingIsLoggedWhenPruningDeletedNothing) {
  auto guard = app::LoggingSetup::prepare(p_.config()).install_for_tests();
  EXPECT_EQ(guard.shutdown(), app::LogShutdown::Drained);
  EXPECT_EQ(read_file(p_.root / "logs" / "app.log.2026-03-01"), "");
  EXPECT_EQ(p_.console.text(), "");
}

TEST_F(Logging, UncreatableFolderLeavesConsoleOnlyAndWarnsFirst) {
  // A regular file at the folder's path makes creating the directory fail.
  write_file(p_.root / "logs", "a file where the folder should be");

  auto setup = app::LoggingSetup::prepare(p_.config());
  EXPECT_FALSE(setup.has_file_output());
  auto guard = std::move(setup).install_for_tests();
  log::info("startup", "still running");

  // Read without a shutdown or a wait: console lines must be there as soon as the logging call
  // returns, unlike file lines.
  const auto console = lines_of(p_.console.text());
  ASSERT_FALSE(console.empty());
  EXPECT_TRUE(console[0].starts_with("2026-03-01T10:00:00.000000Z  WARN telemetry: failed to create log dir, using "
                                     "stderr only error="))
      << console[0];
  EXPECT_TRUE(console[0].ends_with(" path=" + (p_.root / "logs").string())) << console[0];
  // Pruning still runs on the path and fails on it, after the first warning.
  ASSERT_EQ(console.size(), 3u);
  EXPECT_NE(console[1].find(" WARN telemetry: failed to prune old log files error="), std::string::npos) << console[1];
  EXPECT_EQ(console.back(), "2026-03-01T10:00:00.000000Z  INFO startup: still running");
  // Without file output there is no writer to stop, which is reported as its own result, not as
  // Drained.
  EXPECT_EQ(guard.shutdown(), app::LogShutdown::NoWriter);
  EXPECT_EQ(read_file(p_.root / "logs"), "a file where the folder should be");
}

// --- lines and files ---

TEST_F(Logging, LineFormIsExactInFileAndColouredOnlyOnTheConsole) {
  // The stamp keeps six decimals and truncates: 123456789 ns becomes .123456, where rounding would
  // give .123457.
  clock_->set(utc(2026, 3, 1, 14h + 30min + 5s + 123456789ns));
  auto config = p_.config("trace");
  config.console_color = true;
  auto guard = app::LoggingSetup::prepare(config).install_for_tests();

  // Covers each way a value is printed: numbers and booleans bare, strings quoted with inner
  // quotes escaped, and text wrapped in display without quotes.
  log::info("db", "pool opened", {{"size", 8}, {"label", "a \"b\""}, {"error", log::display("disk full")},
                                  {"ok", true}});
  log::warn("db", "w");
  log::error("db", "e");
  log::debug("db", "d");
  log::trace("db", "t");
  ASSERT_EQ(guard.shutdown(), app::LogShutdown::Drained);

  const std::string stamp = "2026-03-01T14:30:05.123456Z ";
  // Levels are right-aligned to five characters, so INFO and WARN get an extra space and the
  // targets line up.
  const std::vector<std::string> expected = {
      stamp + " INFO db: pool opened size=8 label=\"a \\\"b\\\"\" error=disk full ok=true",
      stamp + " WARN db: w",
      stamp + "ERROR db: e",
      stamp + "DEBUG db: d",
      stamp + "TRACE db: t",
  };
  EXPECT_EQ(lines_of(read_file(p_.root / "logs" / "app.log.2026-03-01")), expected);

  const auto console = lines_of(p_.console.text());
  ASSERT_EQ(console.size(), expected.size());
  // The colour codes enclose the padded level, including its leading space; the rest of the line
  // matches the file.
  EXPECT_EQ(console[0], stamp + "\x1b[32m INFO\x1b[0m db: pool opened size=8 label=\"a \\\"b\\\"\" error=disk full ok=true");
  EXPECT_EQ(console[2], stamp + "\x1b[31mERROR\x1b[0m db: e");
}

TEST_F(Logging, ConsoleColourFollowsNoColor) {
  struct Case {
    std::optional<std::string> value;
    bool color;
  };
  for (const auto& c : {Case{std::nullopt, true}, Case{"", true}, Case{"1", false}}) {
    ScopedEnv no_color("NO_COLOR", c.value);
    EXPECT_EQ(app::LoggingConfig::from_environment().console_color, c.color) << c.value.value_or("<unset>");
  }
}

TEST_F(Logging, DailyFileRollsOverAtUtcMidnight) {
  // Half a second before midnight, so advancing by one second lands on 00:00:00.5 of the next day.
  clock_->set(utc(2026, 3, 1, 23h + 59min + 59s + 500ms));
  EXPECT_EQ(app::log_file_path("/l", clock_->now()), fs::path("/l/app.log.2026-03-01"));
  auto guard = app::LoggingSetup::prepare(p_.config()).install_for_tests();

  log::info("startup", "before midnight");
  // Makes sure the first line is already in its file when the clock moves, so it cannot still be
  // queued as the date changes.
  ASSERT_TRUE(guard.wait_written_for_tests());
  clock_->advance(1s);
  log::info("startup", "after midnight");
  ASSERT_EQ(guard.shutdown(), app::LogShutdown::Drained);

  EXPECT_EQ(read_file(p_.root / "logs" / "app.log.2026-03-01"),
            "2026-03-01T23:59:59.500000Z  INFO startup: before midnight\n");
  EXPECT_EQ(read_file(p_.root / "logs" / "app.log.2026-03-02"),
            "2026-03-02T00:00:00.500000Z  INFO startup: after midnight\n");
  EXPECT_EQ(p_.errors.text(), "");
}

TEST_F(Logging, NextDayFileThatCannotBeOpenedIsReportedAndLinesStayInCurrentFile) {
  fs::create_directories(p_.root / "logs" / "app.log.2026-03-02");  // blocks the next day's file
  auto guard = app::LoggingSetup::prepare(p_.config()).install_for_tests();

  log::info("startup", "day one");
  ASSERT_TRUE(guard.wait_written_for_tests());
  clock_->advance(std::chrono::days(1));
  log::info("startup", "day two");
  log::info("startup", "day two again");
  ASSERT_EQ(guard.shutdown(), app::LogShutdown::Drained);

  const auto lines = lines_of(read_file(p_.root / "logs" / "app.log.2026-03-01"));
  // Both lines of the second day go on into the first day's file, so none is lost.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].ends_with("day two again"));
  const std::string errors = p_.errors.text();
  // Two lines needed the new file but only one report appears: the failure is not repeated for
  // every line.
  EXPECT_EQ(count_containing(errors, "app.log.2026-03-02"), 1u) << errors;
}

// --- the filter ---

TEST_F(Logging, FilterDirectivesAndFallbackToInfo) {
  struct Case {
    std::optional<std::string_view> value;
    bool other_debug;
    bool other_info;
    bool db_debug;
  };
  // One bad directive discards the whole value: "db=loud,debug" falls back to info instead of
  // keeping debug. "DB=Debug" is valid, but target names are case-sensitive and no default level
  // is given, so startup loses even info and db gets no debug. In "warn,db=trace" the target's own
  // level wins over the default.
  const std::vector<Case> cases = {
      {std::nullopt, false, true, false}, {"", false, true, false},       {"debug", true, true, true},
      {"db=debug,info", false, true, true}, {"DB=Debug", false, false, false}, {"warn,db=trace", false, false, true},
      {"verbose", false, true, false},    {"db=loud,debug", false, true, false}, {"=debug", false, true, false},
  };
  for (const auto& c : cases) {
    const auto filter = app::log_filter_from(c.value);
    const std::string what(c.value.value_or("<absent>"));
    EXPECT_EQ(filter.enabled(log::Level::Debug, "startup"), c.other_debug) << what;
    EXPECT_EQ(filter.enabled(log::Level::Info, "startup"), c.other_info) << what;
    EXPECT_EQ(filter.enabled(log::Level::Debug, "db"), c.db_debug) << what;
  }
  // A target directive covers the target's own sub-targets, not other names sharing its first letters.
  const auto filter = app::log_filter_from("telemetry=debug");
  // The dot marks a sub-target, so a directive applies to the name itself or to the name followed
  // by a dot.
  EXPECT_TRUE(filter.enabled(log::Level::Debug, "telemetry.locale"));
  EXPECT_FALSE(filter.enabled(log::Level::Debug, "telemetryx"));
}

TEST_F(Logging, FilterFromEnvironmentReachesFileAndConsole) {
  for (const auto& [value, debug_shown] : {std::pair{"debug", true}, std::pair{"debug,=nonsense", false}}) {
    // A fresh folder and console for each round, so the counts below never include lines from the
    // previous value.
    Pipeline p;
    ScopedEnv filter(app::kLogFilterVariable, value);
    auto config = p.config();
    // Only the filter comes from the environment; the folder and streams remain those of the test.
    config.filter = app::LoggingConfig::from_environment().filter;
    auto guard = app::LoggingSetup::prepare(config).install_for_tests();
    log::debug("db", "debug line");
    log::info("db", "info line");
    ASSERT_EQ(guard.shutdown(), app::LogShutdown::Drained);
    const std::string file = read_file(p.root / "logs" / "app.log.2026-03-01");
    const std::string console = p.console.text();
    EXPECT_EQ(count_containing(file, "debug line"), debug_shown ? 1u : 0u) << value;
    EXPECT_EQ(count_containing(console, "debug line"), debug_shown ? 1u : 0u) << value;
    EXPECT_EQ(count_containing(file, "info line"), 1u) << value;
    EXPECT_EQ(count_containing(console, "info line"), 1u) << value;
  }
}

// --- the queue and shutdown ---

TEST_F(Logging, BurstBeyondCapacityWhileWriterIsStalledDropsTheExcessWithoutBlocking) {
  auto config = p_.config();
  // Leaves the file queue as the only output, since console lines are written by the calling
  // thread.
  config.console = nullptr;
  // The final count depends on this default, so a changed capacity fails here first with a clear
  // cause.
  ASSERT_EQ(config.queue_capacity, 128000u);
  auto guard = app::LoggingSetup::prepare(config).install_for_tests();
  log::info("startup", "before the stall");
  // Empties the queue before the pause. A line still waiting would take one slot and leave room
  // for only 127999 of the burst.
  ASSERT_TRUE(guard.wait_written_for_tests());
  guard.pause_writer_for_tests();

  constexpr int kThreads = 4;
  constexpr int kPerThread = 40000;  // 160000 lines in all
  std::vector<std::future<void>> burst;
  for (int t = 0; t < kThreads; ++t) {
    burst.push_back(std::async(std::launch::async, [t] {
      for (int i = 0; i < kPerThread; ++i) log::info("startup", "burst", {{"thread", t}, {"i", i}});
    }));
  }
  // Every caller returns although the writer takes nothing.
  for (auto& f : burst) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);

  guard.resume_writer_for_tests();
  // The stop request needs a slot in the same queue. Shutting down while it is still full could
  // end in StopNotQueued, so the backlog is written first.
  ASSERT_TRUE(guard.wait_written_for_tests());
  ASSERT_EQ(guard.shutdown(), app::LogShutdown::Drained);
  const std::string file = read_file(p_.root / "logs" / "app.log.2026-03-01");
  EXPECT_EQ(count_containing(file, "before the stall"), 1u);
  // Of 160000 lines, 128000 fit and 32000 are dropped. The spaces in the needle match the message
  // between target and fields.
  EXPECT_EQ(count_containing(file, " burst "), 128000u);
}

TEST_F(Logging, ShutdownWritesEveryQueuedLineInOrder) {
  auto config = p_.config();
  config.console = nullptr;
  auto guard = app::LoggingSetup::prepare(config).install_for_tests();
  // Holds the writer so that the lines pile up, leaving a real backlog for shutdown to drain. 2000
  // lines are far below the capacity, so none is dropped.
  guard.pause_writer_for_tests();
  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; ++i) log::info("startup", "queued", {{"i", i}});
  guard.resume_writer_for_tests();

  ASSERT_EQ(guard.shutdown(), app::LogShutdown::Drained);
  log::info("startup", "after shutdown");  // the writer is gone: dropped, not blocking

  const auto lines = lines_of(read_file(p_.root / "logs" / "app.log.2026-03-01"));
  // The exact count also proves that the line logged after shutdown did not reach the file.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(lines[i].ends_with(" i=" + std::to_string(i))) << lines[i];
}

TEST_F(Logging, StopThatCannotBeQueuedIsReportedOnTheConsoleAndNotAwaited) {
  auto config = p_.config();
  config.queue_capacity = 4;
  auto guard = app::LoggingSetup::prepare(config).install_for_tests();
  guard.pause_writer_for_tests();
  // Four lines take all four slots, so no room is left for the stop request.
  for (int i = 0; i < 4; ++i) log::info("startup", "fills the queue");
  // Taken before shutdown, so the comparison below isolates the single line that shutdown itself
  // adds.
  const std::size_t console_lines = lines_of(p_.console.text()).size();

  EXPECT_EQ(guard.shutdown(), app::LogShutdown::StopNotQueued);
  const auto console = lines_of(p_.console.text());
  ASSERT_EQ(console.size(), console_lines + 1);
  EXPECT_NE(console.back().find("stop request"), std::string::npos) << console.back();
  // The detached writer still holds this test's streams and folder: let it
  // finish the queued lines before they go away.
  guard.resume_writer_for_tests();
  EXPECT_TRUE(guard.wait_written_for_tests(std::chrono::seconds(30)));
}

TEST_F(Logging, ExtraSinkSitsBehindTheSameFilter) {
  struct Counting final : log::Sink {
    std::atomic<int> events{0};
    void write(const log::Event&) override { ++events; }
  };
  auto counting = std::make_shared<Counting>();
  auto setup = app::LoggingSetup::prepare(p_.config("info"));
  // Sinks are added between prepare and installation, as installing consumes the setup.
  setup.add_sink(counting);
  auto guard = std::move(setup).install_for_tests();
  log::debug("db", "filtered out");
  log::info("db", "passes");
  // Checked with the guard still active and without waiting, so the sink has to be called before
  // log::info returns. Start-up adds no event of its own because nothing was pruned.
  EXPECT_EQ(counting->events.load(), 1);
}

TEST_F(Logging, SecondInstallationFails) {
  Pipeline other;
  auto first = app::LoggingSetup::prepare(p_.config()).install();
  ASSERT_TRUE(first.has_value()) << first.error();
  // The second pipeline has its own folder and streams, so the refusal comes from the first
  // installation and not from a clash over files. Unlike install_for_tests, which other tests call
  // repeatedly, install succeeds only once here.
  auto second = app::LoggingSetup::prepare(other.config()).install();
  EXPECT_FALSE(second.has_value());
  // The refused attempt must leave the first pipeline working, down to a complete drain.
  EXPECT_EQ(first->shutdown(), app::LogShutdown::Drained);
}

}  // namespace
