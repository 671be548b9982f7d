#include "services/search/search_worker.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "database/pool.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/worker.h"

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

void run(SearchWorkerConfig c, util::Receiver<SearchJob> rx, std::stop_token stop) {
  std::vector<SearchJob> batch;
  Clock::time_point last = Clock::now();
  // Before this instant a failed batch is not tried again (the distant past
  // when nothing failed).
  Clock::time_point retry_at = Clock::time_point::min();
  int failures = 0;
  for (;;) {
    util::Received<SearchJob> got;
    if (batch.empty()) {
      got.value = rx.recv(stop);
      got.status = got.value ? util::RecvStatus::Value
                             : (stop.stop_requested() ? util::RecvStatus::Stopped : util::RecvStatus::Closed);
    } else {
      Clock::time_point due = last + c.quiet;
      due = std::max(due, retry_at);
      got = rx.recv_until(due, stop);
    }
    if (got.status == util::RecvStatus::Stopped) return;
    if (got.status == util::RecvStatus::Value) {
      batch.push_back(*got.value);
      last = Clock::now();
      continue;
    }
    if (got.status == util::RecvStatus::Closed) {
      // Every sender is gone (not a cancellation): what was gathered is
      // applied before the worker ends.
      if (!batch.empty()) (void)process_batch(c.db, batch);
      return;
    }
    if (Clock::now() < retry_at) continue;
    auto done = process_batch(c.db, batch, stop);
    // Cancelled in the middle of the batch: the flags it left ask the next
    // session for a full sync.
    if (stop.stop_requested()) return;
    if (done) {
      batch.clear();
      failures = 0;
      retry_at = Clock::time_point::min();
    } else {
      // The whole batch is tried again later; the flag it left makes that
      // try a full sync.
      log::warn(kSearchWorkerTarget, "batch failed, will retry", {{"error", log::display(done.error())}});
      failures = std::min(failures + 1, 16);
      const auto delay =
          std::min<std::chrono::milliseconds>(c.retry_delay * (1 << std::min(failures - 1, 10)), c.max_retry_delay);
      retry_at = Clock::now() + delay;
    }
  }
}

}  // namespace

std::expected<void, std::string> process_batch(const db::PoolHandle& db, const std::vector<SearchJob>& batch,
                                               std::stop_token stop) {
  log::info(kSearchWorkerTarget, "process_batch", {{"events", batch.size()}});
  auto conn = db::pooled_connection(db);
  if (!conn) return std::unexpected(conn.error().display());
  db::Connection& c = conn->get();
  auto required = search_rebuild_required(c);
  if (!required) return std::unexpected(required.error().display());
  if (auto f = set_search_rebuild_flags(c, false, true); !f) return std::unexpected(f.error().display());

  auto failed = [&](std::string text) -> std::expected<void, std::string> {
    (void)set_search_rebuild_flags(c, true, false);
    return std::unexpected(std::move(text));
  };
  const bool full = *required || std::any_of(batch.begin(), batch.end(),
                                             [](const SearchJob& j) { return j.kind == SearchJob::Kind::RebuildAll; });
  if (full) {
    auto synced = sync_search_index(c, stop);
    if (!synced) return failed(synced.error().display());
    if (synced->stopped) return failed("stopped");
    log::info(kSearchWorkerTarget, "full-text index in step",
              {{"removed", synced->removed}, {"written", synced->written}});
  } else {
    for (const SearchJob& job : batch) {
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
