#pragma once
// A background worker thread that is cancelled, never joined, when its handle
// goes away: "stop" means request stop and let go. Quitting or locking must
// never wait for a worker that is asleep or stuck on I/O, so the thread owns
// (through shared pointers) everything it touches.
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/worker_step.h"

namespace tolvarin::util {

class WorkerHandle {
 public:
  WorkerHandle() = default;
  // What the function throws is caught and logged, and the worker ends
  // alone (its stack wiped as it ends, as after any worker step): an
  // exception leaving the thread would end the whole process. It is
  // not run again (it may have used up what it was given); a loop that can
  // go on guards each of its steps with run_worker_step.
  template <class F>
  explicit WorkerHandle(F&& body)
      : thread_([body = std::forward<F>(body)](std::stop_token stop) mutable {
          (void)run_worker_step("worker", [&] {
            if constexpr (std::is_invocable_v<F&, std::stop_token>) {
              body(std::move(stop));
            } else {
              body();
            }
          });
        }) {}
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  WorkerHandle(WorkerHandle&&) noexcept = default;
  WorkerHandle& operator=(WorkerHandle&& o) noexcept {
    cancel();
    thread_ = std::move(o.thread_);
    return *this;
  }
  ~WorkerHandle() { cancel(); }

  // Asks the worker to stop and releases it without waiting.
  void cancel() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.detach();
  }

  // Asks the worker to stop, keeping it.
  void request_stop() {
    if (thread_.joinable()) thread_.request_stop();
  }

  bool running() const { return thread_.joinable(); }
  std::stop_token stop_token() const { return thread_.get_stop_token(); }

  // Asks the worker to stop and waits for its end: only for a worker whose
  // every step is short or can be cut short from outside (and never from the
  // worker's own thread, where it only asks).
  void stop_and_wait() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      cancel();
      return;
    }
    thread_.request_stop();
    thread_.join();
  }

  // Tests only: wait for the worker to finish after asking it to stop.
  void stop_and_join_for_tests() { stop_and_wait(); }

 private:
  std::jthread thread_;
};

// Keeps what a worker does that others see (an event sent to the page, a
// result handed to the application's state) from outliving its cancel: such
// a step runs under the gate only while no stop is requested, and the cancel
// requests the stop under the gate, so it waits for a step under way and,
// once it has returned, the worker shows nothing more. The steps are short
// (never a computation or a wait), so the cancel waits at most for one.
class StopGate {
 public:
  // Runs `step` unless a stop is requested on `stop`; whether it ran.
  template <class F>
  bool run_unless_stopped(const std::stop_token& stop, F&& step) {
    std::lock_guard lock(mutex_);
    if (stop.stop_requested()) return false;
    std::forward<F>(step)();
    return true;
  }

  // Runs `cancel` (which requests the stop) while no step runs.
  template <class F>
  void close(F&& cancel) {
    std::lock_guard lock(mutex_);
    std::forward<F>(cancel)();
  }

 private:
  std::mutex mutex_;
};

}  // namespace tolvarin::util
