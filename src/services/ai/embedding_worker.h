#pragma once
// The embedding worker: one background thread per unlocked session that
// embeds every pending note chunk with the local model, keeps the vector
// index in step, and tells the page what it does through `indexing://status`.
//
// Events gather until the queue has been quiet for 500 ms, then the worker
// works in passes of at most 512 chunks; after a pass it goes on by itself
// while chunks are pending (no new event needed), so new events and searches
// interleave with a long indexing run. Events sent while a pass runs are
// taken off the queue between its slices, so a sender never waits for a
// pass, and each waits once (a batch only asks whether to re-embed all and
// to rebuild the index). A cancel (the lock) ends the worker at its next
// slice, the statement or the wait for the write lock under way cut short. A failed pass keeps its events and is
// tried again after a growing pause (5 s, doubling, at most 5 min); a failed
// model load is tried again 50 to 70 s later. A model hub that cannot be
// reached (no network) is no failure to report at every attempt: the page
// is told once per worker ("model_unreachable": searches find notes by
// their words meanwhile) and the load is tried again quietly, the pause
// doubling from 50–70 s up to 30 min. A full re-embedding
// (RebuildAll, queued by every unlock, or a failure recorded in
// `vector_index_meta` and read back) recomputes only what is outdated: the
// embeddings of another model and those of deleted notes and patients.
//
// Status events: {"status":"loading_model","message":"Loading AI model..."},
// {"status":"error","message":"AI model unavailable: …"},
// {"status":"model_unreachable","message":"Model hub unreachable: …"},
// {"status":"indexing","message":"Generating embeddings...","done":n,"total":m}
// (before the first pass of a run and after each pass),
// {"status":"ready","message":"Semantic index ready"} (the run is over), and
// {"status":"error","message":"Indexing failed: …"}.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "database/handle.h"
#include "services/ai/ai_error.h"
#include "services/ai/session_workers.h"
#include "services/ai/vector_index.h"
#include "util/clock.h"

namespace tolvarin::ai {

inline constexpr std::size_t kEmbeddingQueueCapacity = 2048;

struct EmbeddingWorkerConfig {
  db::PoolHandle db;
  VectorIndex vector_index;
  std::filesystem::path db_path;
  std::filesystem::path cache_dir;
  // Sends `indexing://status` with this payload to the page.
  std::function<void(const nlohmann::ordered_json&)> emit_status;
  // Puts the loaded provider where the global search finds it.
  std::function<void(std::shared_ptr<EmbeddingProvider>)> publish_provider;
  // Loads the model (the process-wide local provider unless a test gives
  // another).
  std::function<std::expected<std::shared_ptr<EmbeddingProvider>, AiError>(const std::filesystem::path& cache_dir,
                                                                           std::stop_token)>
      load_provider;
  std::chrono::milliseconds quiet{500};
  // The pause before the next model load after a failed one (the first of
  // those after an unreachable hub, which then double).
  std::function<std::chrono::milliseconds()> model_retry_delay;
  std::chrono::milliseconds max_model_retry_delay{std::chrono::minutes(30)};
  // The pause before the first retry of a failed pass (it doubles up to
  // `max_retry_delay`).
  std::chrono::milliseconds retry_delay{std::chrono::seconds(5)};
  std::chrono::milliseconds max_retry_delay{std::chrono::minutes(5)};
  // Texts per model call inside a pass (the worker checks for a stop
  // between calls).
  std::size_t slice = 64;
};

// 60 s ± 10 s (whole seconds, uniform), never under 10 s.
[[nodiscard]] std::chrono::milliseconds next_retry_delay();

// The pause before the next load after `unreachable` attempts in a row found
// the hub out of reach: `first` doubled for each one after the first, at most
// `most`.
[[nodiscard]] std::chrono::milliseconds unreachable_retry_delay(std::chrono::milliseconds first, int unreachable,
                                                                std::chrono::milliseconds most);

// Starts the worker thread and gives its handle (queue of 2048 events).
[[nodiscard]] std::shared_ptr<EmbeddingWorkerHandle> start_embedding_worker(EmbeddingWorkerConfig config);

}  // namespace tolvarin::ai
