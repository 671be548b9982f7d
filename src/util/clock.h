#pragma once
// The one source of "now". Production reads the system clock; tests install a
// ManualClock to set the date (day rollover, ages of files, expiry).
#include <chrono>
#include <memory>
#include <mutex>

namespace tolvarin::util {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start) : now_(start) {}
  SystemTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(SystemTime t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  SystemTime now_;
};

// The current clock (the system clock unless a test installed another).
SystemTime now();
std::shared_ptr<const Clock> current_clock();
// Installs `clock` (nullptr restores the system clock); returns the previous one.
std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> clock);

// Restores the previous clock when it goes out of scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<const Clock> c) : previous_(set_clock(std::move(c))) {}
  ~ScopedClock() { set_clock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<const Clock> previous_;
};

}  // namespace tolvarin::util
