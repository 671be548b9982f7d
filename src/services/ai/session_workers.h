#pragma once
// What the unlocked session holds of the note-search area: the full-text and
// embedding workers, the shared full-text index and the embedding provider.
// The session's teardown only needs to stop the workers and let go of its
// shares, so these are small bases; the note-search area derives its real
// types from them (and adds its queue operations there).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "services/ai/ai_error.h"
#include "util/channel.h"
#include "util/slot.h"
#include "util/worker.h"

namespace tolvarin::ai {

// A background worker stopped by cancelling it.
class SessionWorker {
 public:
  virtual ~SessionWorker() = default;
  // Cancels the worker without waiting for it: afterwards it takes no new
  // work. Never blocks.
  virtual void stop() = 0;
};

// A job of the full-text worker. Each job makes the index reflect the
// database as it is when the job runs: a deleted note or patient loses its
// documents, a live one gets them written anew.
struct SearchJob {
  enum class Kind { PatientChanged, NoteChanged, RebuildAll };
  Kind kind = Kind::RebuildAll;
  std::int64_t id = 0;  // the patient's or the note's id
  bool operator==(const SearchJob&) const = default;
};

// An event of the embedding worker.
struct EmbeddingEvent {
  enum class Kind { ChunkUpsert, RebuildAll, RebuildIndex };
  Kind kind = Kind::RebuildIndex;
  std::int64_t chunk_id = 0;  // ChunkUpsert only
  bool operator==(const EmbeddingEvent&) const = default;
};

class SearchWorkerHandle : public SessionWorker {
 public:
  // Queues `job`, waiting while the queue is full. "index queue send
  // failed: channel closed" once the worker is gone (or for a handle
  // without a queue).
  [[nodiscard]] virtual std::expected<void, std::string> enqueue(SearchJob) {
    return std::unexpected(std::string("index queue send failed: channel closed"));
  }
};

class EmbeddingWorkerHandle : public SessionWorker {
 public:
  // Queues `event`, waiting while the queue is full. "embedding queue send
  // failed: channel closed" once the worker is gone (or for a handle
  // without a queue).
  [[nodiscard]] virtual std::expected<void, std::string> enqueue(EmbeddingEvent) {
    return std::unexpected(std::string("embedding queue send failed: channel closed"));
  }
};

// The full-text index, shared between the state and the full-text worker.
class SearchIndex {
 public:
  virtual ~SearchIndex() = default;
};

// The text-embedding provider, set by the embedding worker once its model is
// loaded and read by the global search. Both calls may run at the same time
// from different threads.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  // One unit vector per text, in the order of the texts; an empty list gives
  // an empty list. The error is AiError's display text.
  [[nodiscard]] virtual std::expected<std::vector<std::vector<float>>, AiError> embed_batch(
      const std::vector<std::string>&) {
    return std::unexpected(AiError::embedding("no model"));
  }
  // The vector of one text (a search query).
  [[nodiscard]] virtual std::expected<std::vector<float>, AiError> embed_query(std::string_view) {
    return std::unexpected(AiError::embedding("no model"));
  }
  // The identity of the model (11 characters), stored beside each embedding
  // it makes, so that embeddings of another model are recomputed.
  virtual std::string fingerprint() const { return {}; }
};

// Marks a note worker's thread as running from its start until its body has
// ended and let go of what it held. Lock and quit never wait for these
// threads; only tests do, so that none still writes while its test process
// exits.
class RunningNoteWorker {
 public:
  RunningNoteWorker() { count().fetch_add(1); }
  RunningNoteWorker(RunningNoteWorker&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}
  RunningNoteWorker(const RunningNoteWorker&) = delete;
  RunningNoteWorker& operator=(const RunningNoteWorker&) = delete;
  RunningNoteWorker& operator=(RunningNoteWorker&&) = delete;
  ~RunningNoteWorker() {
    if (owns_) count().fetch_sub(1);
  }

  // Tests only: waits (at most `limit`) until no note worker runs; whether
  // none does.
  static bool wait_until_none_for_tests(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count().load() > 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  static std::atomic<int>& count() {
    static std::atomic<int> running{0};
    return running;
  }
  bool owns_ = true;
};

// The shape both queue workers share: the sender of their job queue and a
// shared slot holding the worker's thread. Dropping the handle drops the
// sender; the last sender closes the queue.
template <class Job, class Base>
class QueueWorkerHandle : public Base {
 public:
  using TaskSlot = util::Slot<util::WorkerHandle>;

  // `gate`, when given, is the one the worker's visible steps run under.
  QueueWorkerHandle(util::Sender<Job> sender, std::shared_ptr<TaskSlot> task,
                    std::shared_ptr<util::StopGate> gate = nullptr)
      : sender_(std::move(sender)), task_(std::move(task)), gate_(std::move(gate)) {}

  util::Sender<Job>& sender() { return sender_; }
  const std::shared_ptr<TaskSlot>& task() const { return task_; }

  // Sends `job`, waiting while the queue is full; `closed` followed by
  // "channel closed" when the worker is gone.
  [[nodiscard]] std::expected<void, std::string> send(Job job, std::string_view closed) {
    if (sender_.send(std::move(job)) == util::SendStatus::Sent) return {};
    return std::unexpected(std::string(closed) + "channel closed");
  }

  // Takes the worker's thread out of its slot and cancels it under that
  // slot's lock; cancelling requests stop and lets go without joining. It
  // waits at most for a visible step under way (see StopGate): afterwards
  // the worker sends and hands over nothing more.
  void stop() override {
    if (!task_) return;
    auto guard = task_->lock();
    std::optional<util::WorkerHandle> running = std::exchange(*guard, std::nullopt);
    if (!running) return;
    if (gate_) {
      gate_->close([&] { running->cancel(); });
    } else {
      running->cancel();
    }
  }

  // Tests and benchmarks only: stops the worker and waits until its thread
  // has ended, so that nothing of them outlives it.
  void stop_and_join_for_tests() {
    if (!task_) return;
    std::optional<util::WorkerHandle> running = std::exchange(*task_->lock(), std::nullopt);
    if (!running) return;
    if (gate_) gate_->close([&] { running->request_stop(); });
    running->stop_and_join_for_tests();
  }

 private:
  util::Sender<Job> sender_;
  std::shared_ptr<TaskSlot> task_;
  std::shared_ptr<util::StopGate> gate_;
};

}  // namespace tolvarin::ai
