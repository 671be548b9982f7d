// The database's start-up commands through the real dispatcher: the state
// the start-up screen is shown, the first run, unlock and lock with the texts
// the interface recognises, the reset, and the password change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/startup.h"
#include "database/legacy.h"
#include "database/master_key.h"
#include "database/open.h"
#include "database/pool.h"
#include "database/recovery.h"
#include "database/side_files.h"
#include "lifecycle_fixture.h"
#include "runtime/recorder.h"
#include "runtime/session.h"
#include "support/command_runner.h"
#include "support/log_capture.h"
#include "support/practice_data.h"

using namespace tolvarin;
using app::Json;
using test::shown;
using ::testing::HasSubstr;

namespace {

constexpr const char* kStartupPassword = "cheval agrafe batterie";

bool present(const std::filesystem::path& p) { return db::exists_quietly(p); }

// The reports the telemetry layer takes up, by code.
std::vector<test::CapturedEvent> reports(const test::LogCapture& logs, const std::string& code) {
  // A report is an ordinary log record whose message is the report's code, so it is found by its
  // message like the others.
  return logs.with_message(code);
}

}  // namespace

class StartupCommands : public test::LifecycleTest {};

TEST_F(StartupCommands, TheStateComesFromTheFilesBesideTheDatabase) {
  struct Case {
    const char* name;
    std::optional<std::size_t> db_size;  // no database file when absent
    bool mkw;
    bool salt;
    bool sentinel;
    const char* state;
  };
  // The rows fix the order of the decision. Without a database file it is a first run, whatever
  // else is there. An empty file, or one with no key file of either format, is corrupted even with
  // a sentinel. With a key file, the sentinel vouches for any size above zero, so 10 bytes are
  // "ready"; without it the file must reach 4096 bytes, and 4095 are "inconsistent".
  const Case cases[] = {
      {"nothing", std::nullopt, false, false, false, "first_run"},
      {"a sentinel left alone", std::nullopt, false, false, true, "first_run"},
      {"an empty file", 0, true, true, true, "corrupted"},
      {"a file without any key file", 8192, false, false, true, "corrupted"},
      {"4095 bytes, key file, no sentinel", 4095, true, false, false, "inconsistent"},
      {"4096 bytes, key file, no sentinel", 4096, true, false, false, "ready"},
      {"a few bytes, key file and sentinel", 10, true, false, true, "ready"},
      {"earlier format below a page", 4095, false, true, false, "inconsistent"},
      {"earlier format", 4096, false, true, false, "ready"},
  };
  const auto sentinel = db::initialized_sentinel_path(db_path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty folder, otherwise it would inherit the files of the row
    // before. Removing a file that is not there is no error.
    for (const auto& p : {db_path, side(".mkw"), db::salt_file_path(db_path), sentinel}) std::filesystem::remove(p);
    // The contents are mere filler and no database: the state is judged from the presence and size
    // of the files, without a password and without opening anything.
    if (c.db_size) test::write_file(db_path, std::string(*c.db_size, 'x'));
    if (c.mkw) test::write_file(side(".mkw"), std::string(96, 'k'));
    if (c.salt) test::write_file(db::salt_file_path(db_path), "0123456789abcdef");
    if (c.sentinel) test::write_file(sentinel, "");
    EXPECT_EQ(shown(call("check_database_state")), std::string("\"") + c.state + "\"");
    // The check also tidies up. A sentinel without a database is deleted by the call, so it cannot
    // vouch later for a half-written file.
    if (!c.db_size) {
      EXPECT_FALSE(present(sentinel));
    }
  }
}

TEST_F(StartupCommands, FirstRunUnlockSettingsAndLock) {
  EXPECT_EQ(shown(call("check_database_state")), R"("first_run")");
  ASSERT_EQ(shown(call("save_master_password", {{"password", kStartupPassword}})), "null");
  // The first run writes the master-key file and the sentinel as well as the database, and these
  // are what turns the state from "first_run" into "ready".
  EXPECT_TRUE(present(side(".mkw")));
  EXPECT_TRUE(present(db::initialized_sentinel_path(db_path)));
  EXPECT_EQ(shown(call("check_database_state")), R"("ready")");

  // Created, not opened: data commands are still refused.
  const std::string refused = R"(rejected: {"Unauthorized":"[require_unlocked_database] unauthorized"})";
  EXPECT_EQ(shown(call("get_app_setting", {{"key", "agenda_display_prefs"}})), refused);

  test::LogCapture logs;
  ASSERT_EQ(shown(call("unlock_database", {{"password", kStartupPassword}})), "null");
  // One unlock writes two records with this message, and it is the second that carries the request
  // id. The index below depends on that order.
  ASSERT_EQ(logs.with_message("unlock_database succeeded").size(), 2u);
  EXPECT_EQ(logs.with_message("unlock_database succeeded")[1].field("request_id").size(), 36u);
  EXPECT_NE(logs.all_text().find("unlock_database attempt started"), std::string::npos);
  // The typed password must not appear anywhere in the captured log, in a message or in a field.
  EXPECT_EQ(logs.all_text().find(kStartupPassword), std::string::npos);

  const std::string prefs = R"({"weekend":false,"first_hour":8})";
  EXPECT_EQ(shown(call("get_app_setting", {{"key", "agenda_display_prefs"}})), "null");
  ASSERT_EQ(shown(call("set_app_setting", {{"key", "agenda_display_prefs"}, {"value", prefs}})), "null");
  EXPECT_EQ(call("get_app_setting", {{"key", "agenda_display_prefs"}}), Json(prefs));

  ASSERT_EQ(shown(call("lock_database")), "null");
  EXPECT_EQ(shown(call("get_app_setting", {{"key", "agenda_display_prefs"}})), refused);
  EXPECT_EQ(shown(call("set_app_setting", {{"key", "agenda_display_prefs"}, {"value", "{}"}})), refused);
  // Locking what is already locked succeeds, so the interface need not know the state before it
  // asks.
  EXPECT_EQ(shown(call("lock_database")), "null");

  // The value survived the lock.
  ASSERT_EQ(shown(call("unlock_database", {{"password", kStartupPassword}})), "null");
  EXPECT_EQ(call("get_app_setting", {{"key", "agenda_display_prefs"}}), Json(prefs));
}

// The usual umask leaves files 0644 and folders 0755; the application's own
// are its user's alone.
TEST_F(StartupCommands, FilesAndFoldersAreTheUsersAloneThroughTheWholeLife) {
  // The umask belongs to the whole process. The earlier one is kept here and put back at the end
  // of the test, so that later tests are not affected.
  const mode_t previous = ::umask(022);
  const auto mode = [](const std::filesystem::path& p) { return std::filesystem::status(p).permissions(); };
  // Checks the database, its two SQLite companions and the key file for mode 0600, at whatever
  // stage it is called. The sentinel is not optional: it has to exist at all three stages.
  const auto expect_private = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const char* suffix : {"", "-wal", "-shm", ".mkw"}) {
      // The -wal and -shm files come and go with the open connections, so an absent file is passed
      // over and not counted as a failure.
      if (!present(side(suffix))) continue;
      EXPECT_EQ(mode(side(suffix)), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << suffix;
    }
    EXPECT_EQ(mode(db::initialized_sentinel_path(db_path)),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };
  ASSERT_EQ(shown(call("save_master_password", {{"password", kStartupPassword}})), "null");
  expect_private("first run");
  ASSERT_EQ(shown(call("unlock_database", {{"password", kStartupPassword}})), "null");
  ASSERT_EQ(shown(call("set_app_setting", {{"key", "k"}, {"value", "v"}})), "null");
  // Makes sure the write has really left a write-ahead log, since expect_private would silently
  // skip it if it were missing.
  EXPECT_TRUE(present(side("-wal")));
  expect_private("unlocked");
  ASSERT_EQ(shown(call("lock_database")), "null");
  expect_private("locked");

  // A log written before folders and files were made private.
  const auto logs = state->log_dir;
  std::filesystem::create_directories(logs);
  test::write_file(logs / "app.log.2026-06-01", "line");
  // The source log is made readable to group and others (0644) on purpose: its copy in the bundle
  // has to be 0600 and must not inherit the mode of the original.
  std::filesystem::permissions(logs / "app.log.2026-06-01",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  // value() throws if the command is refused, which ends the test here before a folder that was
  // never made is looked at.
  const Json bundle = call("export_diagnostics_bundle").value();
  const std::filesystem::path bundle_dir = bundle["bundle_dir"].get<std::string>();
  // The folder above the diagnostics folder is checked too, because folders created on the way to
  // the bundle need the same 0700 as the bundle itself.
  for (const auto& folder : {state->diagnostics_dir.parent_path(), state->diagnostics_dir, bundle_dir}) {
    EXPECT_EQ(mode(folder), std::filesystem::perms::owner_all) << folder;
  }
  for (const char* file : {"diagnostics.json", "app.log.2026-06-01"}) {
    EXPECT_EQ(mode(bundle_dir / file), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  }
  ::umask(previous);
}

TEST_F(StartupCommands, AWrongPasswordIsRefusedWithTheTextTheInterfaceKnows) {
  ASSERT_EQ(shown(call("save_master_password", {{"password", kStartupPassword}})), "null");
  test::LogCapture logs;
  // The first two differ from the password by a final blank and by one capital letter. Neither is
  // forgiven: the text is compared as typed, without trimming or folding.
  for (const char* wrong : {"cheval agrafe batterie ", "Cheval agrafe batterie", "x"}) {
    EXPECT_EQ(rejection("unlock_database", {{"password", wrong}}), "invalid master password") << wrong;
  }
  // A refused unlock must not leave a half-opened database in the slot, because a filled slot is
  // what the application takes for unlocked.
  EXPECT_TRUE(state->database.empty());
  auto rejected = logs.with_message("unlock rejected");
  ASSERT_EQ(rejected.size(), 3u);
  EXPECT_EQ(rejected[0].level, log::Level::Warn);
  EXPECT_EQ(rejected[0].field("reason"), "invalid_master_password");
  auto reported = reports(logs, "db.unlock.invalid_password");
  ASSERT_EQ(reported.size(), 3u);
  // The report record is written at Error level although the problem is only a warning. Its true
  // weight is in the report_level field, while the plain "unlock rejected" record has the level
  // Warn.
  EXPECT_EQ(reported[0].level, log::Level::Error);
  EXPECT_EQ(reported[0].field("report_level"), "warning");
  EXPECT_EQ(reported[0].field("command"), "unlock_database");

  // Blank passwords are stopped before any key is tried, and the ideographic space U+3000 counts
  // as blank like the tab and the space.
  EXPECT_EQ(rejection("unlock_database", {{"password", " \t\u3000"}}), "password required");
  EXPECT_EQ(rejection("save_master_password", {{"password", "   "}}), "password required");
  EXPECT_EQ(rejection("save_master_password", {{"password", "autre"}}), "database already exists");
  // The two refused calls to save_master_password, the blank password and the existing database,
  // each leave one report and one "failed" record.
  EXPECT_EQ(reports(logs, "db.save_master_password.failed").size(), 2u);
  EXPECT_EQ(logs.with_message("save_master_password failed").size(), 2u);
  // A password with surrounding blanks is used as typed.
  ASSERT_EQ(shown(call("unlock_database", {{"password", kStartupPassword}})), "null");
}

TEST_F(StartupCommands, ADatabaseFromANewerVersionIsRefusedAndLeftLocked) {
  create_and_unlock(kStartupPassword);
  {
    auto db = open_database();
    auto conn = db::pooled_connection(db);
    ASSERT_TRUE(conn.has_value());
    // Raises the schema number above what this program knows, as a newer version would have done.
    // It is written while the database is unlocked, through the open pool, because the file cannot
    // be read without its key.
    ASSERT_TRUE(conn->get().exec("PRAGMA user_version = 37;").has_value());
  }
  ASSERT_EQ(shown(call("lock_database")), "null");

  test::LogCapture logs;
  EXPECT_EQ(rejection("unlock_database", {{"password", kStartupPassword}}), "database schema from newer app version");
  // The password was right, yet the slot stays empty: the schema is checked before the session is
  // handed to the application.
  EXPECT_TRUE(state->database.empty());
  auto rejected = logs.with_message("unlock rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].field("reason"), "schema_from_newer_version");
  ASSERT_EQ(reports(logs, "db.unlock.schema_from_newer_version").size(), 1u);
  EXPECT_EQ(reports(logs, "db.unlock.schema_from_newer_version")[0].field("report_level"), "warning");
}

// Needs no database: unlock_error_of sorts a database error into a kind of refusal, and
// refuse_unlock logs it, reports it and returns the text for the interface. The errors are made by
// hand, so that rare failures can be tested too.
TEST(UnlockFailures, AreSortedByWhatTheyAre) {
  // Builds the error SQLite would return with this result code. Code and text are set apart from
  // each other because the sorting must follow the code.
  const auto sqlite = [](int code, const char* message) {
    return db::DbError::sqlite(db::SqlError{db::SqlError::Kind::Sqlite, code, message, {}});
  };
  using commands::Refusal;
  using commands::UnlockError;
  struct Case {
    UnlockError error;
    const char* answer;
    const char* report;
  };
  // Known refusals answer with a fixed text the interface recognises; the rest pass on their cause
  // with a prefix naming its source. So code 26 gives "invalid master password" under either
  // wording, while code 11 gives "sqlite error: database disk image is malformed". An io error
  // counts as a wrong key only after as_wrong_key(), not because its text says "invalid password".
  const Case cases[] = {
      {commands::unlock_error_of(db::DbError::schema_from_newer_version()), "database schema from newer app version",
       "db.unlock.schema_from_newer_version"},
      // A key that does not open the file says so by its code (SQLITE_NOTADB),
      // whatever the text.
      {commands::unlock_error_of(sqlite(26, "file is not a database")), "invalid master password",
       "db.unlock.invalid_password"},
      {commands::unlock_error_of(sqlite(26, "file is encrypted or is not a database")), "invalid master password",
       "db.unlock.invalid_password"},
      {commands::unlock_error_of(db::DbError::io("invalid password").as_wrong_key()), "invalid master password",
       "db.unlock.invalid_password"},
      {UnlockError{Refusal::InvalidMasterPassword, "PRAGMA key: File is not a database"}, "invalid master password",
       "db.unlock.invalid_password"},
      // A damaged file and a file the program may not read are not a wrong
      // password: saying so would steer the practitioner to a reset.
      {commands::unlock_error_of(sqlite(11, "database disk image is malformed")),
       "sqlite error: database disk image is malformed", "db.unlock.failed"},
      {commands::unlock_error_of(db::DbError::io("io error reading .mkw: Permission denied")),
       "io error: io error reading .mkw: Permission denied", "db.unlock.failed"},
      {commands::unlock_error_of(sqlite(14, "unable to open database file")),
       "sqlite error: unable to open database file", "db.unlock.failed"},
      // Nor is a text that merely mentions a password.
      {commands::unlock_error_of(db::DbError::migration("invalid password in step 12")),
       "migration error: invalid password in step 12", "db.unlock.failed"},
      {UnlockError{Refusal::MigrationFailed, "migration failed: PRAGMA rekey failed: disk I/O error"},
       "migration failed: PRAGMA rekey failed: disk I/O error", "db.unlock.failed"},
      {commands::unlock_error_of(db::DbError::pool("Timed Out")), "connection pool error: Timed Out",
       "db.unlock.failed"},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the counts at one; a shared one would add up the records
    // of the earlier cases.
    test::LogCapture logs;
    EXPECT_EQ(commands::refuse_unlock(c.error), c.answer) << c.error.cause;
    EXPECT_EQ(reports(logs, c.report).size(), 1u) << c.error.cause;
    // The two log messages exclude each other: an expected refusal is logged as "unlock rejected",
    // and an unknown failure as "unlock_database failed". Each case leaves exactly one of them.
    const bool failed = std::string(c.report) == "db.unlock.failed";
    EXPECT_EQ(logs.with_message("unlock_database failed").size(), failed ? 1u : 0u) << c.error.cause;
    EXPECT_EQ(logs.with_message("unlock rejected").size(), failed ? 0u : 1u) << c.error.cause;
  }
}

TEST_F(StartupCommands, UnlockingAgainWhileUnlockedReplacesTheSession) {
  create_and_unlock(kStartupPassword);
  const auto sentinel = db::initialized_sentinel_path(db_path);
  // Removed so that its return proves the second unlock went through the whole procedure, sentinel
  // included, and did not stop at finding the database already open.
  std::filesystem::remove(sentinel);
  // Keeping this handle keeps the first pool alive. If it were freed, the new pool could be given
  // the same address and the comparison at the end would mean nothing.
  auto first = open_database();
  ASSERT_EQ(shown(call("unlock_database", {{"password", kStartupPassword}})), "null");
  EXPECT_TRUE(present(sentinel));
  EXPECT_NE(open_database().pool, first.pool);
}

namespace {

// Workers that keep running until they are told to stop, recording how each
// one ended.
struct RunningWorkers {
  test::Recorder rec;
  std::mutex mutex;
  // Declared after the recorder and the mutex, and therefore destroyed before them: each jthread
  // asks its worker to stop and joins it while the recorder the worker may still write to exists.
  std::vector<std::jthread> threads;
  // Numbers the sessions. Only the start of the embedding worker raises it and the other workers
  // just read it for their names, so embedding has to be started first in a session.
  int unlocks = 0;

  // Stands in for a worker handle that is ended by a call to stop(). It runs no thread and only
  // records the call, at the moment it is made. The recorder is held by reference and has to
  // outlive the handles.
  template <class Base>
  struct Cancellable final : Base {
    Cancellable(test::Recorder& r, std::string n) : rec(r), name(std::move(n)) {}
    void stop() override { rec.record(name + " stopped"); }
    test::Recorder& rec;
    std::string name;
  };

  // A worker reading its channel until its shut-down message.
  template <class Message>
  util::Sender<Message> channel_worker(std::size_t capacity, Message shutdown, std::string name) {
    auto [tx, rx] = util::make_channel<Message>(capacity);
    // Guards the list of threads, in case two workers are started from different threads.
    std::lock_guard lock(mutex);
    // The receiver is moved into the thread, which is then its only reader, and this is why the
    // lambda has to be mutable. The shut-down message and the name are copied, as the function
    // returns long before the thread ends.
    threads.emplace_back([this, rx = std::move(rx), shutdown, name](std::stop_token stop) mutable {
      // Messages other than the shut-down are read and ignored. If recv comes back empty first,
      // for example because the jthread was asked to stop, the loop ends and the record below says
      // that nobody shut this worker down.
      while (auto message = rx.recv(stop)) {
        if (*message == shutdown) {
          rec.record(name + " stopped");
          return;
        }
      }
      rec.record(name + " left running without a stop");
    });
    // tx is a structured binding, which a return statement does not move by itself; without
    // std::move the sender would be copied.
    return std::move(tx);
  }

  app::SessionServices services() {
    app::SessionServices s;
    s.embedding_worker.start = [this](const db::PoolHandle&, const ai::VectorIndex&, std::shared_ptr<app::AppHandle>,
                                      const std::filesystem::path&, const std::filesystem::path&,
                                      std::function<void(std::shared_ptr<ai::EmbeddingProvider>)>) {
      ++unlocks;
      rec.record("embedding " + std::to_string(unlocks) + " started");
      return std::make_shared<Cancellable<ai::EmbeddingWorkerHandle>>(rec, "embedding " + std::to_string(unlocks));
    };
    // A rebuild request is accepted and dropped: the test follows the starts and stops of the
    // workers and not their work.
    s.embedding_worker.enqueue_rebuild_all = [](ai::EmbeddingWorkerHandle&) -> std::expected<void, std::string> {
      return {};
    };
    s.search_worker.start = [this](const db::PoolHandle&, std::shared_ptr<ai::SearchIndex>) {
      return std::make_shared<Cancellable<ai::SearchWorkerHandle>>(rec, "search " + std::to_string(unlocks));
    };
    s.search_worker.enqueue_rebuild_all = [](ai::SearchWorkerHandle&) -> std::expected<void, std::string> {
      return {};
    };
    // Backup and calendar workers have no stop() here. They end when the Shutdown message reaches
    // their channel, so each needs a real thread that reads it.
    s.start_backup_worker = [this](std::shared_ptr<app::AppHandle>, app::AppState&,
                                   std::shared_ptr<backup::BackupWorkerContext>) {
      return backup::BackupWorkerHandle{channel_worker(
          backup::kBackupCommandCapacity, backup::BackupWorkerCommand::Shutdown, "backup " + std::to_string(unlocks))};
    };
    s.start_calendar_sync_worker = [this](const db::PoolHandle&, const std::string&, const std::string&,
                                          std::shared_ptr<app::AppHandle>,
                                          std::shared_ptr<const auth_http::AuthHttpClient>) {
      return calendar_sync::CalendarSyncHandle{
          channel_worker(calendar_sync::kTriggerCapacity, calendar_sync::CalendarSyncMessage::Shutdown,
                         "calendar " + std::to_string(unlocks)),
          std::make_shared<std::atomic<bool>>(true)};
    };
    return s;
  }
};

}  // namespace

TEST_F(StartupCommands, UnlockingTwiceThenLockingLeavesNoWorkerOfEitherUnlockRunning) {
  RunningWorkers workers;
  const app::SessionServices services = workers.services();
  app::CommandTable table;
  // Only the services are replaced. The table is driven with the state and handle of the fixture,
  // so the unlock and lock code under test is the real one.
  commands::register_startup_commands(table, services);
  test::CommandRunner commands(state, handle, std::move(table));

  ASSERT_EQ(shown(commands.call("save_master_password", {{"password", kStartupPassword}})), "null");
  ASSERT_EQ(shown(commands.call("unlock_database", {{"password", kStartupPassword}})), "null");
  // A wrong password while unlocked leaves the session as it was.
  EXPECT_EQ(test::text_of(commands.call("unlock_database", {{"password", "faux"}})), "invalid master password");
  // The password is checked before the running session is touched; otherwise a typing mistake
  // would stop the workers of an open database.
  EXPECT_FALSE(workers.rec.contains("embedding 1 stopped"));
  ASSERT_EQ(shown(commands.call("unlock_database", {{"password", kStartupPassword}})), "null");
  // Every worker of the first session was stopped before the second began.
  for (const char* kind : {"embedding", "search", "backup", "calendar"}) {
    // Waits and does not just look, because the backup and calendar workers record their end from
    // their own threads, which may happen a little after the command has answered.
    EXPECT_TRUE(workers.rec.wait_for(std::string(kind) + " 1 stopped")) << kind;
  }
  const auto entries = workers.rec.entries();
  // Gives the index of an entry in the recorded order, so that a smaller number means it happened
  // earlier.
  const auto position = [&](const std::string& e) {
    return std::find(entries.begin(), entries.end(), e) - entries.begin();
  };
  // The order is compared only for the two workers whose stop() records at the moment of the call.
  // A channel worker may write its record late, so its place in the list would prove nothing.
  EXPECT_LT(position("embedding 1 stopped"), position("embedding 2 started"));
  EXPECT_LT(position("search 1 stopped"), position("embedding 2 started"));
  // The session that replaced the first one must still be running: the second unlock stops the old
  // workers and not its own.
  EXPECT_FALSE(workers.rec.contains("embedding 2 stopped"));

  ASSERT_EQ(shown(commands.call("lock_database")), "null");
  for (const char* kind : {"embedding", "search", "backup", "calendar"}) {
    EXPECT_TRUE(workers.rec.wait_for(std::string(kind) + " 2 stopped")) << kind;
  }
  // A channel worker that ended without reading its Shutdown message would have left this text,
  // which names the worker that was forgotten.
  for (const auto& e : workers.rec.entries()) EXPECT_EQ(e.find("without a stop"), std::string::npos) << e;
}

// The lock answers without waiting for the ended session's work; that work
// leaves the database soon after: the statistics being gathered and the
// workers busy when it comes are cut short, every connection closes (the
// last one takes the write-ahead log with it) and none opens again; the next
// unlock, and a write right after it, are never refused.
TEST_F(StartupCommands, TheEndedSessionLeavesTheDatabaseSoonAfterTheLockAndTheNextUnlockGoesThrough) {
  create_and_unlock(kStartupPassword);
  {
    auto db = open_database();
    auto conn = db::pooled_connection(db);
    // Gives the index rebuilds and the statistics rows to work through, so that they can still be
    // busy when the lock comes.
    test::fill_practice(conn->get(), {20, 3000, 40});
  }
  // Where the lock meets the workers depends on timing, so the meeting is repeated. Each round
  // also starts from the unlock of the one before, which tests that nothing of the old session
  // stands in its way.
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE(cycle);
    std::weak_ptr<db::ConnectionPool> pool;
    {
      // Statistics to gather anew and both note indexes to rebuild, under
      // way when the lock comes.
      auto db = open_database();
      // A weak pointer watches the pool without keeping it alive. The handle db itself goes out of
      // scope with this block, before the lock; held any longer, the test would be the last user
      // it is waiting for.
      pool = db.pool;
      // sqlite_stat1 is where SQLite keeps the results of ANALYZE. Without it the maintenance
      // requested next has the statistics to gather again and cannot find them up to date.
      ASSERT_TRUE(db::pooled_connection(db).value()->exec("DROP TABLE IF EXISTS sqlite_stat1"));
      db.pool->request_maintenance();
      auto search = state->search_worker.copy();
      auto embedding = state->embedding_worker.copy();
      ASSERT_TRUE(search && embedding);
      EXPECT_TRUE((*search)->enqueue({ai::SearchJob::Kind::RebuildAll, 0}));
      EXPECT_TRUE((*embedding)->enqueue({ai::EmbeddingEvent::Kind::RebuildAll, 0}));
    }
    ASSERT_EQ(shown(call("lock_database")), "null");
    ASSERT_TRUE(app::wait_for_ended_sessions(*state, std::chrono::seconds(60)));  // a hang bound only
    // Expired means that no owner of the pool is left, in a worker or elsewhere, and so no one who
    // could open another connection from it.
    EXPECT_TRUE(pool.expired());
    EXPECT_FALSE(present(side("-wal")));
    // Nothing of the session comes back to it afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(present(side("-wal")));

    ASSERT_EQ(shown(call("unlock_database", {{"password", kStartupPassword}})), "null");
    char date[32];
    // Each round gets a day of its own: cycle 0 writes 2023-02-01T10h00 and cycle 4 writes
    // 2023-02-05T10h00. That is 16 characters, well within the buffer.
    std::snprintf(date, sizeof date, "2023-02-%02dT10h00", 1 + cycle);
    const app::Json session{
        {"patient_id", 1},          {"date_start", date},    {"duration_min", 45},         {"modality", "in_person"},
        {"motive", "follow_up"},    {"status", "completed"}, {"payment_status", "unpaid"}, {"tariff_id", nullptr},
        {"payment_method", nullptr}};
    // Sent straight after the unlock, with no pause, since a lock on the file left over from the
    // old session would make this first write fail.
    EXPECT_TRUE(call("create_session", {{"input", session}}).has_value());
  }
}

// A reset right after the lock waits for the ended session's last user (a
// command that passed the guard before it) before it deletes the files.
TEST_F(StartupCommands, AResetAfterTheLockWaitsForTheEndedSessionsLastUser) {
  create_and_unlock(kStartupPassword);
  // Both are optionals so that the test can let go of them at a chosen moment. Together they play
  // a command that was already running when the lock came.
  std::optional<db::PoolHandle> command = open_database();
  std::optional<db::PooledConnection> in_use(std::move(db::pooled_connection(*command).value()));
  ASSERT_EQ(shown(call("lock_database")), "null");
  // Runs on a thread of its own because it is expected to block until the connection and the
  // handle below are released.
  auto reset = std::async(std::launch::async, [&] { return shown(call("reset_database")); });
  // No answer after 300 ms shows that the reset is waiting; had it gone ahead or been refused, the
  // future would be ready by now.
  EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The command finishes its write, on the file it began with.
  EXPECT_TRUE((*in_use)->execute("INSERT INTO app_settings (key, value) VALUES ('k', 'v')").has_value());
  EXPECT_TRUE(present(db_path));
  // The connection goes back before the handle of its pool is dropped. Only when both are gone has
  // the ended session lost its last user, and the reset may delete the files.
  in_use.reset();
  command.reset();
  ASSERT_EQ(reset.wait_for(std::chrono::seconds(60)), std::future_status::ready);  // a hang bound only
  EXPECT_EQ(reset.get(), "null");
  EXPECT_FALSE(present(db_path));
  EXPECT_FALSE(present(side("-wal")));
}

TEST_F(StartupCommands, ResetIsRefusedWhileUnlockedThenRemovesWhatBelongsToTheDatabase) {
  create_and_unlock(kStartupPassword);
  // Leaves a real recovery file beside the database, so that the status at the end can show that
  // the new database does not take over the old code.
  ASSERT_TRUE(call("generate_recovery_code", {{"currentPassword", kStartupPassword}}).has_value());

  std::vector<std::filesystem::path> belongs = {db_path,
                                                side("-wal"),
                                                side("-shm"),
                                                db::salt_file_path(db_path),
                                                side(".mkw"),
                                                side(".rcv"),
                                                side(".bio"),
                                                side(".migration"),
                                                side(".bak"),
                                                side(".bak.tmp"),
                                                db::initialized_sentinel_path(db_path)};
  // These lie in the same folder or below it and must survive: the reset deletes the files it
  // knows by name and does not empty the folder. The backups in particular outlive the database
  // they came from.
  std::vector<std::filesystem::path> stays = {side(".bkm"), db_path.parent_path() / "backups" / "b1.tlbackup",
                                              db_path.parent_path() / "notes.txt"};
  for (const auto& p : belongs) {
    // Only missing files are filled in. The database is open at this point, and writing over it,
    // its log or its keys would destroy what the test still uses.
    if (!present(p)) test::write_file(p, "left over");
  }
  for (const auto& p : {db::search_index_dir(db_path), db::vector_index_dir(db_path)}) {
    std::filesystem::create_directories(p);
    // A file inside makes the index folders non-empty, so a reset that only removes empty folders
    // would be found out.
    test::write_file(p / "meta.json", "{}");
  }
  std::filesystem::create_directories(db_path.parent_path() / "backups");
  for (const auto& p : stays) test::write_file(p, "kept");

  EXPECT_EQ(rejection("reset_database"), "Cannot reset while database is unlocked");
  // A refused reset must not have deleted anything, not even the leftovers that no open connection
  // needs.
  for (const auto& p : belongs) EXPECT_TRUE(present(p)) << p;

  ASSERT_EQ(shown(call("lock_database")), "null");
  test::LogCapture logs;
  ASSERT_EQ(shown(call("reset_database")), "null");
  EXPECT_TRUE(logs.contains("reset_database completed — all files deleted"));
  for (const auto& p : belongs) EXPECT_FALSE(present(p)) << p;
  EXPECT_FALSE(present(db::search_index_dir(db_path)));
  EXPECT_FALSE(present(db::vector_index_dir(db_path)));
  for (const auto& p : stays) EXPECT_TRUE(present(p)) << p;
  // The state is read from the files, so "first_run" confirms that the application too sees
  // nothing of the old database.
  EXPECT_EQ(shown(call("check_database_state")), R"("first_run")");

  // The new database reports no recovery code of the old one, and opens.
  create_and_unlock("un tout autre mot de passe");
  EXPECT_EQ(shown(call("get_recovery_status")), R"({"has_recovery_code":false,"generated_at":null})");
}

TEST_F(StartupCommands, ResetWaitsForAnUnlockInProgressAndAnUnlockForAReset) {
  ASSERT_EQ(shown(call("save_master_password", {{"password", kStartupPassword}})), "null");
  // The order matters: the reset pass deletes the database and then creates it again, so that the
  // unlock pass has one to open.
  for (const char* command : {"reset_database", "unlock_database"}) {
    SCOPED_TRACE(command);
    // Holds the mutex that lifecycle commands take, as if another of them were at work on the
    // files.
    std::unique_lock held(state->lifecycle);
    // Both commands are sent the same arguments; reset_database has no use for the password and is
    // not troubled by it.
    auto answer = std::async(std::launch::async, [&] { return call(command, {{"password", kStartupPassword}}); });
    // Never answered while another lifecycle operation holds the files.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(present(db_path));
    // Once the mutex is free the waiting command goes ahead by itself and succeeds, without having
    // to be sent again.
    held.unlock();
    EXPECT_EQ(shown(answer.get()), "null");
    if (std::string(command) == "reset_database") {
      EXPECT_FALSE(present(db_path));
      ASSERT_EQ(shown(call("save_master_password", {{"password", kStartupPassword}})), "null");
    }
  }
}

TEST_F(StartupCommands, ChangingTheMasterPassword) {
  ASSERT_EQ(shown(call("save_master_password", {{"password", kStartupPassword}})), "null");
  // For the refused changes only: it returns the text of the refusal. The change that succeeds is
  // sent through call() further down.
  const auto change = [&](const std::string& current, const std::string& next) {
    return rejection("change_master_password", {{"currentPassword", current}, {"newPassword", next}});
  };
  EXPECT_EQ(change(" ", "nouveau"), "current password required");
  EXPECT_EQ(change(kStartupPassword, "\t "), "new password required");
  // The password is checked before the database slot is looked at.
  EXPECT_EQ(change("faux", "nouveau"), "invalid current password");
  // The right password gets past the check and then meets the locked database. This works because
  // a password can be tested against the key file without the database being open.
  EXPECT_EQ(change(kStartupPassword, "nouveau"), "database is locked");
  // A missing argument is caught while the arguments are read, before the command runs, so the
  // text differs from the one for a blank new password.
  EXPECT_EQ(rejection("change_master_password", {{"currentPassword", kStartupPassword}}),
            "invalid args `newPassword` for command `change_master_password`: command change_master_password "
            "missing required key newPassword");

  ASSERT_EQ(shown(call("unlock_database", {{"password", kStartupPassword}})), "null");
  const std::string code = call("generate_recovery_code", {{"currentPassword", kStartupPassword}})->get<std::string>();
  EXPECT_EQ(change("faux", "n"), "invalid current password");
  // One letter is enough: apart from not being blank, nothing is asked of the new password here.
  ASSERT_EQ(shown(call("change_master_password", {{"currentPassword", kStartupPassword}, {"newPassword", "n"}})),
            "null");
  ASSERT_EQ(shown(call("lock_database")), "null");
  // The old password has to stop working at once. A file that still accepted it would make the
  // change worthless.
  EXPECT_EQ(rejection("unlock_database", {{"password", kStartupPassword}}), "invalid master password");
  ASSERT_EQ(shown(call("unlock_database", {{"password", "n"}})), "null");
  // The recovery code seals the key, not the password: it still opens.
  ASSERT_EQ(shown(call("lock_database")), "null");
  EXPECT_EQ(shown(call("unlock_with_recovery_code", {{"recoveryCode", code}})), "null");
}

TEST_F(StartupCommands, AFailedSealIsLoggedReportedAndReturned) {
  create_and_unlock(kStartupPassword);
  // The master-key file cannot be replaced while a folder sits where its
  // temporary file would be written.
  std::filesystem::create_directories(side(".mkw.tmp"));
  test::LogCapture logs;
  const std::string text =
      rejection("change_master_password", {{"currentPassword", kStartupPassword}, {"newPassword", "nouveau"}});
  // Only the beginning is compared, because the rest is the operating system's own text for the
  // error.
  EXPECT_THAT(text, ::testing::StartsWith("io error: io error writing .mkw: "));
  // One failure gives one log record and one report, besides the text returned to the page.
  ASSERT_EQ(logs.with_message("change_master_password failed").size(), 1u);
  EXPECT_EQ(reports(logs, "db.change_master_password.failed").size(), 1u);
  // Nothing changed.
  ASSERT_EQ(shown(call("lock_database")), "null");
  // The old password still opens the database: the new key file is written beside the old one
  // first, and since that failed the old one was never replaced.
  ASSERT_EQ(shown(call("unlock_database", {{"password", kStartupPassword}})), "null");
}
