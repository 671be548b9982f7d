#pragma once
// What the unlocked session holds of the note-search area: the full-text and
// embedding workers, the shared full-text index and the embedding provider.
// The session's teardown only needs to stop the workers and let go of its
// shares, so these are small bases; the note-search area derives its real
// types from them (and adds its queue operations there).
#include <memory>
#include <optional>
#include <utility>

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

class SearchWorkerHandle : public SessionWorker {};
class EmbeddingWorkerHandle : public SessionWorker {};

// The full-text index, shared between the state and the full-text worker.
class SearchIndex {
 public:
  virtual ~SearchIndex() = default;
};

// The local text-embedding provider, set by the embedding worker once its
// model is loaded.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
};

// The shape both queue workers share: the sender of their job queue and a
// shared slot holding the worker's thread. Dropping the handle drops the
// sender; the last sender closes the queue.
template <class Job, class Base>
class QueueWorkerHandle : public Base {
 public:
  using TaskSlot = util::Slot<util::WorkerHandle>;

  QueueWorkerHandle(util::Sender<Job> sender, std::shared_ptr<TaskSlot> task)
      : sender_(std::move(sender)), task_(std::move(task)) {}

  util::Sender<Job>& sender() { return sender_; }
  const std::shared_ptr<TaskSlot>& task() const { return task_; }

  // Takes the worker's thread out of its slot and cancels it under that
  // slot's lock; cancelling requests stop and lets go without joining.
  void stop() override {
    if (!task_) return;
    auto guard = task_->lock();
    std::optional<util::WorkerHandle> running = std::exchange(*guard, std::nullopt);
    if (running) running->cancel();
  }

 private:
  util::Sender<Job> sender_;
  std::shared_ptr<TaskSlot> task_;
};

}  // namespace tolvarin::ai
