#include "services/search/search_worker.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

#include "database/interrupt_on_stop.h"
#include "database/pool.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/worker.h"
#include "util/worker_step.h"

namespace tolvarin::search {
namespace {

using Clock = std::chrono::steady_clock;
using ai::SearchJob;
constexpr std::string_view kSearchWorkerTarget = "search_worker";

class SearchWorker final : public ai::QueueWorkerHandle<SearchJob, ai::SearchWorkerHandle> {
 public:
  using QueueWorkerHandle::QueueWorkerHandle;
  std::expected<void, std::string> enqueue(SearchJob job) override { return send(job, "index queue send failed: "); }
};

// The jobs waiting for the worker, each once: a job re-reads the database
// when it runs, so a note changed five times while it waited is written
// once, after its last change, and a full rebuild stands for every job
// before it.
class PendingJobs {
 public:
  void add(const SearchJob& job) {
    if (full_) return;
    if (job.kind == SearchJob::Kind::RebuildAll) {
      jobs_.clear();
      waiting_.clear();
      full_ = true;
      jobs_.push_back(job);
      return;
    }
    if (waiting_.insert({job.kind, job.id}).second) jobs_.push_back(job);
  }

  // The oldest jobs, at most `most` of them.
  std::vector<SearchJob> take(std::size_t most) {
    std::vector<SearchJob> batch;
    while (!jobs_.empty() && batch.size() < most) {
      batch.push_back(jobs_.front());
      jobs_.pop_front();
      waiting_.erase({batch.back().kind, batch.back().id});
    }
    full_ = false;
    return batch;
  }

  bool empty() const { return jobs_.empty(); }

 private:
  std::deque<SearchJob> jobs_;
  std::set<std::pair<SearchJob::Kind, std::int64_t>> waiting_;
  bool full_ = false;  // the one job is a RebuildAll
};

void run(SearchWorkerConfig c, util::Receiver<SearchJob> rx, std::stop_token stop) {
  PendingJobs pending;
  Clock::time_point last = Clock::now();
  // Jobs left when a batch ended (they came while it ran, or did not fit):
  // they have waited enough and run at once.
  bool backlog = false;
  // Before this instant a failed batch is not tried again (the distant past
  // when nothing failed).
  Clock::time_point retry_at = Clock::time_point::min();
  int failures = 0;
  const auto take_queued = [&] {
    while (auto job = rx.try_recv()) pending.add(*job);
  };
  for (;;) {
    util::Received<SearchJob> got;
    if (pending.empty()) {
      got.value = rx.recv(stop);
      got.status = got.value ? util::RecvStatus::Value
                             : (stop.stop_requested() ? util::RecvStatus::Stopped : util::RecvStatus::Closed);
    } else {
      got = rx.recv_until(std::max(backlog ? Clock::now() : last + c.quiet, retry_at), stop);
    }
    // Cancelled (the session is locked): whatever the queue still holds, or
    // closed as the lock dropped its sender, is left to the next unlock.
    if (stop.stop_requested()) return;
    if (got.status == util::RecvStatus::Value) {
      pending.add(*got.value);
      last = Clock::now();
      continue;
    }
    if (got.status == util::RecvStatus::Closed) {
      // Every sender is gone (not a cancellation): what was gathered is
      // applied before the worker ends.
      while (!pending.empty()) {
        (void)util::run_worker_step(kSearchWorkerTarget,
                                    [&] { (void)process_batch(c.db, pending.take(kSearchBatchJobs)); });
      }
      return;
    }
    if (Clock::now() < retry_at) continue;
    // A batch that throws fails as any other and is tried again later.
    std::expected<void, std::string> done = std::unexpected(std::string("the batch stopped on an exception"));
    (void)util::run_worker_step(kSearchWorkerTarget,
                                [&] { done = process_batch(c.db, pending.take(kSearchBatchJobs), stop, take_queued); });
    if (stop.stop_requested()) return;
    if (done) {
      failures = 0;
      retry_at = Clock::time_point::min();
    } else {
      // Tried again later as a full sync (the flag the batch left asks for
      // one too, should it have been written).
      log::warn(kSearchWorkerTarget, "batch failed, will retry", {{"error", log::display(done.error())}});
      pending.add({SearchJob::Kind::RebuildAll, 0});
      failures = std::min(failures + 1, 16);
      const auto delay =
          std::min<std::chrono::milliseconds>(c.retry_delay * (1 << std::min(failures - 1, 10)), c.max_retry_delay);
      retry_at = Clock::now() + delay;
    }
    backlog = !pending.empty();
  }
}

}  // namespace

std::expected<void, std::string> process_batch(const db::PoolHandle& db, const std::vector<SearchJob>& batch,
                                               std::stop_token stop, const std::function<void()>& between) {
  log::info(kSearchWorkerTarget, "process_batch", {{"events", batch.size()}});
  auto conn = db::pooled_connection(db);
  if (!conn) return std::unexpected(conn.error().display());
  db::Connection& c = conn->get();
  // A lock cuts short the statement (or the wait for the write lock) under
  // way, not only the step after it.
  const db::InterruptOnStop cut_short(c, stop);
  auto required = search_rebuild_required(c);
  if (!required) return std::unexpected(required.error().display());
  if (auto f = set_search_rebuild_flags(c, false, true); !f) return std::unexpected(f.error().display());

  auto failed = [&](std::string text) -> std::expected<void, std::string> {
    (void)set_search_rebuild_flags(c, true, false);
    return std::unexpected(stop.stop_requested() ? std::string("stopped") : std::move(text));
  };
  const bool full = *required || std::any_of(batch.begin(), batch.end(),
                                             [](const SearchJob& j) { return j.kind == SearchJob::Kind::RebuildAll; });
  if (full) {
    auto synced = sync_search_index(c, stop, between);
    if (!synced) return failed(synced.error().display());
    if (synced->stopped) return failed("stopped");
    log::info(kSearchWorkerTarget, "full-text index in step",
              {{"removed", synced->removed}, {"written", synced->written}});
  } else {
    for (const SearchJob& job : batch) {
      if (between) between();
      if (stop.stop_requested()) return failed("stopped");
      auto done = job.kind == SearchJob::Kind::PatientChanged ? reindex_patient(c, job.id) : reindex_note(c, job.id);
      if (!done) return failed(done.error().display());
    }
  }
  if (auto m = mark_search_indexed(c); !m) return std::unexpected(m.error().display());
  return {};
}

std::shared_ptr<ai::SearchWorkerHandle> start_search_worker(SearchWorkerConfig config) {
  auto [tx, rx] = util::make_channel<SearchJob>(kSearchQueueCapacity);
  auto task = std::make_shared<util::Slot<util::WorkerHandle>>();
  task->store(util::WorkerHandle([config = std::move(config), rx = std::move(rx),
                                  running = ai::RunningNoteWorker()](std::stop_token stop) mutable {
    // Declared first, so that it ends last, after what the worker held.
    const ai::RunningNoteWorker mine = std::move(running);
    run(std::move(config), std::move(rx), std::move(stop));
  }));
  return std::make_shared<SearchWorker>(std::move(tx), std::move(task));
}

}  // namespace tolvarin::search
