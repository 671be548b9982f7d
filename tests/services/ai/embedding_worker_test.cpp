// The embedding worker: statuses sent to the page, passes of 512 that go on
// by themselves until nothing is pending, failures retried, the model loaded
// lazily and tried again, deleted records' vectors removed, outdated
// vectors of another model recomputed, and the queue taken while a pass runs.
#include "services/ai/embedding_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_provider.h"
#include "join_worker.h"
#include "notes_fixture.h"
#include "services/ai/embedding_store.h"
#include "support/log_capture.h"

using namespace tolvarin;
using namespace std::chrono_literals;

namespace {

// The worker's thread adds to this log through emit_status while the test's thread reads it, so
// each access goes through the mutex. Readers get copies, which lets the assertions run without
// holding up the worker.
struct Statuses {
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> all;
  void add(const nlohmann::ordered_json& j) {
    std::lock_guard lock(mutex);
    all.push_back(j);
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& j : all) out.push_back(j["status"].get<std::string>());
    return out;
  }
  // Takes no lock of its own because names() already does: std::mutex is not recursive, so holding
  // it here across that call would block the thread on itself.
  std::size_t count(const std::string& status) {
    auto n = names();
    return static_cast<std::size_t>(std::count(n.begin(), n.end(), status));
  }
  std::vector<nlohmann::ordered_json> copy() {
    std::lock_guard lock(mutex);
    return all;
  }
};

// The callbacks made by config() hold a pointer to this fixture and run on the worker's thread. A
// worker therefore has to be finished before the test returns, which is why the tests end in
// join_worker or another wait for the thread.
struct Worker : test::NotesFixture {
  ai::VectorIndex holder = ai::new_vector_index();
  std::shared_ptr<test::FakeProvider> provider = std::make_shared<test::FakeProvider>();
  Statuses statuses;
  std::atomic<int> loads{0};
  std::atomic<int> load_failures{0};
  // The text decides how the worker reports a failed load: with this one it sends "error", while
  // one that begins with "model hub unreachable: " gives "model_unreachable".
  std::string load_error = "no model files";
  std::shared_ptr<ai::EmbeddingProvider> published;
  std::mutex published_mutex;
  test::TempDir dir;
  std::int64_t p = 0;

  void SetUp() override { p = patient("Louise", "DURAND"); }

  // Each call makes a fresh configuration over the same database, index, folder and status log, so
  // a test can start several workers in turn, as after repeated unlocks, and each finds what the
  // last one left.
  ai::EmbeddingWorkerConfig config() {
    ai::EmbeddingWorkerConfig c;
    c.db = db.handle().pool_handle();
    c.vector_index = holder;
    c.db_path = dir / "quenterra.db3";
    c.cache_dir = dir / "models";
    c.emit_status = [this](const nlohmann::ordered_json& j) { statuses.add(j); };
    c.publish_provider = [this](std::shared_ptr<ai::EmbeddingProvider> p) {
      std::lock_guard lock(published_mutex);
      published = std::move(p);
    };
    // Counts every attempt, failed ones included, then fails as long as load_failures lasts. With
    // load_failures = 3 the fourth call succeeds and loads ends at 4. The provider is read at the
    // time of the call, so a test can replace it between two workers.
    c.load_provider = [this](const std::filesystem::path&,
                             std::stop_token) -> std::expected<std::shared_ptr<ai::EmbeddingProvider>, ai::AiError> {
      ++loads;
      if (load_failures > 0) {
        --load_failures;
        return std::unexpected(ai::AiError::model_init(load_error));
      }
      return provider;
    };
    // The pauses are a few milliseconds long so that several retries fit easily within the 30 s of
    // eventually().
    c.quiet = 20ms;
    c.model_retry_delay = [] { return std::chrono::milliseconds(100); };
    c.retry_delay = 50ms;
    return c;
  }

  // Waits until `done` holds (30 s at most).
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
  }
  // Counts each row without a vector, those of deleted notes and patients included, unlike
  // ai::count_pending_chunks, which leaves the deleted ones out.
  std::int64_t pending() { return value<std::int64_t>("SELECT COUNT(*) FROM note_chunk WHERE embedding IS NULL"); }
};

}  // namespace

// With no chunk at all the model is still loaded and an index still written. There is a single
// "indexing" status, 0 of 0, because no slice follows to report progress.
TEST_F(Worker, AnUnlockWithoutNotesLoadsTheModelAndReportsAnEmptyIndexReady) {
  auto worker = ai::start_embedding_worker(config());
  ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildAll, 0}));
  ASSERT_TRUE(eventually([&] { return statuses.count("ready") == 1; }));
  EXPECT_THAT(statuses.names(), ::testing::ElementsAre("loading_model", "indexing", "ready"));
  const auto all = statuses.copy();
  EXPECT_EQ(all[0]["message"], "Loading AI model...");
  EXPECT_EQ(all[1]["message"], "Generating embeddings...");
  EXPECT_EQ(all[1]["total"], 0);
  EXPECT_EQ(all[2]["message"], "Semantic index ready");
  // The index folder lies beside the database file named in db_path, and an empty index is saved
  // with a count of 0 rather than left out.
  EXPECT_EQ(nlohmann::json::parse(test::read_file(dir / "vector-index" / "meta.json"))["count"], 0);
  {
    std::lock_guard lock(published_mutex);
    EXPECT_EQ(published, provider);
  }
  test::join_worker(worker);
}

// One event has to carry the work through three passes: 1100 pending chunks are taken as 512, 512
// and 76.
TEST_F(Worker, EveryPendingChunkIsEmbeddedWithoutAnotherEventReportingProgress) {
  note(p, text_of_chunks(600));
  note(p, text_of_chunks(500));
  auto c = config();
  // Half a pass, so that progress shows inside a pass as well as at its end: 256 and 512, then 768
  // and 1024, then 1100 after the last 76. The done count runs on across passes and the total
  // stays at 1100.
  c.slice = 256;
  auto worker = ai::start_embedding_worker(c);
  ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildIndex, 0}));
  ASSERT_TRUE(eventually([&] { return statuses.count("ready") == 1; }));
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(holder.chunk_count(), 1100u);
  std::vector<std::pair<int, int>> progress;
  for (const auto& j : statuses.copy()) {
    if (j["status"] == "indexing") progress.emplace_back(j["done"].get<int>(), j["total"].get<int>());
  }
  // After every slice of 256 texts, and at the end of each pass of 512.
  EXPECT_THAT(progress, ::testing::ElementsAre(std::pair{0, 1100}, std::pair{256, 1100}, std::pair{512, 1100},
                                               std::pair{768, 1100}, std::pair{1024, 1100}, std::pair{1100, 1100}));
  // The graph answers with the stored vectors.
  const std::string seventh = value<std::string>("SELECT text_plain FROM note_chunk WHERE chunk_index = 7 LIMIT 1");
  // The fake provider's vector can be computed again from the text alone, so searching with it
  // must find the stored vector at distance 0, up to rounding.
  auto hits = ai::vector_index_search(holder, test::FakeProvider::vector_of(seventh), 50);
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_NEAR(hits->front().distance, 0.0f, 1e-6f);
  test::join_worker(worker);
}

// A single event is sent. The two failures each give an "error" status, and the third attempt
// comes from the worker's own retry, not from a new event.
TEST_F(Worker, AFailedPassIsTriedAgainUntilNothingIsLeftBehind) {
  for (int i = 0; i < 3; ++i) note(p, "note " + std::to_string(i));
  provider->failures_left = 2;
  auto worker = ai::start_embedding_worker(config());
  ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildIndex, 0}));
  ASSERT_TRUE(eventually([&] { return statuses.count("ready") == 1; }));
  EXPECT_EQ(statuses.count("error"), 2u);
  for (const auto& j : statuses.copy()) {
    if (j["status"] == "error") {
      EXPECT_EQ(j["message"], "Indexing failed: embedding generation failed: boom");
    }
  }
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(holder.chunk_count(), 3u);
  // The failure was recorded, read back by the retry, and cleared by its success.
  EXPECT_EQ(value<std::int64_t>("SELECT rebuild_required + rebuild_in_progress FROM vector_index_meta"), 0);
  test::join_worker(worker);
}

TEST_F(Worker, AModelThatCannotBeLoadedIsReportedAndTriedAgainLater) {
  note(p, "une note");
  load_failures = 1;
  auto worker = ai::start_embedding_worker(config());
  ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildAll, 0}));
  ASSERT_TRUE(eventually([&] { return statuses.count("ready") == 1; }));
  // After an ordinary failure the second attempt announces "loading_model" again. The two
  // "indexing" statuses are the progress of the one chunk, 0 of 1 and then 1 of 1.
  EXPECT_THAT(statuses.names(),
              ::testing::ElementsAre("loading_model", "error", "loading_model", "indexing", "indexing", "ready"));
  EXPECT_EQ(statuses.copy()[1]["message"], "AI model unavailable: model initialization failed: no model files");
  EXPECT_EQ(loads.load(), 2);
  EXPECT_EQ(pending(), 0);
  test::join_worker(worker);
}

// Here the failures are exceptions and not error values. One that escaped the worker's thread
// function would end the whole process through std::terminate, so the worker has to catch both and
// retry.
TEST_F(Worker, AModelLoadAndAPassThatThrowAreTriedAgainAndTheWorkerGoesOn) {
  for (int i = 0; i < 3; ++i) note(p, "note " + std::to_string(i));
  auto c = config();
  // Keeps the fixture's loader before the field is replaced. The new loader captures this copy by
  // value, so it calls the old one and not itself.
  auto load = c.load_provider;
  std::atomic<int> load_throws{1};
  c.load_provider = [&, load](const std::filesystem::path& dir, std::stop_token stop) {
    // fetch_sub returns the value before the subtraction: the first call sees 1 and throws, the
    // next sees 0 and goes on to the real loader. pass_throws below works the same way.
    if (load_throws.fetch_sub(1) > 0) throw std::bad_alloc();
    return load(dir, stop);
  };
  std::atomic<int> pass_throws{1};
  provider->after_batch = [&] {
    if (pass_throws.fetch_sub(1) > 0) throw std::runtime_error("the model runtime failed");
  };
  auto worker = ai::start_embedding_worker(c);
  ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildIndex, 0}));
  ASSERT_TRUE(eventually([&] { return statuses.count("ready") == 1; }));
  // One error for the load that threw and one for the pass that threw.
  EXPECT_EQ(statuses.count("error"), 2u);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(holder.chunk_count(), 3u);
  test::join_worker(worker);
}

// Three failed loads and one that succeeds make four attempts, yet the page sees one
// "loading_model" and one "model_unreachable": the repeats stay silent until the model is there
// and indexing begins.
TEST_F(Worker, AModelHubOutOfReachIsToldOnceAndTriedAgainQuietly) {
  note(p, "une note");
  load_error = "model hub unreachable: Couldn't resolve host name";
  load_failures = 3;
  auto worker = ai::start_embedding_worker(config());
  ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildAll, 0}));
  ASSERT_TRUE(eventually([&] { return statuses.count("ready") == 1; }));
  // No error, and no new "loading" notice at each attempt.
  EXPECT_THAT(statuses.names(),
              ::testing::ElementsAre("loading_model", "model_unreachable", "indexing", "indexing", "ready"));
  // The page gets the hub's message itself, without the "AI model unavailable: model
  // initialization failed: " that comes before other load errors.
  EXPECT_EQ(statuses.copy()[1]["message"], "Model hub unreachable: Couldn't resolve host name");
  EXPECT_EQ(loads.load(), 4);
  EXPECT_EQ(pending(), 0);
  test::join_worker(worker);
}

// The pause is the first one times 2 to the power of (failures - 1), held at the maximum. Five
// failures give 60 s × 16 = 960 s; six would give 1920 s, which is over 30 min (1800 s) and is cut
// to it.
TEST(UnreachableRetryDelay, DoublesFromTheFirstPauseUpToTheMost) {
  struct Case {
    int unreachable;
    std::chrono::milliseconds expected;
  };
  // The count of 32 stands for a long time offline: 60,000 ms doubled 31 times no longer fits in
  // 32 bits, and the result must still be the maximum.
  const Case cases[] = {{1, 60s}, {2, 120s}, {3, 240s}, {5, 960s}, {6, 30min}, {32, 30min}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unreachable);
    EXPECT_EQ(ai::unreachable_retry_delay(60s, c.unreachable, 30min), c.expected);
  }
}

TEST_F(Worker, ADeletedPatientsVectorsLeaveTheDatabaseAndTheIndex) {
  const auto q = patient("Marc", "PETIT");
  note(p, "gardée");
  const auto theirs = note(q, "supprimée");
  auto worker = ai::start_embedding_worker(config());
  ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildAll, 0}));
  ASSERT_TRUE(eventually([&] { return statuses.count("ready") == 1; }));
  EXPECT_EQ(holder.chunk_count(), 2u);

  delete_patient(q);
  ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildIndex, 0}));
  ASSERT_TRUE(eventually([&] { return statuses.count("ready") == 2; }));
  EXPECT_EQ(holder.chunk_count(), 1u);
  // The chunk's row stays in the table and loses its vector alone, so exactly one row of that note
  // is found, with a NULL embedding.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_chunk WHERE note_id = ?1 AND embedding IS NULL", {theirs}),
            1);
  // Searches with the deleted text's own vector and asks for more hits than the index holds, so an
  // entry left behind for that patient would come up.
  auto hits = ai::vector_index_search(holder, test::FakeProvider::vector_of("supprimée"), 10);
  for (const auto& h : *hits) EXPECT_NE(h.patient_id, q);
  test::join_worker(worker);
}

// Three workers run one after the other on the same database. The status log is shared and never
// emptied, so the "ready" count to wait for rises from 1 to 3.
TEST_F(Worker, VectorsOfAnotherModelAreRecomputedWhileTheOthersAreKept) {
  for (int i = 0; i < 5; ++i) note(p, "note " + std::to_string(i));
  {
    auto worker = ai::start_embedding_worker(config());
    ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildAll, 0}));
    ASSERT_TRUE(eventually([&] { return statuses.count("ready") == 1; }));
    test::join_worker(worker);
  }
  // A second unlock with the same model embeds nothing again.
  {
    auto worker = ai::start_embedding_worker(config());
    ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildAll, 0}));
    ASSERT_TRUE(eventually([&] { return statuses.count("ready") == 2; }));
    test::join_worker(worker);
  }
  // Still the five embeddings of the first worker: the second one found vectors of its own model
  // version and kept them.
  EXPECT_EQ(provider->embedded.load(), 5);
  // Another model: every vector is made again, and the index follows.
  provider = std::make_shared<test::FakeProvider>("other-model");
  auto worker = ai::start_embedding_worker(config());
  ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildAll, 0}));
  ASSERT_TRUE(eventually([&] { return statuses.count("ready") == 3; }));
  EXPECT_EQ(provider->embedded.load(), 5);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_chunk WHERE embedding_model_version = 'other-model'"), 5);
  EXPECT_EQ(holder.chunk_count(), 5u);
  test::join_worker(worker);
}

// An enqueue made just after stop() may still be accepted, hence the polling until one is refused.
// Jobs taken into the queue in that interval must not be run, which the empty status log shows.
TEST_F(Worker, AStoppedWorkerTakesNoMoreWorkAndItsQueueRefusesJobs) {
  auto worker = ai::start_embedding_worker(config());
  worker->stop();
  // The queue closes once the thread has let go of it.
  ASSERT_TRUE(eventually([&] { return !worker->enqueue({ai::EmbeddingEvent::Kind::RebuildIndex, 0}); }));
  auto refused = worker->enqueue({ai::EmbeddingEvent::Kind::RebuildIndex, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "embedding queue send failed: channel closed");
  EXPECT_TRUE(statuses.names().empty());
}

// The order is forced in steps: the worker computes its vectors and is held in after_batch; the
// test takes the write lock and lets it go on; the worker waits for that lock; the test stops it
// and clears the index; the lock is released. The pass then ends after the stop and must neither
// send a status nor fill the index again.
TEST_F(Worker, OnceStoppedItSendsNothingAndLeavesTheIndexTheLockClearedAlone) {
  for (const char* text : {"un", "deux", "trois"}) note(p, text);
  // The worker's vectors are computed while the test holds the database's
  // write lock, so that the worker, past its last look at a stop before
  // storing them, waits there while the session is locked.
  std::mutex mutex;
  std::condition_variable changed;
  bool computed = false;
  bool go = false;
  provider->after_batch = [&] {
    // A unique_lock, because the wait below has to give the mutex up while the worker is held; the
    // test needs it to see computed and to set go.
    std::unique_lock lock(mutex);
    computed = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go; });
  };
  std::atomic<bool> stopped{false};
  std::atomic<int> sent_after_stop{0};
  auto c = config();
  c.emit_status = [&](const nlohmann::ordered_json& j) {
    // Counts on the worker's thread, so both variables are atomic. A status sent before the flag
    // is set is still allowed and goes to the log alone.
    if (stopped) ++sent_after_stop;
    statuses.add(j);
  };
  auto worker = ai::start_embedding_worker(c);
  ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildAll, 0}));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return computed; }));
  }
  {
    auto conn = db.connection();
    // Immediate mode takes the write lock when the transaction begins, not at its first write. The
    // worker is still held in after_batch at this point, so it cannot get there first.
    auto held = conn->transaction(db::TransactionMode::Immediate);
    ASSERT_TRUE(held);
    {
      std::lock_guard lock(mutex);
      go = true;
    }
    changed.notify_all();
    std::this_thread::sleep_for(300ms);  // the worker reaches the lock and waits
    // The teardown's steps for this worker and the index.
    worker->stop();
    // Set after stop() has returned, so that a status already on its way during the call is not
    // counted against the worker.
    stopped = true;
    holder.clear();
  }  // the write lock goes: the worker stores its vectors and ends its pass
  // Waits for the thread itself to end. Without this the checks below could pass before the worker
  // had finished its pass, and the callbacks could outlive the local variables they refer to.
  ASSERT_TRUE(ai::RunningNoteWorker::wait_until_none_for_tests(30s));
  EXPECT_EQ(sent_after_stop.load(), 0);
  // The vectors just stored must not have been put back into the index that was cleared.
  EXPECT_FALSE(holder.has_index());
  EXPECT_EQ(holder.chunk_count(), 0u);
}

// Events sent while a pass runs are taken between its slices: a sender never
// waits for the pass to end, however many events it sends; and the pass
// they ask for runs once, whatever their number.
TEST_F(Worker, EventsSentWhileAPassRunsAreTakenBetweenItsSlicesEachOnce) {
  test::LogCapture logs("info");
  note(p, text_of_chunks(8));
  std::mutex mutex;
  std::condition_variable changed;
  int computed = 0;
  bool go = false;
  bool all_sent = false;
  bool sent_during_the_pass = false;
  provider->after_batch = [&] {
    std::unique_lock lock(mutex);
    ++computed;
    changed.notify_all();
    // The first batch is held until the queue is full. The second then waits for the sender to
    // finish, which it can do only if the worker emptied the queue between the two slices. If
    // events were taken only at the end of a pass, this wait would run out after 30 s and leave
    // sent_during_the_pass false.
    if (computed == 1) changed.wait(lock, [&] { return go; });
    // The pass goes on only once every event is sent (30 s: a hang bound).
    if (computed == 2) sent_during_the_pass = changed.wait_for(lock, 30s, [&] { return all_sent; });
  };
  auto c = config();
  // One text per slice turns the 8 chunks into 8 batches, which gives the pass gaps in which to
  // take events.
  c.slice = 1;
  auto worker = ai::start_embedding_worker(c);
  ASSERT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildIndex, 0}));
  {
    std::unique_lock lock(mutex);
    // The worker has now taken the first event off the queue and is held in its first batch, so
    // the whole capacity is free for the sender.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return computed == 1; }));
  }
  // More than the queue holds: the queue is full before the pass goes on,
  // and the last ones are sent while it runs.
  std::atomic<std::size_t> sent = 0;
  std::thread sender([&] {
    for (std::size_t i = 0; i < ai::kEmbeddingQueueCapacity + 50; ++i) {
      EXPECT_TRUE(worker->enqueue({ai::EmbeddingEvent::Kind::RebuildIndex, 0}));
      ++sent;
    }
    std::lock_guard lock(mutex);
    all_sent = true;
    changed.notify_all();
  });
  // The equality holds steadily: with the worker held, the sender blocks in its next enqueue, and
  // the remaining 50 events wait for room.
  ASSERT_TRUE(eventually([&] { return sent.load() == ai::kEmbeddingQueueCapacity; }));
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  changed.notify_all();
  sender.join();
  // One "ready" for the pass that was running and one for the single pass that all the later
  // events ask for together.
  ASSERT_TRUE(eventually([&] { return statuses.count("ready") == 2; }));
  EXPECT_TRUE(sent_during_the_pass);
  std::vector<std::string> batches;
  for (const auto& e : logs.events()) {
    if (e.message == "processing batch") batches.push_back(e.field("count"));
  }
  // Each batch counts its distinct jobs: 1 for the first event, then 1 for the capacity + 50 equal
  // events, although they were taken in different gaps.
  EXPECT_THAT(batches, ::testing::ElementsAre("1", "1"));
  test::join_worker(worker);
}
