// The full-text worker: jobs gathered into one batch, the note and patient
// jobs, the full sync of RebuildAll, a failed batch tried again until the
// index is whole, through the flag it leaves behind, the queue taken while a
// batch runs, and a cancel that leaves what was gathered.
#include "services/search/search_worker.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "services/ai/join_worker.h"
#include "services/ai/notes_fixture.h"
#include "support/log_capture.h"

using namespace tolvarin;
using namespace std::chrono_literals;

namespace {

struct SearchWorker : test::NotesFixture {
  std::int64_t p = 0;
  std::shared_ptr<search::FullTextIndex> index;
  void SetUp() override {
    p = patient("Louise", "DURAND");
    auto opened = search::open_search_index(db.handle().pool_handle());
    ASSERT_TRUE(opened);
    index = *opened;
  }
  std::shared_ptr<ai::SearchWorkerHandle> start() {
    return search::start_search_worker({db.handle().pool_handle(), index, 20ms, 50ms, 1s});
  }
  std::int64_t docs() { return value<std::int64_t>("SELECT COUNT(*) FROM note_search_doc"); }
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  std::string last_indexed() {
    return value<std::string>("SELECT COALESCE(last_indexed_at, '') FROM search_index_meta");
  }
};

}  // namespace

// A job re-reads the database when it runs: one that waits already is not
// queued twice.
TEST_F(SearchWorker, JobsArriveTogetherAsOneBatchEachOnce) {
  test::LogCapture logs;
  const auto a = note(p, "un");
  const auto b = note(p, "deux");
  auto worker = start();
  for (auto n : {a, b, a}) ASSERT_TRUE(worker->enqueue({ai::SearchJob::Kind::NoteChanged, n}));
  ASSERT_TRUE(eventually([&] { return docs() == 2 && !last_indexed().empty(); }));
  std::size_t batches = 0;
  for (const auto& e : logs.events()) {
    if (e.message == "process_batch") {
      ++batches;
      EXPECT_EQ(e.field("events"), "2");
    }
  }
  EXPECT_EQ(batches, 1u);
  test::join_worker(worker);
}

TEST_F(SearchWorker, APatientsJobRewritesTheirNotesAndADeletedPatientsGo) {
  const auto n = note(p, "colère");
  auto worker = start();
  ASSERT_TRUE(worker->enqueue({ai::SearchJob::Kind::RebuildAll, 0}));
  ASSERT_TRUE(eventually([&] { return docs() == 1; }));
  sql("UPDATE patient SET last_name = 'MARTIN' WHERE id = ?1", {p});
  ASSERT_TRUE(worker->enqueue({ai::SearchJob::Kind::PatientChanged, p}));
  ASSERT_TRUE(eventually(
      [&] { return value<std::string>("SELECT last_name FROM note_search_doc WHERE note_id = ?1", {n}) == "MARTIN"; }));
  delete_patient(p);
  ASSERT_TRUE(worker->enqueue({ai::SearchJob::Kind::PatientChanged, p}));
  ASSERT_TRUE(eventually([&] { return docs() == 0; }));
  test::join_worker(worker);
}

TEST_F(SearchWorker, AFailedBatchIsTriedAgainAsAFullSync) {
  const auto a = note(p, "un");
  const auto b = note(p, "deux");
  // Writing into the index fails until the trigger goes.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON note_search_doc BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto worker = start();
  ASSERT_TRUE(worker->enqueue({ai::SearchJob::Kind::NoteChanged, a}));
  ASSERT_TRUE(eventually([&] { return value<std::int64_t>("SELECT rebuild_required FROM search_index_meta") == 1; }));
  EXPECT_EQ(docs(), 0);
  sql("DROP TRIGGER refuse");
  // No other job comes: the retry alone indexes the whole database (note b
  // was never asked for).
  ASSERT_TRUE(eventually([&] { return docs() == 2; }));
  ASSERT_TRUE(eventually([&] {
    return value<std::int64_t>("SELECT rebuild_required + rebuild_in_progress FROM search_index_meta") == 0;
  }));
  (void)b;
  test::join_worker(worker);
}

TEST_F(SearchWorker, ABatchCutShortByALockLeavesTheNextBatchAFullSync) {
  const auto a = note(p, "un");
  note(p, "deux");
  std::stop_source locked;
  locked.request_stop();
  for (const auto kind : {ai::SearchJob::Kind::RebuildAll, ai::SearchJob::Kind::NoteChanged}) {
    SCOPED_TRACE(static_cast<int>(kind));
    sql("UPDATE search_index_meta SET rebuild_required = 0, rebuild_in_progress = 0");
    auto cut = search::process_batch(db.handle().pool_handle(), {{kind, a}}, locked.get_token());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "stopped");
    EXPECT_EQ(docs(), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT rebuild_required FROM search_index_meta"), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT rebuild_in_progress FROM search_index_meta"), 0);
  }
  // The next batch, whatever it holds, writes every note.
  ASSERT_TRUE(search::process_batch(db.handle().pool_handle(), {}));
  EXPECT_EQ(docs(), 2);
  EXPECT_EQ(value<std::int64_t>("SELECT rebuild_required + rebuild_in_progress FROM search_index_meta"), 0);
}

TEST_F(SearchWorker, AStoppedWorkersQueueRefusesJobs) {
  auto worker = start();
  worker->stop();
  ASSERT_TRUE(eventually([&] { return !worker->enqueue({ai::SearchJob::Kind::RebuildAll, 0}); }));
  auto refused = worker->enqueue({ai::SearchJob::Kind::RebuildAll, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "index queue send failed: channel closed");
}

// Jobs sent while a batch runs are taken off the queue between its steps: a
// sender waits for one step at most, never for the whole batch.
TEST_F(SearchWorker, JobsSentWhileABatchRunsAreTakenBetweenItsSteps) {
  std::vector<std::int64_t> notes;
  for (int i = 0; i < 30; ++i) notes.push_back(note(p, "note " + std::to_string(i)));
  // Every document takes a while to write.
  sql("CREATE TRIGGER slow AFTER INSERT ON note_search_doc BEGIN SELECT length(hex(randomblob(4000000))); END");
  auto worker = start();
  for (const auto n : notes) ASSERT_TRUE(worker->enqueue({ai::SearchJob::Kind::NoteChanged, n}));
  ASSERT_TRUE(eventually([&] { return docs() > 0; }));
  // More than the queue holds, while the batch is under way.
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(search::kSearchQueueCapacity) + 50; ++i) {
    ASSERT_TRUE(worker->enqueue({ai::SearchJob::Kind::PatientChanged, 1000 + i}));
  }
  EXPECT_LT(docs(), 30);
  ASSERT_TRUE(eventually([&] { return docs() == 30; }));
  test::join_worker(worker);
}

// The lock cancels the worker and drops its queue's sender at once: what it
// had gathered is left to the next unlock's full sync, whichever of the two
// it sees first.
TEST_F(SearchWorker, ACancelledWorkerAppliesNothingOfWhatItGathered) {
  const auto a = note(p, "un");
  const auto b = note(p, "deux");
  auto worker = search::start_search_worker({db.handle().pool_handle(), index, std::chrono::hours(1), 50ms, 1s});
  for (const auto n : {a, b}) ASSERT_TRUE(worker->enqueue({ai::SearchJob::Kind::NoteChanged, n}));
  std::this_thread::sleep_for(50ms);  // taken off the queue, gathering
  worker->stop();
  worker.reset();
  ASSERT_TRUE(ai::RunningNoteWorker::wait_until_none_for_tests(30s));
  EXPECT_EQ(docs(), 0);
  EXPECT_EQ(last_indexed(), "");
}
