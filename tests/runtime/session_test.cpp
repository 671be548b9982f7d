// The guard of data commands and the teardown of the unlocked session: the
// exact refusal, the strict order of the teardown, that it waits for the
// backup worker (and for no other worker) to end.
#include "runtime/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <thread>

#include "recorder.h"
#include "runtime/app_state.h"
#include "services/backup/worker.h"
#include "support/filled_key.h"
#include "support/log_capture.h"
#include "util/blocking_pool.h"
#include "util/log.h"

using namespace std::chrono_literals;
using namespace tolvarin;
using tolvarin::test::Recorder;

namespace {

std::shared_ptr<app::AppState> make_state() {
  app::AppStateInit init;
  init.db_path = "/data/quenterra.db3";
  init.keys_dir = "/data/keys";
  return std::make_shared<app::AppState>(std::move(init));
}

using test::key_of;

// A pool stand-in whose release is recorded (the real pool is the database
// layer's; the state only shares it).
std::shared_ptr<db::ConnectionPool> recorded_pool(Recorder& rec) {
  static int anchor = 0;
  return std::shared_ptr<db::ConnectionPool>(reinterpret_cast<db::ConnectionPool*>(&anchor),
                                             [&rec](db::ConnectionPool*) { rec.record("database.drop"); });
}

template <class Base>
struct RecordingWorker final : Base {
  RecordingWorker(Recorder& r, std::string n) : rec(r), name(std::move(n)) {}
  ~RecordingWorker() override { rec.record(name + ".drop"); }
  void stop() override { rec.record(name + ".stop"); }
  Recorder& rec;
  std::string name;
};

template <class Base>
struct RecordingShare final : Base {
  RecordingShare(Recorder& r, std::string n) : rec(r), name(std::move(n)) {}
  ~RecordingShare() override { rec.record(name + ".drop"); }
  Recorder& rec;
  std::string name;
};

struct RecordingSink final : log::Sink {
  explicit RecordingSink(Recorder& r) : rec(r) {}
  void write(const log::Event& e) override {
    rec.record("log:" + std::string(e.target) + ":" + std::string(e.message));
  }
  Recorder& rec;
};

class RecordedLog {
 public:
  explicit RecordedLog(Recorder& rec) {
    auto d = std::make_shared<log::Dispatcher>();
    d->filter = *log::Filter::parse("info");
    d->sinks.push_back(std::make_shared<RecordingSink>(rec));
    log::replace_for_tests(d);
  }
  ~RecordedLog() { log::replace_for_tests(nullptr); }
};

struct Session {
  util::Receiver<backup::BackupWorkerCommand> backup_rx;
  util::Receiver<calendar_sync::CalendarSyncMessage> calendar_rx;
};

// Fills every slot the way an unlock would, with recording stand-ins.
Session unlock_with_fakes(app::AppState& state, Recorder& rec, std::size_t backup_capacity = 16) {
  state.search_worker.store(std::make_shared<RecordingWorker<ai::SearchWorkerHandle>>(rec, "search_worker"));
  state.embedding_worker.store(std::make_shared<RecordingWorker<ai::EmbeddingWorkerHandle>>(rec, "embedding_worker"));
  state.search_index.store(std::make_shared<RecordingShare<ai::SearchIndex>>(rec, "search_index"));
  state.embedder.store(std::make_shared<RecordingShare<ai::EmbeddingProvider>>(rec, "embedder"));
  auto [btx, brx] = util::make_channel<backup::BackupWorkerCommand>(backup_capacity);
  state.backup_worker.store(backup::BackupWorkerHandle{std::move(btx)});
  auto [ctx, crx] = util::make_channel<calendar_sync::CalendarSyncMessage>(calendar_sync::kTriggerCapacity);
  state.calendar_sync_worker.store(
      calendar_sync::CalendarSyncHandle{std::move(ctx), std::make_shared<std::atomic<bool>>(true)});
  {
    std::unique_lock lock(state.vector_index.index->mutex);
    state.vector_index.index->value = std::make_shared<RecordingShare<ai::NearestNeighbourIndex>>(rec, "vector_index");
  }
  {
    std::unique_lock lock(state.vector_index.chunk_ids->mutex);
    state.vector_index.chunk_ids->value = {{0, 11}, {1, 12}};
  }
  backup::VerifyingKey pub{};
  pub.fill(7);
  state.crypto_transport->store(key_of(0x5a), pub);
  state.database.store(db::DatabaseHandle{state.db_path, recorded_pool(rec), key_of(0x42)});
  return Session{std::move(brx), std::move(crx)};
}

}  // namespace

TEST(RequireUnlockedDatabase, RefusesWhileLockedWithTheUnauthorizedObject) {
  test::LogCapture logs;
  auto state = make_state();
  auto result = app::require_unlocked_database(*state);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_json().dump(), R"({"Unauthorized":"[require_unlocked_database] unauthorized"})");
  auto events = logs.with_message("unauthorized access attempt");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("operation"), "require_unlocked_database");
}

TEST(RequireUnlockedDatabase, HandsOutAnOwnCopyThatOutlivesTheTeardown) {
  Recorder rec;
  auto state = make_state();
  auto session = unlock_with_fakes(*state, rec);
  auto copy = app::require_unlocked_database(*state);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->path, state->db_path);
  // The copy gives the pool, never the key: only copy_master_key hands it out.
  EXPECT_EQ(app::copy_master_key(*state), key_of(0x42));

  app::teardown_unlocked_session(*state);
  // The state let go of its share; the command's copy still holds the pool.
  EXPECT_FALSE(rec.contains("database.drop"));
  EXPECT_NE(copy->pool, nullptr);
  EXPECT_EQ(app::copy_master_key(*state), std::nullopt);
  EXPECT_FALSE(app::require_unlocked_database(*state).has_value());
  copy = std::unexpected(CommandError(CommandError::Kind::Internal, "done"));
  EXPECT_TRUE(rec.contains("database.drop"));
}

TEST(TeardownUnlockedSession, StopsEverythingInOrderOneSlotAtATime) {
  Recorder rec;
  auto state = make_state();
  auto session = unlock_with_fakes(*state, rec);
  {
    RecordedLog log(rec);
    app::teardown_unlocked_session(*state);
  }
  std::vector<std::string> expected = {
      "search_worker.stop", "search_worker.drop", "embedding_worker.stop", "embedding_worker.drop",
      "search_index.drop",  "embedder.drop",      "vector_index.drop",     "log:crypto:signing keys zeroized",
      "database.drop",
  };
  EXPECT_EQ(rec.entries(), expected);
  EXPECT_EQ(session.backup_rx.try_recv(), backup::BackupWorkerCommand::Shutdown);
  EXPECT_EQ(session.calendar_rx.try_recv(), calendar_sync::CalendarSyncMessage::Shutdown);
  // The state dropped the senders: both channels are closed for the workers.
  EXPECT_EQ(session.backup_rx.recv(), std::nullopt);
  EXPECT_EQ(session.calendar_rx.recv(), std::nullopt);

  EXPECT_TRUE(state->search_worker.empty());
  EXPECT_TRUE(state->embedding_worker.empty());
  EXPECT_TRUE(state->search_index.empty());
  EXPECT_TRUE(state->embedder.empty());
  EXPECT_TRUE(state->backup_worker.empty());
  EXPECT_TRUE(state->calendar_sync_worker.empty());
  EXPECT_TRUE(state->database.empty());
  EXPECT_FALSE(state->vector_index.has_index());
  EXPECT_EQ(state->vector_index.chunk_count(), 0u);
  EXPECT_FALSE(state->crypto_transport->signing_key().has_value());
  EXPECT_FALSE(state->crypto_transport->verifying_key().has_value());
}

TEST(TeardownUnlockedSession, OnALockedSessionOnlyClearsTheIndexAndLogsAgain) {
  test::LogCapture logs;
  auto state = make_state();
  app::teardown_unlocked_session(*state);
  app::teardown_unlocked_session(*state);
  auto events = logs.with_message("signing keys zeroized");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "crypto");
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_TRUE(events[0].fields.empty());
  EXPECT_EQ(logs.events().size(), 2u);  // nothing else is logged
}

TEST(TeardownUnlockedSession, DoesNotWaitForAWorkerThatNeverEnds) {
  // A real worker thread that ignores its stop request and blocks until the
  // end of the test: cancelling must let go of it without joining.
  // The worker owns its latches: it may still be inside wait() after the
  // test has ended.
  auto release_worker = std::make_shared<std::latch>(1);
  auto worker_started = std::make_shared<std::latch>(1);
  auto task = std::make_shared<util::Slot<util::WorkerHandle>>();
  task->store(util::WorkerHandle([release_worker, worker_started](std::stop_token) {
    worker_started->count_down();
    release_worker->wait();
  }));
  worker_started->wait();
  auto [tx, rx] = util::make_channel<int>(8);
  using Handle = ai::QueueWorkerHandle<int, ai::SearchWorkerHandle>;
  auto state = make_state();
  state->search_worker.store(std::make_shared<Handle>(std::move(tx), task));
  // A calendar-sync worker that already ended: its closed channel is ignored.
  {
    auto [ctx, crx] = util::make_channel<calendar_sync::CalendarSyncMessage>(1);
    state->calendar_sync_worker.store(calendar_sync::CalendarSyncHandle{std::move(ctx), nullptr});
  }

  auto done = std::async(std::launch::async, [&] { app::teardown_unlocked_session(*state); });
  bool finished = done.wait_for(30s) == std::future_status::ready;  // safety net only
  release_worker->count_down();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(task->empty());
  EXPECT_EQ(rx.recv(), std::nullopt);  // the queue sender went with the handle
}

TEST(TeardownUnlockedSession, WaitsForRoomInAFullBackupChannelBeforeGoingOn) {
  Recorder rec;
  auto state = make_state();
  auto session = unlock_with_fakes(*state, rec, /*backup_capacity=*/1);
  {
    auto guard = state->backup_worker.lock();
    ASSERT_EQ((*guard)->commands.try_send(backup::BackupWorkerCommand::ManualTrigger), util::SendStatus::Sent);
  }
  auto done = std::async(std::launch::async, [&] { app::teardown_unlocked_session(*state); });
  ASSERT_TRUE(rec.wait_for("embedder.drop"));
  // The teardown cannot get past the backup step until the worker takes a
  // command: nothing after it has happened.
  EXPECT_EQ(session.calendar_rx.size(), 0u);
  EXPECT_FALSE(rec.contains("vector_index.drop"));
  EXPECT_FALSE(state->database.empty());

  EXPECT_EQ(session.backup_rx.recv(), backup::BackupWorkerCommand::ManualTrigger);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(session.backup_rx.recv(), backup::BackupWorkerCommand::Shutdown);
  EXPECT_TRUE(rec.contains("database.drop"));
}

TEST(TeardownUnlockedSession, ABackupWorkerThatAlreadyEndedDoesNotHoldItUp) {
  Recorder rec;
  auto state = make_state();
  auto session = unlock_with_fakes(*state, rec, /*backup_capacity=*/1);
  {
    auto guard = state->backup_worker.lock();
    ASSERT_EQ((*guard)->commands.try_send(backup::BackupWorkerCommand::Pause), util::SendStatus::Sent);
  }
  session.backup_rx.close();  // the worker is gone; its channel is full and closed
  auto done = std::async(std::launch::async, [&] { app::teardown_unlocked_session(*state); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(rec.contains("database.drop"));
}

TEST(TeardownUnlockedSession, WaitsForTheBackupWorkerWhoseRunGivesUpAtItsNextStep) {
  // A real worker whose backup runs until it is told to stop, then still
  // takes a step that reaches back into the state, the blocking pool and the
  // event sink, as the managed run does. Before the teardown returns, all of
  // that is over and the worker has let go of everything it held.
  Recorder rec;
  auto state = make_state();
  state->database.store(db::DatabaseHandle{state->db_path, recorded_pool(rec), key_of(0x42)});
  auto context = std::make_shared<backup::BackupWorkerContext>();
  context->metadata_path = "/nonexistent/quenterra.db3.bkm";  // no schedule: only triggers run
  std::weak_ptr<backup::BackupWorkerContext> weak_context = context;
  auto services = std::make_shared<backup::WorkerServices>();
  std::weak_ptr<backup::WorkerServices> weak_services = services;
  app::AppState* raw_state = state.get();
  backup::BackupWorkerContext* raw_context = context.get();
  services->count_managed_backups = [] { return std::int64_t{1}; };
  services->run_managed_backup = [&rec, raw_state, raw_context] {
    rec.record("run started");
    const auto give_up = std::chrono::steady_clock::now() + 30s;  // safety net only
    while (!raw_context->stopping && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    (void)app::require_unlocked_database(*raw_state);
    auto step = util::run_blocking([] { std::this_thread::sleep_for(50ms); });
    if (step) rec.record("step after stop");
    rec.record("run ended");
  };
  services->on_exit = [&rec] { rec.record("worker ended"); };
  state->backup_worker.store(backup::start_backup_worker(std::move(context), std::move(services)));
  {
    auto guard = state->backup_worker.lock();
    ASSERT_EQ((*guard)->commands.try_send(backup::BackupWorkerCommand::ManualTrigger), util::SendStatus::Sent);
  }
  ASSERT_TRUE(rec.wait_for("run started"));
  {
    // Triggers queued behind the run in progress: the ending session runs none.
    auto guard = state->backup_worker.lock();
    ASSERT_EQ((*guard)->commands.try_send(backup::BackupWorkerCommand::ManualTrigger), util::SendStatus::Sent);
    ASSERT_EQ((*guard)->commands.try_send(backup::BackupWorkerCommand::ManualTrigger), util::SendStatus::Sent);
  }

  auto done = std::async(std::launch::async, [&] { app::teardown_unlocked_session(*state); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(rec.contains("step after stop"));
  EXPECT_TRUE(rec.contains("run ended"));
  EXPECT_TRUE(rec.contains("worker ended"));
  EXPECT_TRUE(weak_services.expired());
  EXPECT_TRUE(weak_context.expired());
  const auto entries = rec.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "run started"), 1);
  // Nothing of the worker is left to run once the teardown has returned.
  const auto seen = entries.size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.entries().size(), seen);
}

TEST(CryptoTransport, ZeroizeEmptiesBothKeyPlaces) {
  backup::CryptoTransport transport("/keys");
  backup::VerifyingKey pub{};
  transport.store(key_of(0x11), pub);
  ASSERT_EQ(transport.signing_key(), key_of(0x11));
  transport.zeroize();
  EXPECT_FALSE(transport.signing_key().has_value());
  EXPECT_FALSE(transport.verifying_key().has_value());
  EXPECT_EQ(transport.keys_dir(), "/keys");
}
