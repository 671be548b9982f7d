// The backup commands over the real command table: exports, the register,
// the schedule and the status, the managed runs of the worker, and restores
// with everything that must stop around them.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <thread>

#include "app/setup.h"
#include "commands/backup.h"
#include "database/open.h"
#include "database/pool.h"
#include "database/recovery.h"
#include "lifecycle_fixture.h"
#include "runtime/backup_session.h"
#include "runtime/session.h"
#include "services/backup/archive.h"
#include "services/backup/artifact.h"
#include "services/backup/container.h"
#include "services/backup/key_derivation.h"
#include "services/backup/metadata.h"
#include "services/backup/records.h"
#include "services/backup/tar_extract.h"
#include "support/log_capture.h"
#include "support/practice_data.h"
#include "support/tar_builder.h"
#include "util/base64.h"
#include "util/random.h"

namespace tolvarin::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBackupMasterPassword = "Premier-Mot-De-Passe-2026";
constexpr const char* kOtherPassword = "Autre-Mot-De-Passe-Du-Cabinet";

bool has_state(const nlohmann::ordered_json& p, const char* state) { return p.value("state", "") == state; }

class BackupCommands : public LifecycleTest {
 protected:
  void SetUp() override {
    create_and_unlock(kBackupMasterPassword);
    // Automatic backups are on and none is registered: one runs at unlock.
    wait_for_run();
    auto db = open_database();
    auto conn = db::pooled_connection(db);
    fill_practice(conn->get(), {4, 30, 120});
    write_invoice_files(dir / "invoices", 5);
    write_file(app::app_data_dir() / "invoice_setting.json", "{\"prefix\":\"F-\"}");
  }

  // The end ("idle" or "error") of the next managed run from event `from`.
  nlohmann::ordered_json wait_for_run(std::size_t from = 0) {
    auto running = handle->wait_for_event(
        "backup://status", [](const auto& p) { return has_state(p, "running"); }, from);
    EXPECT_TRUE(running.has_value()) << "no managed run started";
    if (!running) return {};
    auto end = handle->wait_for_event(
        "backup://status", [](const auto& p) { return has_state(p, "idle") || has_state(p, "error"); }, *running + 1);
    EXPECT_TRUE(end.has_value()) << "the managed run did not end";
    std::lock_guard lock(handle->mutex);
    return end ? handle->payloads[*end] : nlohmann::ordered_json{};
  }

  nlohmann::ordered_json trigger_and_wait() {
    const std::size_t from = handle->event_count();
    EXPECT_EQ(shown(call("trigger_backup")), "null");
    return wait_for_run(from);
  }

  fs::path backups_folder() const { return db_path.parent_path() / "backups"; }
};

TEST_F(BackupCommands, ExportListRevealAndDelete) {
  auto exported = call("create_local_backup", {{"destDir", (dir / "usb").string()}});
  ASSERT_TRUE(exported.has_value()) << shown(exported);
  const fs::path file = exported->get<std::string>();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(file.filename().string().ends_with("_tolvarin.tlbackup"));

  auto listed = call("list_local_backups");
  ASSERT_TRUE(listed.has_value()) << shown(listed);
  ASSERT_EQ(listed->size(), 2u);  // the export and the managed backup of the unlock
  const auto& portable = (*listed)[0]["kind"] == "portable" ? (*listed)[0] : (*listed)[1];
  EXPECT_EQ(portable["location"], file.string());
  EXPECT_EQ(portable["reason"], "manual");
  EXPECT_EQ(portable["present"], true);
  EXPECT_TRUE(file.filename().string().starts_with(std::to_string(portable["created_at"].get<std::int64_t>())));
  const std::string id = portable["id"];

  EXPECT_EQ(shown(call("reveal_backup", {{"id", id}})), "null");
  EXPECT_EQ(handle->files.revealed, std::vector<fs::path>{file});
  EXPECT_EQ(shown(call("reveal_backup", {{"id", "nope"}})), R"(rejected: {"NotFound":"backup not found: record"})");

  fs::remove(file);
  EXPECT_EQ(
      (*call("list_local_backups"))[0]["present"] == false || (*call("list_local_backups"))[1]["present"] == false,
      true);
  EXPECT_EQ(shown(call("reveal_backup", {{"id", id}})),
            R"(rejected: {"ValidationError":"[location] fichier introuvable"})");
  EXPECT_EQ(shown(call("delete_local_backup", {{"id", id}})), "null");
  EXPECT_EQ(call("list_local_backups")->size(), 1u);
  EXPECT_EQ(shown(call("delete_local_backup", {{"id", "unknown"}})), "null");
}

TEST_F(BackupCommands, TheScheduleMovesTheNextBackupAndIsCheckedBeforeTheLock) {
  auto config = call("get_backup_config");
  ASSERT_TRUE(config.has_value()) << shown(config);
  const std::int64_t last = (*config)["last_backup_at"];
  EXPECT_EQ((*config)["last_backup_type"], "full");
  EXPECT_EQ((*config)["next_backup_at"], last + 24 * 3600);
  EXPECT_EQ((*config)["schedule"].dump(), R"({"auto_enabled":true,"cloud_auto_enabled":true,"interval_hours":24})");
  EXPECT_EQ((*config)["include"].dump(), R"({"attachments":true,"db":true,"invoices":true})");

  EXPECT_EQ(
      shown(call("set_backup_config", {{"autoEnabled", true}, {"intervalHours", 168}, {"cloudAutoEnabled", false}})),
      "null");
  EXPECT_EQ((*call("get_backup_config"))["next_backup_at"], last + 168 * 3600);
  EXPECT_EQ(
      shown(call("set_backup_config", {{"autoEnabled", false}, {"intervalHours", 12}, {"cloudAutoEnabled", false}})),
      "null");
  auto status = call("get_backup_status");
  ASSERT_TRUE(status.has_value()) << shown(status);
  EXPECT_EQ((*status)["next_backup_at"], nullptr);
  EXPECT_EQ((*status)["auto_enabled"], false);
  EXPECT_EQ((*status)["state"], "idle");

  const auto refusal = R"(rejected: {"ValidationError":"[interval_hours] fréquence non autorisée"})";
  EXPECT_EQ(
      shown(call("set_backup_config", {{"autoEnabled", true}, {"intervalHours", 48}, {"cloudAutoEnabled", true}})),
      refusal);
  ASSERT_EQ(shown(call("lock_database")), "null");
  EXPECT_EQ(
      shown(call("set_backup_config", {{"autoEnabled", true}, {"intervalHours", 48}, {"cloudAutoEnabled", true}})),
      refusal);
  EXPECT_EQ(
      shown(call("set_backup_config", {{"autoEnabled", true}, {"intervalHours", 168}, {"cloudAutoEnabled", true}})),
      R"(rejected: {"Unauthorized":"[require_unlocked_database] unauthorized"})");
  EXPECT_EQ(rejection("get_backup_status"), "database is locked");
  EXPECT_EQ(rejection("get_backup_config"), "Unauthorized: [require_unlocked_database] unauthorized");
}

TEST_F(BackupCommands, AFailedManagedRunShowsInTheStatusUntilOneSucceeds) {
  // This computer has no account: the cloud copy, which would fail and say
  // so in the status, is left off.
  ASSERT_EQ(
      shown(call("set_backup_config", {{"autoEnabled", true}, {"intervalHours", 24}, {"cloudAutoEnabled", false}})),
      "null");
  fs::remove_all(backups_folder());
  write_file(backups_folder(), "a file where the folder should be");
  auto failed = trigger_and_wait();
  EXPECT_EQ(failed["state"], "error");
  const std::string why = failed["last_error"];
  EXPECT_FALSE(why.empty());
  auto status = call("get_backup_status");
  EXPECT_EQ((*status)["state"], "error");
  EXPECT_EQ((*status)["last_error"], why);

  fs::remove(backups_folder());
  auto ok = trigger_and_wait();
  EXPECT_EQ(ok["state"], "idle");
  EXPECT_EQ((*call("get_backup_status"))["last_error"], nullptr);
}

TEST_F(BackupCommands, ManagedRunsKeepTheNewestSeven) {
  {
    auto db = open_database();
    auto conn = db::pooled_connection(db);
    for (int i = 1; i <= 7; ++i) {
      const fs::path old = backups_folder() / ("old-" + std::to_string(i) + "_tolvarin.tlbackup");
      write_file(old, "old backup");
      ASSERT_TRUE(backup::insert_backup_record(conn->get(), {util::uuid_v4(), "managed", i, 10, std::string(64, '0'),
                                                             old.string(), "scheduled", "0.3.2", 36}));
    }
  }
  EXPECT_EQ(trigger_and_wait()["state"], "idle");
  auto listed = call("list_local_backups");
  ASSERT_EQ(listed->size(), 7u);
  EXPECT_FALSE(fs::exists(backups_folder() / "old-1_tolvarin.tlbackup"));
  EXPECT_FALSE(fs::exists(backups_folder() / "old-2_tolvarin.tlbackup"));
  EXPECT_TRUE(fs::exists(backups_folder() / "old-3_tolvarin.tlbackup"));
}

TEST_F(BackupCommands, LockStopsTheWorker) {
  LogCapture logs("info");
  ASSERT_EQ(shown(call("lock_database")), "null");
  EXPECT_EQ(shown(call("trigger_backup")),
            R"x(rejected: {"Unauthorized":"backup worker not running (database locked)"})x");
  for (int i = 0; i < 500 && !logs.contains("worker shutting down"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.contains("worker shutting down"));
}

TEST_F(BackupCommands, ALockDuringABackupAnswersOnceTheWorkerHasEnded) {
  LogCapture logs("info");
  auto worker = state->backup_worker.copy();
  ASSERT_TRUE(worker && worker->context);
  std::weak_ptr<backup::BackupWorkerContext> context = worker->context;
  worker.reset();
  const std::size_t from = handle->event_count();
  ASSERT_EQ(shown(call("trigger_backup")), "null");
  ASSERT_TRUE(handle
                  ->wait_for_event(
                      "backup://status", [](const auto& p) { return has_state(p, "running"); }, from)
                  .has_value());
  ASSERT_EQ(shown(call("lock_database")), "null");
  // The backup stopped at its next step or ended, and its worker is gone:
  // nothing of it runs on, nothing of it is left half made.
  EXPECT_TRUE(logs.contains("worker shutting down"));
  EXPECT_TRUE(context.expired());
  const std::size_t events = handle->event_count();
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tolvarin-backup-staging")) << e.path();
  }
  for (const auto& e : fs::directory_iterator(backups_folder())) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handle->event_count(), events);
  // The next session backs up as before.
  ASSERT_EQ(shown(call("unlock_database", {{"password", kBackupMasterPassword}})), "null");
  EXPECT_EQ(trigger_and_wait()["state"], "idle");
}

TEST_F(BackupCommands, ARestoreWaitsForTheUsersOfTheDatabaseAndRefusesUnlockMeanwhile) {
  auto artifact = call("create_full_backup", {{"destDir", (dir / "artifact").string()}});
  ASSERT_TRUE(artifact.has_value()) << shown(artifact);
  std::optional<db::PoolHandle> held = open_database();  // a query still running
  std::optional<db::PooledConnection> reading(std::move(db::pooled_connection(*held).value()));
  auto restore = std::async(std::launch::async, [&] {
    return call("restore_full_backup",
                {{"artifactDir", artifact->get<std::string>()}, {"password", kBackupMasterPassword}});
  });
  EXPECT_EQ(restore.wait_for(500ms), std::future_status::timeout);
  EXPECT_EQ(rejection("unlock_database", {{"password", kBackupMasterPassword}}), std::string(app::kRestoreRunning));
  EXPECT_EQ(shown(call("list_local_backups")),
            R"(rejected: {"Unauthorized":"[require_unlocked_database] unauthorized"})");
  // Its share of the pool let go, its connection still open: the files are
  // not replaced under it.
  held.reset();
  EXPECT_EQ(restore.wait_for(300ms), std::future_status::timeout);
  reading.reset();
  ASSERT_EQ(restore.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(shown(restore.get()), R"({"restored":true})");
  ASSERT_EQ(shown(call("unlock_database", {{"password", kBackupMasterPassword}})), "null");
}

TEST_F(BackupCommands, BadFilesChangeNothingAndAWrongPasswordLeavesTheApplicationLocked) {
  auto exported = call("create_local_backup", {{"destDir", (dir / "usb").string()}});
  ASSERT_TRUE(exported.has_value());
  const std::string good = read_file(exported->get<std::string>());
  write_file(dir / "truncated.tlbackup", good.substr(0, 40));
  write_file(dir / "other.tlbackup", "PK\x03\x04 not a backup at all");
  struct Case {
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {(dir / "missing.tlbackup").string(), "lecture fichier: "},
      {(dir / "other.tlbackup").string(), "format .tlbackup invalide"},
      {(dir / "truncated.tlbackup").string(), "fichier .tlbackup tronqué (manifest)"},
  };
  for (const auto& c : cases) {
    const std::string error =
        rejection("restore_local_backup", {{"filePath", c.file}, {"password", kBackupMasterPassword}});
    EXPECT_TRUE(error.starts_with(c.expected)) << c.file << ": " << error;
    EXPECT_FALSE(state->database.empty()) << "a bad file stopped the session: " << c.file;
  }
  EXPECT_EQ(rejection("restore_local_backup", {{"filePath", exported->get<std::string>()}, {"password", "mauvais"}}),
            "mot de passe incorrect");
  EXPECT_TRUE(state->database.empty());
  ASSERT_EQ(shown(call("unlock_database", {{"password", kBackupMasterPassword}})), "null");
}

TEST_F(BackupCommands, RoundTripIntoAFreshInstallationRowByRow) {
  auto recovery = call("generate_recovery_code", {{"currentPassword", kBackupMasterPassword}});
  ASSERT_TRUE(recovery.has_value()) << shown(recovery);
  auto exported = call("create_local_backup", {{"destDir", (dir / "usb").string()}});
  ASSERT_TRUE(exported.has_value()) << shown(exported);
  const fs::path first_home = dir.path();
  const fs::path first_data = app::app_data_dir();

  // Another computer: its own data and home folders, nothing in them.
  TempDir other;
  ScopedEnv appdata("APPDATA", other.path().string());
  ScopedEnv home("HOME", other.path().string());
  CommandHarness fresh(other / "data" / "quenterra.db3");
  EXPECT_EQ(shown(fresh.call("check_database_state")), "\"first_run\"");
  EXPECT_EQ(shown(fresh.call("restore_local_backup",
                             {{"filePath", exported->get<std::string>()}, {"password", kBackupMasterPassword}})),
            R"({"restored":true})");
  EXPECT_EQ(shown(fresh.call("check_database_state")), "\"ready\"");
  EXPECT_EQ(fresh.rejection("unlock_database", {{"password", kOtherPassword}}), "invalid master password");
  ASSERT_EQ(shown(fresh.call("unlock_database", {{"password", kBackupMasterPassword}})), "null");
  fresh.handle->wait_for_event("backup://status", [](const auto& p) { return has_state(p, "idle"); });

  // Every row of every table, as it was when the backup was made (the
  // register gained the export's own row afterwards).
  auto original = open_database();
  auto restored = fresh.open_database();
  auto a = db::pooled_connection(original);
  auto b = db::pooled_connection(restored);
  ASSERT_TRUE(a->get().execute("DELETE FROM backup_records WHERE kind = 'portable'").has_value());
  ASSERT_TRUE(b->get().execute("DELETE FROM backup_records WHERE kind = 'portable'").has_value());
  // The fresh installation's own unlock made a managed backup: set those
  // rows aside, the rest is the backup's.
  ASSERT_TRUE(b->get()
                  .execute("DELETE FROM backup_records WHERE id NOT IN (SELECT id FROM backup_records "
                           "ORDER BY created_at LIMIT 1)")
                  .has_value());
  // Its unlock also asked its full-text worker for a rebuild, which notes
  // the time it ran: bookkeeping of an index each unlock brings in step
  // anew, not the practice's data.
  for (auto* c : {&a->get(), &b->get()}) {
    ASSERT_TRUE(c->execute("DELETE FROM search_index_meta").has_value());
  }
  EXPECT_EQ(first_difference(a->get(), b->get()), "");
  EXPECT_EQ(first_tree_difference(first_home / "invoices", other / "invoices"), "");
  EXPECT_EQ(read_file(first_data / "invoice_setting.json"), read_file(app::app_data_dir() / "invoice_setting.json"));
}

TEST_F(BackupCommands, ARestoreWhoseInvoicesFolderCannotMoveLeavesThePracticeAsItWasForTheUnlock) {
  auto artifact = call("create_full_backup", {{"destDir", (dir / "artifact").string()}});
  ASSERT_TRUE(artifact.has_value()) << shown(artifact);
  // The practice moves on after the backup.
  {
    auto db = open_database();
    auto conn = db::pooled_connection(db);
    ASSERT_TRUE(conn->get().execute("DELETE FROM session_note").has_value());
  }
  write_file(dir / "invoices" / "since-the-backup.pdf", "%PDF made since");
  fs::copy(dir / "invoices", dir / "invoices-before", fs::copy_options::recursive);
  ASSERT_EQ(shown(call("lock_database")), "null");

  // The system refuses to move the live invoices folder (a viewer holding
  // one of its PDFs, an immutable folder): here a folder that is not empty
  // already stands where it would be set aside.
  const fs::path aside = dir / "invoices.restore-old";
  auto failed = app::restore_from_artifact(*state, artifact->get<std::string>(), kBackupMasterPassword,
                                           [&](std::string_view step) {
                                             if (step.ends_with("invoices:aside"))
                                               fs::create_directories(aside / "held");
                                           });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("restauration échouée (rollback effectué): remove live invoices: "))
      << failed.error();
  EXPECT_FALSE(fs::exists(dir / "invoices.restore-new"));

  ASSERT_EQ(shown(call("unlock_database", {{"password", kBackupMasterPassword}})), "null");
  auto db = open_database();
  auto conn = db::pooled_connection(db);
  EXPECT_EQ(*conn->get().query_value<std::int64_t>("SELECT COUNT(*) FROM session_note"), 0);
  EXPECT_EQ(first_tree_difference(dir / "invoices", dir / "invoices-before"), "");
}

TEST_F(BackupCommands, TheProgramStartFinishesARestoreCutShort) {
  auto artifact = call("create_full_backup", {{"destDir", (dir / "artifact").string()}});
  ASSERT_TRUE(artifact.has_value());
  {
    auto db = open_database();
    auto conn = db::pooled_connection(db);
    ASSERT_TRUE(conn->get().execute("DELETE FROM session_note").has_value());
  }
  ASSERT_EQ(shown(call("lock_database")), "null");
  const std::string key_file = read_file(side(".mkw"));
  // The process dies in the middle of the swap: the database is already the
  // backup's, its key file not yet.
  auto cut = app::restore_from_artifact(*state, artifact->get<std::string>(), kBackupMasterPassword,
                                        [](std::string_view step) {
                                          if (step == "swap:mkw") throw std::runtime_error("power cut");
                                        });
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(backup::restore_left_unfinished(db_path));

  // The next start puts the previous practice back before anything opens it.
  app::StartupSettings settings;
  settings.db_path_setting = db_path.string();
  settings.log_dir = dir / "logs";
  settings.telemetry_consent = std::make_shared<std::atomic<bool>>(false);
  auto started = app::setup_app(settings, handle);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_FALSE(backup::restore_left_unfinished(db_path));
  EXPECT_EQ(read_file(side(".mkw")), key_file);
  ASSERT_EQ(shown(call("unlock_database", {{"password", kBackupMasterPassword}})), "null");
  auto db = open_database();
  auto conn = db::pooled_connection(db);
  EXPECT_EQ(*conn->get().query_value<std::int64_t>("SELECT COUNT(*) FROM session_note"), 0);
}

// The container the practitioner would pick: a backup of this practice,
// sealed with its own key, whose archive holds one more invoice,
// "F-crafted.pdf", of type `flag`.
fs::path container_with_an_invoice_of_type(CommandHarness& h, const fs::path& dir, char flag) {
  const std::string name = std::string("flag-") + (std::isalnum(static_cast<unsigned char>(flag)) ? flag : '_');
  auto made = h.call("create_full_backup", {{"destDir", (dir / name).string()}});
  EXPECT_TRUE(made.has_value()) << shown(made);
  if (!made) return {};
  const fs::path artifact = made->get<std::string>();
  auto manifest = backup::read_artifact_manifest(artifact);
  auto salt = util::base64_decode(manifest->salt_backup);
  auto master_key = app::copy_master_key(*h.state);
  auto key = backup::derive_backup_key_from_salt(*master_key,
                                                 util::Key32(std::span<const std::uint8_t, 32>(salt->data(), 32)));
  fs::path bkz;
  for (const auto& e : fs::directory_iterator(artifact)) {
    if (e.path().extension() == ".bkz") bkz = e.path();
  }
  const std::string sealed = read_file(bkz);
  auto opened =
      backup::bkz_decrypt(*key, std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
  EXPECT_TRUE(opened.has_value());
  auto tar = backup::decompress_archive(opened->plaintext);
  auto top = backup::scan_tar_prefix(backup::TarStream::raw(*tar));
  // In front of the backup's own entries (without the end of the archive).
  std::vector<std::uint8_t> crafted =
      TarBuilder().entry(*top + "/files/invoices/F-crafted.pdf", flag, "%PDF crafted").finish();
  crafted.resize(crafted.size() - 1024);
  crafted.insert(crafted.end(), tar->begin(), tar->end());
  auto compressed = backup::zstd_compress(crafted);
  auto resealed = backup::bkz_encrypt(*key, *compressed, opened->header);
  write_file(bkz, std::string(resealed->begin(), resealed->end()));
  auto container = backup::pack_backup_file(artifact);
  EXPECT_TRUE(container.has_value());
  const fs::path file = dir / (name + ".tlbackup");
  write_file(file, std::string(container->begin(), container->end()));
  return file;
}

// A backup whose archive holds an entry of a type a backup never holds (here
// a contiguous file, and a flag of no meaning, which tar readers take for
// regular files) is refused whole: nothing of it lands in the invoices
// folder and the practice stays as it was. The same backup with a regular
// file restores, that file with it.
TEST_F(BackupCommands, ARestoredBackupHoldsOnlyRegularFilesAndFolders) {
  const fs::path invoices = dir / "invoices";
  fs::copy(invoices, dir / "invoices-before", fs::copy_options::recursive);
  for (const char flag : {'7', 'Z'}) {
    SCOPED_TRACE(std::string("type ") + flag);
    const fs::path file = container_with_an_invoice_of_type(*this, dir.path(), flag);
    EXPECT_EQ(rejection("restore_local_backup", {{"filePath", file.string()}, {"password", kBackupMasterPassword}}),
              "entrée d'archive non autorisée (lien ou type spécial)");
    EXPECT_FALSE(fs::exists(invoices / "F-crafted.pdf"));
    EXPECT_EQ(first_tree_difference(invoices, dir / "invoices-before"), "");
    ASSERT_EQ(shown(call("unlock_database", {{"password", kBackupMasterPassword}})), "null");
  }
  const fs::path regular = container_with_an_invoice_of_type(*this, dir.path(), '0');
  EXPECT_EQ(shown(call("restore_local_backup", {{"filePath", regular.string()}, {"password", kBackupMasterPassword}})),
            R"({"restored":true})");
  EXPECT_EQ(read_file(invoices / "F-crafted.pdf"), "%PDF crafted");
}

// A backup goes only where a folder was chosen: a relative or blank one is
// refused before anything is made (it would be taken from the program's
// working folder).
TEST_F(BackupCommands, ABackupFolderMustBeAnAbsoluteOne) {
  const std::string name = "backup-here-" + util::random_hex(8);
  const std::string folders[] = {"", "   ", name, "./" + name, "../../" + name};
  for (const auto& folder : folders) {
    for (const char* command : {"create_local_backup", "create_full_backup"}) {
      EXPECT_EQ(rejection(command, {{"destDir", folder}}), "[destDir] not an absolute folder")
          << command << " '" << folder << "'";
    }
  }
  EXPECT_FALSE(fs::exists(name));
  EXPECT_FALSE(fs::exists(fs::path("../..") / name));
  EXPECT_EQ(call("list_local_backups")->size(), 1u);  // the unlock's managed backup alone
}

// A rollback folder whose state file was cut short may hold the only copy of
// the previous practice: the start keeps it as it is, the next unlock sets
// it aside whole and answers where it is, and the one after opens the
// practice.
TEST_F(BackupCommands, AnUnreadableRestoreStateIsKeptAndTheUnlockSaysWhere) {
  ASSERT_EQ(shown(call("lock_database")), "null");
  const fs::path folder = backup::rollback_dir_for(db_path);
  fs::create_directories(folder);
  const std::string previous = read_file(db_path);
  write_file(folder / "quenterra.db3", previous);
  write_file(folder / "restore-state.json", R"({"phase": "sav)");

  LogCapture logs("info");
  app::StartupSettings settings;
  settings.db_path_setting = db_path.string();
  settings.log_dir = dir / "logs";
  settings.telemetry_consent = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(app::setup_app(settings, handle).has_value());
  EXPECT_EQ(read_file(folder / "quenterra.db3"), previous);
  EXPECT_TRUE(logs.contains("restore interrompue: état illisible, rien n'est supprimé ni remis en place"));

  const std::string refused = rejection("unlock_database", {{"password", kBackupMasterPassword}});
  EXPECT_TRUE(
      refused.starts_with("l'état d'une restauration interrompue est illisible (contenu illisible): rien "
                          "n'a été supprimé ni remis en place; ses fichiers sont conservés dans '"))
      << refused;
  const auto at = refused.find(db_path.parent_path().string() + "/quenterra.restore_kept-");
  ASSERT_NE(at, std::string::npos) << refused;
  const fs::path kept = refused.substr(at, refused.size() - at - 1);
  EXPECT_EQ(read_file(kept / "quenterra.db3"), previous);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(logs.contains("restore interrompue: état illisible, dossier de retour mis de côté"));

  ASSERT_EQ(shown(call("unlock_database", {{"password", kBackupMasterPassword}})), "null");
  EXPECT_EQ(read_file(kept / "quenterra.db3"), previous);
}

}  // namespace
}  // namespace tolvarin::test
