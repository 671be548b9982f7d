// The backup worker on clocks the test moves: its first backup at start, its
// 60 s and 300 s checks against the schedule, its commands, its events.
#include "services/backup/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/recorder.h"
#include "services/backup/metadata.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/random.h"

namespace tolvarin::backup {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kBackupWorkerNow = 1767225600;  // 2026-01-01T00:00:00Z

class BackupWorker : public ::testing::Test {
 protected:
  BackupWorker() {
    context->metadata_path = dir / "quenterra.db3.bkm";
    context->backup_key = util::random_secret<32>();
    auto services = std::make_shared<WorkerServices>();
    services->count_managed_backups = [this] { return registered.load(); };
    services->run_managed_backup = [this] {
      runs.record("run " + std::to_string(++run_count));
      // As a library deep inside a run would throw, quoting what it read.
      if (run_count == throwing_run) throw std::ios_base::failure("Vermillonade: read error");
      // A successful run records its time, as the managed run does.
      if (runs_succeed) {
        (void)update_metadata(context->metadata_path, context->backup_key,
                              [](BackupMetadata& m) { m.last_backup_at = wall_seconds(); });
      }
    };
    services->emit = [this](const BackupStatus& s) {
      events.record(std::string(kBackupStateNames[static_cast<int>(s.state)]));
    };
    services->on_exit = [this] { ended.set_value(); };
    worker_services = services;
  }
  ~BackupWorker() override {
    if (handle) {
      (void)handle->commands.send(BackupWorkerCommand::Shutdown);
      ended_future.wait_for(10s);
    }
  }

  static std::int64_t wall_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
  }

  void schedule(bool auto_enabled, std::optional<std::int64_t> last_backup_at, std::uint32_t hours = 24) {
    auto r = update_metadata(context->metadata_path, context->backup_key, [&](BackupMetadata& m) {
      m.schedule.auto_enabled = auto_enabled;
      m.schedule.interval_hours = hours;
      m.last_backup_at = last_backup_at;
    });
    ASSERT_TRUE(r.has_value());
  }

  void start() { handle = start_backup_worker(context, worker_services, WorkerTiming{steady, 60s, 300s}); }

  // Moves the steady clock and gives the worker time to look at it. A run
  // that should not happen has had its chance when this returns.
  void advance(std::chrono::seconds d) {
    steady->advance(d);
    std::this_thread::sleep_for(100ms);
  }

  test::TempDir dir;
  std::shared_ptr<util::ManualClock> wall =
      std::make_shared<util::ManualClock>(util::SystemTime{} + std::chrono::seconds(kBackupWorkerNow));
  util::ScopedClock wall_clock{wall};
  std::shared_ptr<util::ManualSteadyClock> steady = std::make_shared<util::ManualSteadyClock>();
  std::shared_ptr<BackupWorkerContext> context = std::make_shared<BackupWorkerContext>();
  std::shared_ptr<const WorkerServices> worker_services;
  std::atomic<std::int64_t> registered{0};
  std::atomic<int> run_count{0};
  bool runs_succeed = true;
  std::atomic<int> throwing_run{0};
  test::Recorder runs, events;
  std::promise<void> ended;
  std::shared_future<void> ended_future = ended.get_future().share();
  std::optional<BackupWorkerHandle> handle;
};

TEST_F(BackupWorker, RunsAtOnceWhenAutomaticAndNothingIsRegistered) {
  start();
  ASSERT_TRUE(events.wait_for("idle"));
  ASSERT_TRUE(runs.wait_for("run 1"));  // no clock moved: not the 60 s check
  EXPECT_EQ(events.entries().front(), "idle");
}

// A run that throws ends neither the process nor the worker: it is logged,
// without the exception's text, and the worker runs again at its next turn.
TEST_F(BackupWorker, ARunThatThrowsIsLoggedAndTheNextTurnRuns) {
  test::LogCapture log;
  throwing_run = 1;
  start();
  ASSERT_TRUE(runs.wait_for("run 1"));
  ASSERT_EQ(handle->commands.send(BackupWorkerCommand::ManualTrigger), util::SendStatus::Sent);
  ASSERT_TRUE(runs.wait_for("run 2"));
  const auto failures = log.with_message("worker step failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].target, "backup");
  EXPECT_NE(failures[0].field("exception").find("ios_base::failure"), std::string::npos) << failures[0].field("exception");
  EXPECT_EQ(log.all_text().find("Vermillonade"), std::string::npos);
}

TEST_F(BackupWorker, AutomaticOffNeverRunsByItself) {
  schedule(false, kBackupWorkerNow - 30 * 3600);
  start();
  ASSERT_TRUE(events.wait_for("idle"));
  advance(60s);
  advance(300s);
  EXPECT_EQ(run_count, 0);
}

TEST_F(BackupWorker, LooksAfter60SecondsThenEvery300) {
  registered = 3;
  schedule(true, kBackupWorkerNow - 25 * 3600);  // due since an hour
  runs_succeed = false;                          // the next look finds it due again
  start();
  ASSERT_TRUE(events.wait_for("idle"));
  advance(59s);
  EXPECT_EQ(run_count, 0);
  advance(1s);
  ASSERT_TRUE(runs.wait_for("run 1"));
  advance(299s);
  EXPECT_EQ(run_count, 1);
  advance(1s);
  ASSERT_TRUE(runs.wait_for("run 2"));
}

TEST_F(BackupWorker, NotDueUntilTheIntervalHasPassed) {
  registered = 3;
  schedule(true, kBackupWorkerNow - 23 * 3600);
  start();
  advance(60s);
  EXPECT_EQ(run_count, 0);
  wall->advance(1h);  // the 24-hour mark passes
  advance(300s);
  ASSERT_TRUE(runs.wait_for("run 1"));
  // That run recorded its time: the following looks find nothing due.
  advance(300s);
  advance(300s);
  EXPECT_EQ(run_count, 1);
}

TEST_F(BackupWorker, PausedLooksRunNothingButATriggerStillRuns) {
  registered = 3;
  schedule(true, kBackupWorkerNow - 48 * 3600);
  start();
  ASSERT_EQ(handle->commands.send(BackupWorkerCommand::Pause), util::SendStatus::Sent);
  advance(60s);
  advance(300s);
  EXPECT_EQ(run_count, 0);
  ASSERT_EQ(handle->commands.send(BackupWorkerCommand::ManualTrigger), util::SendStatus::Sent);
  ASSERT_TRUE(runs.wait_for("run 1"));
}

TEST_F(BackupWorker, QueuedCommandsRunInOrderAndShutdownEndsIt) {
  registered = 3;
  schedule(true, std::nullopt);  // no last backup: never due by the clock
  start();
  ASSERT_TRUE(events.wait_for("idle"));
  for (auto c :
       {BackupWorkerCommand::ManualTrigger, BackupWorkerCommand::ManualTrigger, BackupWorkerCommand::Shutdown}) {
    ASSERT_EQ(handle->commands.send(c), util::SendStatus::Sent);
  }
  ASSERT_EQ(ended_future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(runs.entries(), (std::vector<std::string>{"run 1", "run 2"}));
  handle.reset();
}

TEST_F(BackupWorker, AnUnreadableMetadataFileStopsTimedRunsAndEventsButNotATrigger) {
  registered = 3;
  test::write_file(context->metadata_path, std::string(40, 'x'));
  start();
  advance(60s);
  advance(300s);
  EXPECT_EQ(run_count, 0);
  EXPECT_TRUE(events.entries().empty());
  ASSERT_EQ(handle->commands.send(BackupWorkerCommand::ManualTrigger), util::SendStatus::Sent);
  ASSERT_TRUE(runs.wait_for("run 1"));
}

}  // namespace
}  // namespace tolvarin::backup
