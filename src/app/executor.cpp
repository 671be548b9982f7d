#include "app/executor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/worker_step.h"

namespace tolvarin::app {
namespace {

// How long a thread stays for another command once it has none.
constexpr auto kIdleLinger = std::chrono::seconds(10);

// The threads waiting for a command. Each idle thread has its own slot; a
// task is handed to one slot and that thread alone wakes.
class IdleThreads {
 public:
  // Gives `task` to an idle thread; false (task untouched) when none waits.
  bool hand_over(std::function<void()>& task) {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return false;
    Slot* slot = idle_.back();
    idle_.pop_back();
    slot->task = std::move(task);
    slot->wake.notify_one();
    return true;
  }

  // The thread's loop: runs `first`, then whatever it is handed, until it has
  // waited kIdleLinger for nothing.
  void run(std::function<void()> first) {
    Slot slot;
    std::function<void()> task = std::move(first);
    for (;;) {
      // The dispatcher catches what a command throws; this is for any other
      // task, so that none ends the process.
      (void)util::run_worker_step("executor", task);
      task = nullptr;
      std::unique_lock lock(mutex_);
      slot.task.reset();
      idle_.push_back(&slot);
      if (!slot.wake.wait_for(lock, kIdleLinger, [&] { return slot.task.has_value(); })) {
        // Nobody handed this slot a task (hand_over takes the slot out of the
        // list under the same lock before it fills it).
        std::erase(idle_, &slot);
        return;
      }
      task = std::move(*slot.task);
    }
  }

 private:
  struct Slot {
    std::condition_variable wake;
    std::optional<std::function<void()>> task;
  };
  std::mutex mutex_;
  std::vector<Slot*> idle_;
};

IdleThreads& idle_threads() {
  // Leaked on purpose: detached threads may still use it while the process
  // exits.
  static IdleThreads* threads = new IdleThreads();
  return *threads;
}

}  // namespace

bool spawn_detached(std::function<void()> task) {
  if (idle_threads().hand_over(task)) return true;
  try {
    std::thread([task = std::move(task)]() mutable { idle_threads().run(std::move(task)); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tolvarin::app
