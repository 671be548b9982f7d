#include "services/ai/embedding_worker.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "database/interrupt_on_stop.h"
#include "database/pool.h"
#include "services/ai/embedding_provider.h"
#include "services/ai/embedding_store.h"
#include "services/ai/model_store.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/worker.h"
#include "util/worker_step.h"

namespace tolvarin::ai {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kEmbeddingWorkerTarget = "embedding_worker";

class EmbeddingWorker final : public QueueWorkerHandle<EmbeddingEvent, EmbeddingWorkerHandle> {
 public:
  using QueueWorkerHandle::QueueWorkerHandle;
  std::expected<void, std::string> enqueue(EmbeddingEvent event) override {
    auto sent = send(event, "embedding queue send failed: ");
    if (!sent) log::warn(kEmbeddingWorkerTarget, "enqueue failed", {{"error", log::display(sent.error())}});
    return sent;
  }
};

std::string_view kind_name(EmbeddingEvent::Kind k) {
  switch (k) {
    case EmbeddingEvent::Kind::ChunkUpsert:
      return "ChunkUpsert";
    case EmbeddingEvent::Kind::RebuildAll:
      return "RebuildAll";
    case EmbeddingEvent::Kind::RebuildIndex:
      return "RebuildIndex";
  }
  return "";
}

double worker_elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// What one pass did.
struct Pass {
  std::size_t embedded = 0;
  bool more = false;  // chunks are still pending
};

// The worker yields the processor to the interface's commands: its thread,
// and the model's threads it starts when it loads the model (a thread takes
// its creator's niceness), run at a lower priority. A refusal leaves it as
// it was.
void lower_thread_priority() {
  constexpr int kBackgroundNiceness = 10;
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, thread, kBackgroundNiceness);
}

class Runner {
 public:
  Runner(EmbeddingWorkerConfig config, util::Receiver<EmbeddingEvent> rx, std::stop_token stop,
         std::shared_ptr<util::StopGate> gate)
      : c_(std::move(config)), rx_(std::move(rx)), stop_(std::move(stop)), gate_(std::move(gate)) {}

  void run() {
    lower_thread_priority();
    log::info(kEmbeddingWorkerTarget, "background task running, waiting for events");
    for (;;) {
      util::Received<EmbeddingEvent> got;
      if (pending_.empty() && !continuing_) {
        got.value = rx_.recv(stop_);
        got.status = got.value ? util::RecvStatus::Value
                               : (stop_.stop_requested() ? util::RecvStatus::Stopped : util::RecvStatus::Closed);
      } else {
        got = rx_.recv_until(due(), stop_);
      }
      // Cancelled (the session is locked): whatever the queue still holds, or
      // closed as the lock dropped its sender, is left to the next unlock.
      if (stop_.stop_requested()) return;
      if (got.status == util::RecvStatus::Closed) {
        log::info(kEmbeddingWorkerTarget, "channel closed, exiting loop");
        if (!pending_.empty() && provider_) {
          log::info(kEmbeddingWorkerTarget, "flushing remaining events on shutdown", {{"count", pending_.size()}});
          (void)step(/*report=*/false);
        }
        log::info(kEmbeddingWorkerTarget, "background task exiting");
        return;
      }
      if (got.status == util::RecvStatus::Value) {
        add(*got.value);
        last_event_ = Clock::now();
        log::debug(kEmbeddingWorkerTarget, "received event",
                   {{"event", log::display(kind_name(got.value->kind))}, {"pending", pending_.size()}});
        continue;
      }
      // Quiet long enough (or a retry is due).
      if (Clock::now() < due()) continue;
      if (!provider_ && !load_model()) continue;
      (void)step(/*report=*/true);
    }
  }

 private:
  // When the gathered work is due: 500 ms after the last event, not before a
  // scheduled retry, nor before the next model load.
  Clock::time_point due() const {
    Clock::time_point t = continuing_ && pending_.empty() ? Clock::now() : last_event_ + c_.quiet;
    if (retry_at_) t = std::max(t, *retry_at_);
    if (!provider_ && next_model_attempt_) t = std::max(t, *next_model_attempt_);
    return t;
  }

  // An event waits once: a batch only asks whether to re-embed everything
  // and whether to rebuild the index.
  void add(const EmbeddingEvent& event) {
    if (std::find(pending_.begin(), pending_.end(), event) == pending_.end()) pending_.push_back(event);
  }

  // The events queued while a pass runs are taken between its steps, so
  // that a sender never waits for it; they have waited enough and are due
  // once the pass ends.
  void take_queued() {
    while (auto event = rx_.try_recv()) add(*event);
  }

  void emit(std::string_view status, std::string message,
            std::optional<std::pair<std::int64_t, std::int64_t>> progress = {}) {
    nlohmann::ordered_json payload;
    payload["status"] = std::string(status);
    payload["message"] = std::move(message);
    if (progress) {
      payload["done"] = progress->first;
      payload["total"] = progress->second;
    }
    log::info(kEmbeddingWorkerTarget, "status_update", {{"status", log::display(status)}});
    // A cancelled worker tells the page nothing more (its session is locked).
    if (c_.emit_status) (void)gate_->run_unless_stopped(stop_, [&] { c_.emit_status(payload); });
  }

  bool load_model() {
    // The retries after an unreachable hub are quiet: the page was told.
    if (unreachable_ == 0) emit("loading_model", "Loading AI model...");
    log::info(kEmbeddingWorkerTarget, "initializing embedding provider (lazy)");
    // A load that throws (the model runtime's own exceptions) fails as any
    // other and is tried again later.
    decltype(get_or_init_local_provider(c_.cache_dir, default_model_source(), stop_)) loaded =
        std::unexpected(AiError::model_init("loading the model stopped on an exception"));
    (void)util::run_worker_step(kEmbeddingWorkerTarget, [&] {
      loaded = c_.load_provider ? c_.load_provider(c_.cache_dir, stop_)
                                : get_or_init_local_provider(c_.cache_dir, default_model_source(), stop_);
    });
    if (!loaded) {
      const auto first = c_.model_retry_delay ? c_.model_retry_delay() : next_retry_delay();
      const AiError& error = loaded.error();
      if (error.kind == AiError::Kind::ModelInit && error.text.starts_with(kHubUnreachable)) {
        unreachable_ = std::min(unreachable_ + 1, 32);
        const auto delay = unreachable_retry_delay(first, unreachable_, c_.max_model_retry_delay);
        log::info(kEmbeddingWorkerTarget, "model hub unreachable — searches by words only until a later attempt",
                  {{"error", log::display(error.display())},
                   {"retry_in_s", std::chrono::duration_cast<std::chrono::seconds>(delay).count()}});
        if (!told_unreachable_) {
          told_unreachable_ = true;
          emit("model_unreachable", "Model hub unreachable: " + error.text.substr(kHubUnreachable.size()));
        }
        next_model_attempt_ = Clock::now() + delay;
        return false;
      }
      unreachable_ = 0;
      log::warn(kEmbeddingWorkerTarget, "embedding provider init failed — will retry in 50–70s",
                {{"error", log::display(error.display())}});
      emit("error", "AI model unavailable: " + error.display());
      next_model_attempt_ = Clock::now() + first;
      return false;
    }
    log::info(kEmbeddingWorkerTarget, "embedding provider ready");
    unreachable_ = 0;
    next_model_attempt_.reset();
    provider_ = std::move(*loaded);
    // A worker stopped meanwhile (the session was locked) publishes nothing.
    if (c_.publish_provider) (void)gate_->run_unless_stopped(stop_, [&] { c_.publish_provider(provider_); });
    return true;
  }

  // One pass of work; a failure keeps the events and schedules a retry.
  bool step(bool report) {
    std::vector<EmbeddingEvent> batch = std::exchange(pending_, {});
    // New events (or a retry) start a run afresh: outdated vectors are
    // cleared and the count of pending chunks taken again.
    const bool starting = !run_started_ || !batch.empty();
    if (starting) log::info(kEmbeddingWorkerTarget, "processing batch", {{"count", batch.size()}});
    const auto start = Clock::now();
    // A pass that throws fails as any other: its events come back and it is
    // tried again later.
    std::expected<Pass, std::string> done = std::unexpected(std::string("the pass stopped on an exception"));
    (void)util::run_worker_step(kEmbeddingWorkerTarget, [&] { done = pass(batch, starting, report); });
    if (stop_.stop_requested()) return false;
    if (!done) {
      log::warn(kEmbeddingWorkerTarget, "batch failed",
                {{"worker_elapsed_ms", worker_elapsed_ms(start)}, {"error", log::display(done.error())}});
      if (report) emit("error", "Indexing failed: " + done.error());
      // The batch's events come back first; the next try starts a run anew.
      batch.insert(batch.end(), pending_.begin(), pending_.end());
      pending_ = std::move(batch);
      continuing_ = true;
      run_started_ = false;
      failures_ = std::min(failures_ + 1, 16);
      auto delay = c_.retry_delay * (1 << std::min(failures_ - 1, 10));
      retry_at_ = Clock::now() + std::min<std::chrono::milliseconds>(delay, c_.max_retry_delay);
      return false;
    }
    failures_ = 0;
    retry_at_.reset();
    continuing_ = done->more;
    run_started_ = done->more;
    if (!done->more) {
      log::info(kEmbeddingWorkerTarget, "batch complete", {{"worker_elapsed_ms", worker_elapsed_ms(start)}});
      if (report) emit("ready", "Semantic index ready");
    }
    return true;
  }

  std::expected<Pass, std::string> pass(const std::vector<EmbeddingEvent>& batch, bool starting, bool report) {
    auto conn = db::pooled_connection(c_.db);
    if (!conn) return std::unexpected(conn.error().display());
    db::Connection& db = conn->get();
    // A lock cuts short the statement (or the wait for the write lock) under
    // way, not only the step after it.
    const db::InterruptOnStop cut_short(db, stop_);
    const std::string fingerprint = provider_->fingerprint();

    if (starting) {
      bool full = std::any_of(batch.begin(), batch.end(),
                              [](const EmbeddingEvent& e) { return e.kind == EmbeddingEvent::Kind::RebuildAll; });
      if (!full) {
        auto required = vector_rebuild_required(db);
        full = required && *required;
      }
      if (full) {
        if (auto f = set_vector_rebuild_flags(db, false, true); !f) {
          log::warn(kEmbeddingWorkerTarget, "set rebuild flags failed", {{"error", log::display(f.error().display())}});
        }
        full_run_ = true;
      }
      // Outdated vectors (another model, deleted notes and patients) leave
      // the database before anything new is embedded.
      auto cleared = clear_outdated_embeddings(db, fingerprint);
      if (!cleared) return fail(db, cleared.error().display());
      if (*cleared > 0) log::info(kEmbeddingWorkerTarget, "cleared outdated embeddings", {{"count", *cleared}});
      auto total = count_pending_chunks(db);
      if (!total) return fail(db, total.error().display());
      run_total_ = *total;
      run_done_ = 0;
      if (report) emit("indexing", "Generating embeddings...", std::pair{run_done_, run_total_});
    }

    auto chunks = load_pending_chunks(db, kPendingBatch);
    if (!chunks) return fail(db, chunks.error().display());
    std::vector<EmbeddedChunk> added;
    if (chunks->empty()) {
      log::debug(kEmbeddingWorkerTarget, "process_pending_chunks: no pending chunks");
    } else {
      log::info(kEmbeddingWorkerTarget, "process_pending_chunks: chunks to embed", {{"count", chunks->size()}});
      added.reserve(chunks->size());
      for (std::size_t first = 0; first < chunks->size(); first += c_.slice) {
        take_queued();
        if (stop_.stop_requested()) return Pass{};
        const std::size_t last = std::min(chunks->size(), first + c_.slice);
        std::vector<std::string> texts;
        for (std::size_t i = first; i < last; ++i) texts.push_back((*chunks)[i].text_plain);
        auto vectors = provider_->embed_batch(texts);
        if (!vectors) return fail(db, vectors.error().display());
        // A stop during the computation drops its result.
        if (stop_.stop_requested()) return Pass{};
        auto tx = db.transaction(db::TransactionMode::Immediate);
        if (!tx) return fail(db, tx.error().message);
        const std::size_t n = std::min(vectors->size(), last - first);
        for (std::size_t i = 0; i < n; ++i) {
          const PendingChunk& chunk = (*chunks)[first + i];
          if (auto stored = store_embedding(db, chunk.id, (*vectors)[i], fingerprint); !stored) {
            return fail(db, stored.error().display());
          }
          added.push_back({chunk.id, chunk.note_id, chunk.patient_id, std::move((*vectors)[i])});
        }
        if (auto committed = tx->commit(); !committed) return fail(db, committed.error().message);
        // Progress after every slice, so that a long run shows it moving.
        if (report && last < chunks->size()) {
          const auto done = run_done_ + static_cast<std::int64_t>(added.size());
          emit("indexing", "Generating embeddings...", std::pair{done, std::max(run_total_, done)});
        }
      }
      run_done_ += static_cast<std::int64_t>(added.size());
      log::info(kEmbeddingWorkerTarget, "stored embeddings", {{"count", added.size()}});
    }

    auto indexed = update_vector_index(c_.vector_index, db, added, stop_);
    if (stop_.stop_requested()) return Pass{};
    if (!indexed) {
      log::warn(kEmbeddingWorkerTarget, "HNSW index build failed",
                {{"error", log::display(indexed.error().display())}});
      return fail(db, indexed.error().display());
    }
    const bool more = chunks->size() >= kPendingBatch;
    if (report && !chunks->empty())
      emit("indexing", "Generating embeddings...", std::pair{run_done_, std::max(run_total_, run_done_)});
    if (!more) {
      log::info(kEmbeddingWorkerTarget, "HNSW index built", {{"count", *indexed}});
      if (full_run_) {
        if (auto f = set_vector_rebuild_flags(db, false, false); !f) {
          log::warn(kEmbeddingWorkerTarget, "set rebuild flags failed", {{"error", log::display(f.error().display())}});
        }
        full_run_ = false;
      }
      if (auto meta = write_meta_json(c_.db_path, *indexed); !meta) {
        log::warn(kEmbeddingWorkerTarget, "write_meta_json failed", {{"error", log::display(meta.error().display())}});
      }
    }
    return Pass{added.size(), more};
  }

  // Records the failure for the next start and gives its text.
  std::unexpected<std::string> fail(db::Connection& db, std::string text) {
    if (auto f = set_vector_rebuild_flags(db, true, false); !f) {
      log::warn(kEmbeddingWorkerTarget, "set rebuild flags failed", {{"error", log::display(f.error().display())}});
    }
    full_run_ = false;
    return std::unexpected(std::move(text));
  }

  EmbeddingWorkerConfig c_;
  util::Receiver<EmbeddingEvent> rx_;
  std::stop_token stop_;
  std::shared_ptr<util::StopGate> gate_;
  std::vector<EmbeddingEvent> pending_;
  Clock::time_point last_event_ = Clock::now();
  std::shared_ptr<EmbeddingProvider> provider_;
  std::optional<Clock::time_point> next_model_attempt_;
  int unreachable_ = 0;            // model loads in a row that found the hub out of reach
  bool told_unreachable_ = false;  // the page knows the model is out of reach
  std::optional<Clock::time_point> retry_at_;
  int failures_ = 0;
  bool continuing_ = false;   // more passes follow without a new event (a run, or a retry)
  bool run_started_ = false;  // the first pass of the current run is done
  bool full_run_ = false;
  std::int64_t run_total_ = 0;
  std::int64_t run_done_ = 0;
};

}  // namespace

std::chrono::milliseconds next_retry_delay() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> jitter(-10, 10);
  return std::chrono::seconds(std::max(10, 60 + jitter(generator)));
}

std::chrono::milliseconds unreachable_retry_delay(std::chrono::milliseconds first, int unreachable,
                                                  std::chrono::milliseconds most) {
  auto delay = first;
  for (int i = 1; i < unreachable && delay < most; ++i) delay *= 2;
  return std::min(delay, most);
}

std::shared_ptr<EmbeddingWorkerHandle> start_embedding_worker(EmbeddingWorkerConfig config) {
  log::info(kEmbeddingWorkerTarget, "start called, spawning background task");
  auto [tx, rx] = util::make_channel<EmbeddingEvent>(kEmbeddingQueueCapacity);
  auto task = std::make_shared<util::Slot<util::WorkerHandle>>();
  auto gate = std::make_shared<util::StopGate>();
  task->store(util::WorkerHandle([config = std::move(config), rx = std::move(rx), gate,
                                  running = ai::RunningNoteWorker()](std::stop_token stop) mutable {
    // Declared first, so that it ends last, after what the worker held.
    const ai::RunningNoteWorker mine = std::move(running);
    Runner(std::move(config), std::move(rx), std::move(stop), std::move(gate)).run();
  }));
  return std::make_shared<EmbeddingWorker>(std::move(tx), std::move(task), std::move(gate));
}

}  // namespace tolvarin::ai
