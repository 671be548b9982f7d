#pragma once
// A background worker thread that is cancelled, never joined, when its handle
// goes away: "stop" means request stop and let go. Quitting or locking must
// never wait for a worker that is asleep or stuck on I/O, so the thread owns
// (through shared pointers) everything it touches.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/worker_step.h"

namespace tolvarin::util {

// Runs a worker's function; when it throws (logged), runs it again after a
// pause that grows from a second to a minute, until it returns or a stop is
// asked: a failed step never ends the process, and the worker tries again.
template <class F>
void run_worker_body(F& body, const std::stop_token& stop) {
  auto pause = std::chrono::milliseconds(1000);
  for (;;) {
    const bool returned = run_worker_step("worker", [&] {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        body(stop);
      } else {
        body();
      }
    });
    if (returned) return;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    if (wake.wait_for(lock, stop, pause, [] { return false; }) || stop.stop_requested()) return;
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::minutes(1));
  }
}

class WorkerHandle {
 public:
  WorkerHandle() = default;
  template <class F>
  explicit WorkerHandle(F&& body)
      : thread_([body = std::forward<F>(body)](std::stop_token stop) mutable { run_worker_body(body, stop); }) {}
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
