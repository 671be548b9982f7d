#include "util/blocking_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/secret.h"
#include "util/worker_step.h"

namespace tolvarin::util {

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::size_t idle = 0;
  std::size_t started = 0;
  std::size_t max_threads = 1;
};

namespace {
void worker_loop(std::shared_ptr<BlockingPool::State> s);
}

BlockingPool::BlockingPool(std::size_t threads) : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(1, threads);
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return false;
  state_->tasks.push_back(std::move(task));
  // Threads are started on demand up to the bound, and detached: the pool is
  // never joined, so quitting does not wait on a long key derivation.
  if (state_->idle == 0 && state_->started < state_->max_threads) {
    ++state_->started;
    std::thread([s = state_] { worker_loop(s); }).detach();
  } else {
    state_->wake.notify_one();
  }
  return true;
}

void BlockingPool::shutdown() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_threads;
}

namespace {
void worker_loop(std::shared_ptr<BlockingPool::State> s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->idle;
    s->wake.wait(lock, [&] { return s->stopping || !s->tasks.empty(); });
    --s->idle;
    if (s->tasks.empty()) return;  // stopping
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    // A task handed in without spawn_blocking's own catch must not end the
    // process either.
    (void)run_worker_step("blocking_pool", task);
    task = nullptr;
    // The task's own frame may still hold a short text (a patient's name sits
    // inside its string) that it handed on.
    scrub_stack();
    lock.lock();
  }
}
}  // namespace

BlockingPool& blocking_pool() {
  // Leaked on purpose: detached pool threads may still reference it while the
  // process exits.
  static BlockingPool* pool = new BlockingPool(std::max(16u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace tolvarin::util
