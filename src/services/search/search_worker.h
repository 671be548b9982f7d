#pragma once
// The full-text worker: one background thread per unlocked session that
// keeps the full-text index in step with the notes and the patients' names.
// Jobs gather until 250 ms pass without a new one, then run as one batch,
// each job in its own short transaction. A failed batch is recorded in
// `search_index_meta` (rebuild required) and tried again after a growing
// pause (2 s, doubling, at most 5 min) as a full sync, which the flag, read
// back, asks for: nothing is left behind until the next unlock.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "database/handle.h"
#include "services/ai/session_workers.h"
#include "services/search/fulltext_index.h"

namespace tolvarin::search {

inline constexpr std::size_t kSearchQueueCapacity = 1024;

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
// A stop requested on `stop` (the session is locked) ends the batch between
// two transactions, leaving the flags asking for a full sync. The error is
// the failure's text ("stopped" after a stop).
[[nodiscard]] std::expected<void, std::string> process_batch(const db::PoolHandle& db,
                                                             const std::vector<ai::SearchJob>& batch,
                                                             std::stop_token stop = {});

}  // namespace tolvarin::search
