/*
 * Sends named commands through a dispatcher built on the core and facility command tables, and
 * turns each callback answer into a plain return value. Tasks the dispatcher hands over run on new
 * threads, and call blocks on a promise that the answer fulfils. ok and refusal both go through
 * call, record a test failure when the outcome is the other one, and return JSON.
 */
#pragma once
// Calls commands through the real dispatcher and command table, as the
// interface does, against a fresh practice database that a test unlocks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "support/practice_db.h"

namespace tolvarin::test {

struct CommandHarness : ::testing::Test {
  class NoEvents final : public app::AppHandle {
   public:
    void emit(std::string_view, const app::Json&) override {}
  };

  PracticeDb db;
  std::shared_ptr<app::AppState> state = [] {
    app::AppStateInit init;
    init.db_path = "/data/quenterra.db3";
    return std::make_shared<app::AppState>(std::move(init));
  }();

  // The task starter uses threads, which is declared after the dispatcher. That works because it
  // runs when a command is dispatched, once the whole fixture exists.
  app::Dispatcher dispatcher{state, std::make_shared<NoEvents>(),
                             std::make_shared<const app::CommandTable>(app::core_commands()),
                             std::make_shared<const app::CommandTable>(app::facility_commands()),
                             [this](std::function<void()> task) { return threads.start(std::move(task)); }};

  // Command threads, joined first of all (before the dispatcher, the state
  // and the database go away).
  struct Threads {
    std::mutex mutex;
    std::vector<std::thread> running;
    bool start(std::function<void()> task) {
      std::lock_guard lock(mutex);
      running.emplace_back(std::move(task));
      return true;
    }
    ~Threads() {
      for (auto& t : running) t.join();
    }
  } threads;

  void unlock() { state->database.store(db.handle()); }

  app::Answer call(const std::string& name, app::Json payload) {
    // Shared with the callback, because the command thread may still be inside set_value when get
    // returns and this function ends.
    auto promise = std::make_shared<std::promise<app::Answer>>();
    auto future = promise->get_future();
    dispatcher.dispatch(app::Request{name, std::move(payload)},
                        [promise](app::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
  app::Json ok(const std::string& name, app::Json payload = app::Json::object()) {
    auto a = call(name, std::move(payload));
    // GoogleTest evaluates the streamed text only on failure, so error() is not touched when a
    // value is present.
    EXPECT_TRUE(a.has_value()) << name << ": " << a.error().dump();
    return a.value_or(app::Json());
  }
  app::Json refusal(const std::string& name, app::Json payload = app::Json::object()) {
    auto a = call(name, std::move(payload));
    EXPECT_FALSE(a.has_value()) << name << ": " << a->dump();
    return a ? app::Json() : a.error();
  }
};

}  // namespace tolvarin::test
