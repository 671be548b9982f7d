/*
 * Turns the dispatcher's callback answers into plain return values for tests. Each task the
 * dispatcher hands over gets a thread of its own, kept in a list under mutex_; call() sends a
 * request and blocks on a future that the answer callback fills, and ok() and refusal() build on
 * call() to check which side of the answer came back. The destructor joins whatever threads
 * remain.
 */
#include "support/command_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "commands/registry.h"

namespace tolvarin::test {

CommandRunner::CommandRunner(std::shared_ptr<app::AppState> state, std::shared_ptr<app::AppHandle> handle)
    : CommandRunner(std::move(state), std::move(handle), app::core_commands()) {}

CommandRunner::CommandRunner(std::shared_ptr<app::AppState> state, std::shared_ptr<app::AppHandle> handle,
                             app::CommandTable commands)
    : dispatcher_(std::make_unique<app::Dispatcher>(
          std::move(state), std::move(handle), std::make_shared<const app::CommandTable>(std::move(commands)),
          std::make_shared<const app::CommandTable>(app::facility_commands()), [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            // Only threads that have set their flag are joined, so the wait under mutex_ is for a
            // thread's last steps, not for a running command.
            std::erase_if(threads_, [](Worker& w) {
              if (!w.ended->load()) return false;
              w.thread.join();
              return true;
            });
            auto ended = std::make_shared<std::atomic<bool>>(false);
            threads_.push_back({std::thread([task = std::move(task), ended] {
                                  task();
                                  ended->store(true);
                                }),
                                ended});
            return true;
          })) {}

CommandRunner::~CommandRunner() {
  std::vector<Worker> threads;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the joins, which can last as long as a command, run without the lock.
    threads.swap(threads_);
  }
  for (auto& w : threads) w.thread.join();
}

app::Answer CommandRunner::call(const std::string& command, app::Json payload) {
  // The callback holds its own share of the promise, so an answer that comes after the timeout
  // still finds one to fill.
  auto promise = std::make_shared<std::promise<app::Answer>>();
  auto future = promise->get_future();
  dispatcher_->dispatch(app::Request{command, std::move(payload)},
                        [promise](app::Answer a) { promise->set_value(std::move(a)); });
  // A safety net only: every call is answered long before.
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << command << " never answered";
    return std::unexpected(app::Json("<no answer>"));
  }
  app::Answer answer = future.get();
  // A result written ahead to its text is read back as the page reads it.
  if (answer) {
    if (json::is_prewritten(*answer)) {
      auto value = json::parse(json::compact(*answer));
      EXPECT_TRUE(value.has_value()) << command << ": " << (value ? "" : value.error());
      answer = value.value_or(app::Json());
    }
  }
  return answer;
}

app::Json CommandRunner::ok(const std::string& command, app::Json payload) {
  auto a = call(command, std::move(payload));
  // gtest evaluates the streamed text only on failure, so error() is read only when there is one;
  // a failed call then yields a null Json.
  EXPECT_TRUE(a.has_value()) << command << ": " << a.error().dump();
  return a.value_or(app::Json());
}

app::Json CommandRunner::refusal(const std::string& command, app::Json payload) {
  auto a = call(command, std::move(payload));
  EXPECT_FALSE(a.has_value()) << command << ": " << a->dump();
  return a ? app::Json() : a.error();
}

}  // namespace tolvarin::test
