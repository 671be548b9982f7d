/*
 * Runs commands against a database in a temporary folder and makes sure no background work
 * outlives that folder. Each call goes through the runner, and the backup worker of the session
 * then running is noted as a weak pointer. On destruction the session is torn down and those
 * pointers are waited on until they expire. The state has to be built before the runner that uses
 * it.
 */
#include "lifecycle_fixture.h"

#include <chrono>
#include <future>
#include <thread>

#include "commands/registry.h"
#include "database/pool.h"
#include "runtime/session.h"
#include "services/ai/session_workers.h"

namespace tolvarin::test {
namespace {

// Called from the member initialiser, so the folder exists before anything else uses the path.
std::filesystem::path prepared(std::filesystem::path db_path) {
  std::filesystem::create_directories(db_path.parent_path());
  return db_path;
}

}  // namespace

std::string text_of(const app::Answer& answer) {
  if (answer.has_value()) return "<answered>";
  if (!answer.error().is_string()) return "<not a text>";
  return answer.error().get<std::string>();
}

std::string shown(const app::Answer& answer) {
  if (answer.has_value()) return answer->dump();
  return "rejected: " + answer.error().dump();
}

CommandHarness::CommandHarness(std::filesystem::path path, const std::function<void(app::AppStateInit&)>& configure)
    : db_path(prepared(std::move(path))) {
  const auto folder = db_path.parent_path();
  app::AppStateInit init;
  init.db_path = db_path;
  init.diagnostics_dir = folder / "support" / "diagnostics";
  init.log_dir = folder / "logs";
  init.keys_dir = folder / "keys";
  // Runs after the default folders are set, so what it changes wins, and before `init` is moved
  // into the state.
  if (configure) configure(init);
  state = std::make_shared<app::AppState>(std::move(init));
  runner = std::make_unique<CommandRunner>(state, handle);
}

// The worker is noted first, while the state still holds it; teardown ends the session it belongs
// to.
CommandHarness::~CommandHarness() {
  note_backup_worker();
  app::teardown_unlocked_session(*state);
  // Each worker lets its context go when it ends (after a backup in
  // progress), also one whose session a call already ended.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The 60 seconds are shared by all the workers. When they run out, the destructor returns anyway
  // instead of hanging the test run.
  for (const auto& worker : workers_) {
    while (!worker.expired() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void CommandHarness::note_backup_worker() {
  // A weak pointer doesn't keep the context alive, which would make the wait above endless. The
  // same worker is noted again after each call; the repeats cost nothing once it has expired.
  if (auto h = state->backup_worker.copy(); h && h->context) workers_.push_back(h->context);
}

app::Answer CommandHarness::call(const std::string& command, app::Json payload) {
  app::Answer answer = runner->call(command, std::move(payload));
  note_backup_worker();
  return answer;
}

std::string CommandHarness::rejection(const std::string& command, app::Json payload) {
  return text_of(call(command, std::move(payload)));
}

void CommandHarness::create_and_unlock(const std::string& password) {
  // A failed ASSERT leaves only this function; the calling test carries on.
  ASSERT_EQ(shown(call("save_master_password", {{"password", password}})), "null");
  ASSERT_EQ(shown(call("unlock_database", {{"password", password}})), "null");
}

db::PoolHandle CommandHarness::open_database() {
  auto db = app::require_unlocked_database(*state);
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

std::vector<std::string> CommandHarness::patient_names() {
  auto db = open_database();
  auto conn = db::pooled_connection(db);
  EXPECT_TRUE(conn.has_value());
  if (!conn) return {};
  auto rows = conn->get().query_all("SELECT legacy_id, first_name FROM patient ORDER BY legacy_id", {},
                                    [](const db::Row& r) -> db::SqlResult<std::string> {
                                      auto id = r.text("legacy_id");
                                      if (!id) return std::unexpected(id.error());
                                      auto name = r.text("first_name");
                                      if (!name) return std::unexpected(name.error());
                                      return *id + ":" + *name;
                                    });
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  return rows ? *rows : std::vector<std::string>{};
}

std::filesystem::path CommandHarness::side(const std::string& suffix) const {
  // The suffix is appended to the text, not as a path component: quenterra.db3 with "-wal" gives
  // quenterra.db3-wal.
  return std::filesystem::path(db_path.string() + suffix);
}

// `TempFolders` is listed before `CommandHarness` among the bases, so the folder and the
// environment variables are ready when the harness is built.
LifecycleTest::LifecycleTest() : CommandHarness(TempFolders::dir.path() / "data" / "quenterra.db3") {}

// Runs before ~CommandHarness, which tears the session down a second time. Backup workers are
// still waited for there, because each call already noted them.
LifecycleTest::~LifecycleTest() {
  // The note workers of a session left unlocked are stopped, and those still
  // finishing a step waited for, so that none writes into the folder the
  // test removes or while its process exits.
  app::teardown_unlocked_session(*state);
  (void)ai::RunningNoteWorker::wait_until_none_for_tests(std::chrono::seconds(10));
}

}  // namespace tolvarin::test
