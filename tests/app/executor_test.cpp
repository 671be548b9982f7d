#include "app/executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs `f` through the executor and waits for the thread id it ran on.
template <class F>
std::thread::id run_and_wait(F f) {
  auto done = std::make_shared<std::promise<std::thread::id>>();
  auto got = done->get_future();
  EXPECT_TRUE(tolvarin::app::spawn_detached([done, f]() mutable {
    f();
    done->set_value(std::this_thread::get_id());
  }));
  EXPECT_EQ(got.wait_for(10s), std::future_status::ready);
  return got.get();
}

TEST(Executor, AQuickCallAfterAnotherTakesTheThreadItLeft) {
  const auto first = run_and_wait([] {});
  // The first thread parks itself just after its task: give it that moment.
  std::thread::id second;
  for (int i = 0; i < 200 && second != first; ++i) {
    std::this_thread::sleep_for(5ms);
    second = run_and_wait([] {});
  }
  EXPECT_EQ(second, first);
  EXPECT_NE(first, std::this_thread::get_id());
}

TEST(Executor, ACallThatWaitsNeverHoldsBackTheNext) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto blocked = std::make_shared<std::promise<std::thread::id>>();
  auto blocked_on = blocked->get_future();
  ASSERT_TRUE(tolvarin::app::spawn_detached([released, blocked] {
    blocked->set_value(std::this_thread::get_id());
    released.wait();
  }));
  const auto waiting_thread = blocked_on.get();
  // Runs while the first call still waits, on another thread.
  EXPECT_NE(run_and_wait([] {}), waiting_thread);
  release.set_value();
}

}  // namespace
