#pragma once
// A background worker thread that is cancelled, never joined, when its handle
// goes away: "stop" means request stop and let go. Quitting or locking must
// never wait for a worker that is asleep or stuck on I/O, so the thread owns
// (through shared pointers) everything it touches.
#include <stop_token>
#include <thread>
#include <utility>

namespace tolvarin::util {

class WorkerHandle {
 public:
  WorkerHandle() = default;
  template <class F>
  explicit WorkerHandle(F&& body) : thread_(std::forward<F>(body)) {}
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

  bool running() const { return thread_.joinable(); }
  std::stop_token stop_token() const { return thread_.get_stop_token(); }

  // Tests only: wait for the worker to finish after asking it to stop.
  void stop_and_join_for_tests() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::jthread thread_;
};

}  // namespace tolvarin::util
