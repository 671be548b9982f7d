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

// The monotonic clock of timers (a worker's "check again in 300 s"). Tests
// give a ManualSteadyClock and move it forward instead of sleeping.
using SteadyTime = std::chrono::steady_clock::time_point;

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual SteadyTime now() const = 0;
  // The real instant until which a waiter for `deadline` of this clock may
  // sleep before it looks at the clock again.
  virtual std::chrono::steady_clock::time_point wake_by(SteadyTime deadline) const = 0;
};

class SystemSteadyClock final : public SteadyClock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::steady_clock::time_point wake_by(SteadyTime deadline) const override { return deadline; }
};

// Moves only when told; waiters look at it again every few milliseconds.
class ManualSteadyClock final : public SteadyClock {
 public:
  ManualSteadyClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}
  SteadyTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::chrono::steady_clock::time_point wake_by(SteadyTime) const override {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  SteadyTime now_;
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
