#pragma once
// The full-text worker: one background thread per unlocked session that
// keeps the full-text index in step with the notes and the patients' names.
// Jobs gather until 250 ms pass without a new one, then run in batches of
// at most kSearchBatchJobs, each job in its own short transaction; jobs that
// come while a batch runs are taken off the queue between its steps (so a
// sender never waits for a long batch) and run in the next batch, at once.
// A job re-reads the database when it runs, so one waiting already is not
// queued twice, and a full rebuild stands for every job before it. A
// failed batch is recorded in `search_index_meta` (rebuild required) and
// tried again after a growing pause (2 s, doubling, at most 5 min) as a
// full sync, which the flag, read back, asks for: nothing is left behind
// until the next unlock. A cancel (the lock) ends the worker at its next
// step, the statement under way cut short; what it had not done is left to
// the next unlock's full sync.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "database/handle.h"
#include "services/ai/session_workers.h"
#include "services/search/fulltext_index.h"

namespace tolvarin::search {

inline constexpr std::size_t kSearchQueueCapacity = 1024;
// Jobs in one batch: the flags and `last_indexed_at` move on after each.
inline constexpr std::size_t kSearchBatchJobs = 256;

struct SearchWorkerConfig {
  db::PoolHandle db;
  std::shared_ptr<FullTextIndex> index;
  std::chrono::milliseconds quiet{250};
  std::chrono::milliseconds retry_delay{std::chrono::seconds(2)};
  std::chrono::milliseconds max_retry_delay{std::chrono::minutes(5)};
};

[[nodiscard]] std::shared_ptr<ai::SearchWorkerHandle> start_search_worker(SearchWorkerConfig config);

// One batch, as the worker runs it: the flags, then each job in order. A
// RebuildAll (or a rebuild the flags ask for) makes the batch one full sync.
// `between`, when given, runs before each transaction. A stop requested on
// `stop` (the session is locked) cuts the statement under way short and
// ends the batch, leaving the flags asking for a full sync. The error is the
// failure's text ("stopped" after a stop).
[[nodiscard]] std::expected<void, std::string> process_batch(const db::PoolHandle& db,
                                                             const std::vector<ai::SearchJob>& batch,
                                                             std::stop_token stop = {},
                                                             const std::function<void()>& between = {});

}  // namespace tolvarin::search
