#pragma once
// Guarded places for shared state. Each is a plain mutex around a value, held
// only long enough to copy, store or take the value: callers work on their own
// copy afterwards, so a slow command never holds up another command or the
// session's teardown.
#include <mutex>
#include <optional>
#include <utility>

namespace tolvarin::util {

// A mutex around a value that is always present.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Exclusive access for as long as the guard lives (several steps under one
  // lock, e.g. sending on a worker's channel before letting go of it).
  class Guard {
   public:
    explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(owner.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  [[nodiscard]] Guard lock() { return Guard(*this); }

 protected:
  std::mutex mutex_;
  T value_{};
};

// A mutex around a value that may be absent (the unlocked session's slots).
template <class T>
class Slot : public Locked<std::optional<T>> {
 public:
  // A copy of the value, or nullopt when the slot is empty.
  [[nodiscard]] std::optional<T> copy() {
    std::lock_guard lock(this->mutex_);
    return this->value_;
  }

  // Replaces the value. The previous one is destroyed after the lock is let
  // go, so whatever its destructor does never runs under the slot's lock.
  void store(T value) {
    std::optional<T> previous;
    {
      std::lock_guard lock(this->mutex_);
      previous = std::exchange(this->value_, std::optional<T>(std::move(value)));
    }
  }

  // Takes the value out, leaving the slot empty.
  [[nodiscard]] std::optional<T> take() {
    std::lock_guard lock(this->mutex_);
    return std::exchange(this->value_, std::nullopt);
  }

  [[nodiscard]] bool empty() {
    std::lock_guard lock(this->mutex_);
    return !this->value_.has_value();
  }
};

}  // namespace tolvarin::util
