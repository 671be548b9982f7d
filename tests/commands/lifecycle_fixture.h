#pragma once
// The real command table behind the real dispatcher, over an application
// state whose database lives in a temporary folder (with APPDATA, HOME and
// TMPDIR pointed there too). Calls wait for their one answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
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

// Shows nothing: records the files it was asked to show.
class RecordingFileManager final : public platform::FileManager {
 public:
  std::expected<void, std::string> reveal(const std::filesystem::path& item) override {
    std::lock_guard lock(mutex);
    revealed.push_back(item);
    return {};
  }
  std::mutex mutex;
  std::vector<std::filesystem::path> revealed;
};

class RecordingAppHandle final : public app::AppHandle {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(name);
    payloads.push_back(payload);
    changed.notify_all();
  }
  platform::FileManager& file_manager() override { return files; }

  // Waits (up to 60 s) for an event named `name` whose payload satisfies
  // `accept`, among those that arrived since `from` events; its index.
  std::optional<std::size_t> wait_for_event(const std::string& name,
                                            const std::function<bool(const nlohmann::ordered_json&)>& accept,
                                            std::size_t from = 0) {
    std::unique_lock lock(mutex);
    std::optional<std::size_t> found;
    changed.wait_for(lock, std::chrono::seconds(60), [&] {
      for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i] == name && accept(payloads[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  std::expected<void, std::string> rebuild_menu() override {
    std::lock_guard lock(mutex);
    ++menus_installed;
    if (menu_failure) return std::unexpected(*menu_failure);
    return {};
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<nlohmann::ordered_json> payloads;
  RecordingFileManager files;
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
  // `configure` may change the state's settings first (an account, the
  // account API's address).
  explicit CommandHarness(std::filesystem::path db_path,
                          const std::function<void(app::AppStateInit&)>& configure = {});
  // Locks the database and waits for its backup worker to end, so that no
  // managed backup outlives the test's folders.
  ~CommandHarness();
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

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

 private:
  // Remembers the backup worker of the running session, if any.
  void note_backup_worker();
  // Every backup worker a call started, waited for at the end.
  std::vector<std::weak_ptr<backup::BackupWorkerContext>> workers_;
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
