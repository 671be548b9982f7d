#pragma once
// The real command table behind the real dispatcher, for command tests.
// Command threads are joined when the runner goes away: a detached thread
// could otherwise drop the last share of the state or the database while the
// test program is already exiting.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "commands/command_table.h"
#include "runtime/app_handle.h"
#include "runtime/app_state.h"

namespace tolvarin::test {

class CommandRunner {
 public:
  CommandRunner(std::shared_ptr<app::AppState> state, std::shared_ptr<app::AppHandle> handle);
  // With a command table of the test's own making.
  CommandRunner(std::shared_ptr<app::AppState> state, std::shared_ptr<app::AppHandle> handle,
                app::CommandTable commands);
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Dispatches one call and waits for its answer (a failed wait fails the test).
  app::Answer call(const std::string& command, app::Json payload = app::Json::object());
  // The value of a call expected to succeed / the rejection of one expected to fail.
  app::Json ok(const std::string& command, app::Json payload = app::Json::object());
  app::Json refusal(const std::string& command, app::Json payload = app::Json::object());

  app::Dispatcher& dispatcher() { return *dispatcher_; }

 private:
  std::mutex mutex_;
  // Each task's thread and whether it has ended: ended ones are joined as
  // new ones start, so a long run of calls keeps only the few under way.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Worker> threads_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
};

// An application handle that drops every event.
class NoEvents final : public app::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

}  // namespace tolvarin::test
