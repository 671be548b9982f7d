#pragma once
// A process-wide shared_ptr that many threads read and few replace.
// (g++ 12's std::atomic<std::shared_ptr> releases its internal lock with
// relaxed ordering, which ThreadSanitizer rightly reports; a plain mutex
// around the copy is cheap enough here.)
#include <memory>
#include <mutex>
#include <utility>

namespace tolvarin::util {

template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> initial = nullptr) : value_(std::move(initial)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> v) {
    std::lock_guard lock(mutex_);
    value_.swap(v);
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
    std::lock_guard lock(mutex_);
    value_.swap(v);
    return v;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace tolvarin::util
