#pragma once
// The real command table behind the real dispatcher, over an application
// state whose database lives in a temporary folder (with APPDATA, HOME and
// TMPDIR pointed there too). Calls wait for their one answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "commands/command_table.h"
#include "database/handle.h"
#include "runtime/app_state.h"
#include "support/command_runner.h"
#include "support/temp_dir.h"

namespace tolvarin::test {

class RecordingAppHandle final : public app::AppHandle {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json&) override {
    std::lock_guard lock(mutex);
    events.emplace_back(name);
  }
  std::expected<void, std::string> rebuild_menu() override {
    std::lock_guard lock(mutex);
    ++menus_installed;
    if (menu_failure) return std::unexpected(*menu_failure);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> events;
  int menus_installed = 0;
  std::optional<std::string> menu_failure;
};

// The rejection's text when a call was rejected with a plain text;
// "<answered>" or "<not a text>" otherwise, so that a mismatch reads plainly.
std::string text_of(const app::Answer& answer);
// The answer as compact JSON, "rejected: " and the JSON of the rejection
// when it was refused.
std::string shown(const app::Answer& answer);

class CommandHarness {
 public:
  // The state of a program whose database is `db_path` (its folder exists).
  explicit CommandHarness(std::filesystem::path db_path);

  // Dispatches one call and waits for its answer.
  app::Answer call(const std::string& command, app::Json payload = app::Json::object());
  std::string rejection(const std::string& command, app::Json payload = app::Json::object());

  // save_master_password then unlock_database, both expected to succeed.
  void create_and_unlock(const std::string& password);

  // The open database, as a data command would get it.
  db::PoolHandle open_database();
  // "<legacy_id>:<first_name>" of every patient, in identifier order.
  std::vector<std::string> patient_names();
  // The database path with `suffix` appended ("-wal", ".mkw").
  std::filesystem::path side(const std::string& suffix) const;

  std::filesystem::path db_path;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<RecordingAppHandle> handle = std::make_shared<RecordingAppHandle>();
  // Last: its command threads are joined before the state goes away.
  std::unique_ptr<CommandRunner> runner;
};

// A fresh folder for the test, with the user's folders pointed into it.
struct TempFolders {
  TempDir dir;
  ScopedEnv appdata{"APPDATA", dir.path().string()};
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
};

class LifecycleTest : public ::testing::Test, protected TempFolders, public CommandHarness {
 protected:
  LifecycleTest();
  ~LifecycleTest() override;
};

}  // namespace tolvarin::test
