/*
 * Ties the backup services to the running program: it makes backups from the open database, runs
 * the scheduled ones for the session's worker, and restores a backup over the live files. Backups
 * take a share of the database handle under the slot's lock and do the long work after letting it
 * go. A restore goes the other way: it ends the session, waits until such shares are gone and only
 * then replaces files. What an interrupted restore left is settled by two functions, one that logs
 * its troubles and one that returns them.
 */
#include "runtime/backup_session.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "database/command_errors.h"
#include "database/master_key.h"
#include "database/pool.h"
#include "database/recovery.h"
#include "database/side_files.h"
#include "platform/known_folders.h"
#include "runtime/identity.h"
#include "runtime/remote_backup.h"
#include "runtime/session.h"
#include "services/backup/key_derivation.h"
#include "services/backup/metadata.h"
#include "services/backup/records.h"
#include "services/backup/signing_keys.h"
#include "services/backup/status.h"
#include "services/backup/temp_folder.h"
#include "util/blocking_pool.h"
#include "util/json.h"
#include "util/log.h"
#include "util/random.h"
#include "util/utf8.h"

namespace tolvarin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupSessionTarget = "backup";
constexpr std::string_view kStatusEvent = "backup://status";

std::expected<fs::path, std::string> home_dir(const fs::path& log_dir) {
  platform::AppFolders folders{app_data_dir(), log_dir, std::string(kAppIdentifier)};
  return platform::known_folder("home", folders);
}
std::expected<fs::path, std::string> home_dir(const AppState& state) { return home_dir(state.log_dir); }

fs::path invoice_settings_path() { return app_data_dir() / "invoice_setting.json"; }

std::string display_path(const fs::path& p) { return util::lossy_utf8(p.string()); }

}  // namespace

// Works on a copy of the master key and wipes it once the backup key is derived. The session can
// be locked between two steps of a backup, so callers must expect the error even if an earlier
// step found the database open.
std::expected<util::Key32, std::string> session_backup_key(AppState& state) {
  auto master_key = copy_master_key(state);
  if (!master_key) return std::unexpected(std::string("database is locked"));
  auto key = backup::derive_backup_key(*master_key);
  master_key->wipe();
  return key;
}

// A clock set before 1970 gives 0. Cast directly, -5 seconds would become a number near 18
// quintillion.
std::uint64_t backup_now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Names the four places a restore replaces: the database, its master-key file, the invoices folder
// under the home folder and the invoice settings. It takes plain paths so that
// finish_interrupted_restore can use it without an AppState.
std::expected<backup::RestoreTargets, std::string> restore_targets(const fs::path& db_path, const fs::path& log_dir) {
  auto home = home_dir(log_dir);
  if (!home) return std::unexpected(std::move(home.error()));
  return backup::RestoreTargets{db_path, db::master_key_path(db_path), *home / "invoices", invoice_settings_path()};
}

std::expected<backup::RestoreTargets, std::string> restore_targets(const AppState& state) {
  return restore_targets(state.db_path, state.log_dir);
}

// Files that go with one particular master key or its backups, and so are not among the restore
// targets: the recovery file, the backup metadata, which is read and written with a key derived
// from the master key, and the two signing files.
backup::KeyBoundFiles key_bound_files(const fs::path& db_path, const fs::path& keys_dir) {
  return {db::recovery_file_path(db_path), backup::metadata_path(db_path),
          keys_dir / std::string(backup::kSigningKeyFile), keys_dir / std::string(backup::kSigningPublicFile)};
}

namespace {
backup::KeyBoundFiles session_key_bound_files(const AppState& state) {
  return key_bound_files(state.db_path, state.crypto_transport->keys_dir());
}
}  // namespace

// Works from paths alone and returns nothing: trouble here goes to the log and does not hold up
// the caller. settle_interrupted_restore does the similar work where an error can be shown.
void finish_interrupted_restore(const fs::path& db_path, const fs::path& log_dir, const fs::path& keys_dir) {
  // Staging folders (copies of a whole practice) that a process ending in the
  // middle of a backup or restore, or before their removal ended, left.
  if (const std::size_t swept = backup::sweep_leftover_staging(); swept > 0) {
    log::info(kBackupSessionTarget, "leftover staging folders removed", {{"count", swept}});
  }
  // A rollback folder means a restore was cut short; a leftovers record alone means one that has
  // only removals outstanding. With neither, the home folder is not even looked up.
  const bool interrupted = db::exists_quietly(backup::rollback_dir_for(db_path));
  if (!interrupted && !db::exists_quietly(backup::leftovers_record_for(db_path))) return;
  auto targets = restore_targets(db_path, log_dir);
  if (!targets) {
    log::error(kBackupSessionTarget,
               interrupted ? "restore interrompue: emplacements introuvables" : "restore: emplacements introuvables",
               {{"error", log::display(targets.error())}});
    return;
  }
  // The outcome is logged by the recovery itself; it also tries the
  // leftovers of earlier restores again. A folder whose state cannot be read
  // stays as it is: the next unlock or restore sets it aside and says so.
  (void)backup::recover_interrupted_restore(*targets, key_bound_files(db_path, keys_dir));
}

// The wait is bounded by kStagingRemovalWait, so a slow removal cannot hold the exit for ever. A
// folder still there afterwards is a matter for the sweep in finish_interrupted_restore.
void finish_staging_removals_before_exit() {
  if (!backup::wait_for_background_removals(kStagingRemovalWait)) {
    log::warn(kBackupSessionTarget, "staging folder removal still running at exit");
  }
}

// Returns success only when no unfinished restore stands in the way of using the database. The
// order matters: a state that cannot be read is set aside and reported first, then an unfinished
// restore is recovered, and old leftovers are tried only when there is none.
std::expected<void, std::string> settle_interrupted_restore(const AppState& state) {
  // Refused once, so that the practitioner learns where the previous files
  // may be before working on what is live.
  if (auto kept = backup::set_aside_unreadable_restore(state.db_path)) return std::unexpected(std::move(*kept));
  if (!backup::restore_left_unfinished(state.db_path)) {
    // Leftovers do not affect the live data, so neither missing targets nor a failed retry changes
    // the success returned below.
    if (db::exists_quietly(backup::leftovers_record_for(state.db_path))) {
      if (auto targets = restore_targets(state)) (void)backup::retry_restore_leftovers(*targets);
    }
    return {};
  }
  auto targets = restore_targets(state);
  if (!targets) return std::unexpected(std::move(targets.error()));
  auto recovered = backup::recover_interrupted_restore(*targets, session_key_bound_files(state));
  if (!recovered) return std::unexpected(std::move(recovered.error()));
  return {};
}

namespace {

// What a backup is made from: under the database slot's lock, a share of the
// open database and the master-key file as it is on disk; then `build` runs
// on the blocking pool with one pooled connection, the database's key, the
// key file, the sources and the creation time.
template <class T, class F>
std::expected<T, std::string> build_from_open_database(AppState& state, F build) {
  // Looked up before the lock is taken, so that the database slot is held only for the copy and
  // the key-file read.
  auto home = home_dir(state);
  if (!home) return std::unexpected(std::move(home.error()));
  std::optional<db::DatabaseHandle> database;
  std::vector<std::uint8_t> key_file;
  {
    // The handle and the key file are taken under one lock, so that they describe the same
    // session. The lock ends with this block: the build can be long, and other commands need the
    // slot meanwhile.
    auto guard = state.database.lock();
    if (!guard->has_value()) return std::unexpected(std::string("database is locked"));
    database = **guard;
    auto read = db::read_master_key_file(state.db_path);
    if (!read) return std::unexpected(read.error().text);
    // The read can succeed and still find no file; that is an error here, because a backup needs
    // the key file.
    if (!*read) return std::unexpected(std::string("missing .mkw sidecar"));
    key_file = std::move(**read);
  }
  const std::uint64_t created_at = backup_now_seconds();
  const backup::ArtifactSources sources{*home, std::string(kAppVersion), invoice_settings_path(), kBackupSchemaVersion};
  // The lambda refers to locals of this function, which is sound because the result is waited for
  // here. Its own errors arrive inside the joined value.
  auto joined = util::run_blocking([&]() -> std::expected<T, std::string> {
    auto conn = db::pooled_connection(*database);
    if (!conn) return std::unexpected(conn.error().display());
    return build(conn->get(), database->master_key, key_file, sources, created_at);
  });
  // The share is let go before the result is looked at, so that a failed build does not keep the
  // pool in use any longer than a good one.
  database.reset();
  if (!joined) return std::unexpected("join: " + joined.error().message);
  return std::move(*joined);
}

}  // namespace

// Takes its creation time from build_from_open_database and has no cancel flag: once started, it
// runs to its end or to an error.
std::expected<fs::path, std::string> create_backup_artifact(AppState& state, const fs::path& dest) {
  return build_from_open_database<fs::path>(
      state, [&](db::Connection& conn, const util::Key32& key, const std::vector<std::uint8_t>& key_file,
                 const backup::ArtifactSources& sources, std::uint64_t created_at) {
        return backup::build_backup_artifact(conn, key, key_file, sources, dest, created_at);
      });
}

// Two times are in play: made_at, taken when the build starts, goes into the sealed artifact,
// while the caller's created_at goes to the container. They can differ by a second or so. A null
// cancel means the backup cannot be interrupted.
std::expected<backup::WrittenContainer, std::string> create_backup_file(AppState& state, const fs::path& folder,
                                                                        std::uint64_t created_at,
                                                                        const std::atomic<bool>* cancel) {
  // The archive is sealed into the staging folder block by block, then
  // copied behind the manifest into the container the same way: however
  // large the practice, the backup takes the same memory.
  return build_from_open_database<backup::WrittenContainer>(
      state,
      [&](db::Connection& conn, const util::Key32& key, const std::vector<std::uint8_t>& key_file,
          const backup::ArtifactSources& sources,
          std::uint64_t made_at) -> std::expected<backup::WrittenContainer, std::string> {
        auto built = backup::build_artifact_sealed(conn, key, key_file, sources, made_at, cancel);
        if (!built) return std::unexpected(std::move(built.error()));
        // Looked at once more between the two long steps, so that a session ending after the
        // sealing does not wait for the container to be written.
        if (cancel != nullptr && cancel->load()) return std::unexpected(std::string(backup::kBackupInterrupted));
        return backup::write_container_from_file(built->manifest_text, built->archive, folder, created_at);
      });
}

// One scheduled run: the local backup first, then the cloud copy if it is wanted. Once Running has
// been sent, each way out sends a closing status, Idle or Error, so that the page is not left
// showing a backup in progress.
void run_managed_backup(AppState& state, backup::BackupWorkerContext& context, const backup::WorkerServices& services,
                        const RemotePush& push) {
  const auto stopping = [&] { return context.stopping.load(); };
  // Returning before Running is sent means there is no closing status to send either.
  if (stopping()) return;
  (void)backup::emit_backup_status(context, services, backup::BackupState::Running, 0.0f);

  // Held to the end of the run: a restore waits until it is let go.
  std::optional<db::PoolHandle> database;
  // The local part is a lambda so that its steps can return early with a text; the block after it
  // turns that text into one status. Only steps up to the registration can fail the run.
  auto local = [&]() -> std::expected<void, std::string> {
    auto db = require_unlocked_database(state);
    // The wording counts: the error branch below compares the normalised text with "database
    // locked" to tell a locked session from a real failure.
    if (!db) return std::unexpected(std::string("database locked"));
    database = std::move(*db);
    const fs::path folder = (state.db_path.has_parent_path() ? state.db_path.parent_path() : state.db_path) / "backups";
    // One time for the container, the register and last_backup_at, so that the three agree on when
    // this backup was made.
    const std::uint64_t created_at = backup_now_seconds();
    auto written = create_backup_file(state, folder, created_at, &context.stopping);
    if (!written) return std::unexpected(std::move(written.error()));
    backup::BackupRecord record{util::uuid_v4(),
                                "managed",
                                static_cast<std::int64_t>(created_at),
                                static_cast<std::int64_t>(written->size),
                                written->sha256,
                                display_path(written->path),
                                "scheduled",
                                std::string(kAppVersion),
                                kBackupSchemaVersion};
    // Runs on the blocking pool and has two layers of errors: the outer one when the job itself
    // did not complete, the inner one from the database.
    auto registered = util::run_blocking([&]() -> CommandResult<std::vector<std::string>> {
      auto conn = db::pooled_connection(*database);
      if (!conn) return std::unexpected(db::command_error(conn.error()));
      // One short write: the register is read to prune it under the lock.
      auto tx = conn->get().transaction(db::TransactionMode::Immediate);
      if (!tx) return std::unexpected(db::command_error(tx.error()));
      if (auto inserted = backup::insert_backup_record(conn->get(), record); !inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
      // The new record is inserted first, so it counts towards kManagedBackupsKept. Pruning
      // answers with the locations whose files are to be removed after the commit.
      auto pruned = backup::prune_managed_backups(conn->get(), kManagedBackupsKept);
      if (!pruned) return pruned;
      if (auto committed = tx->commit(); !committed) return std::unexpected(db::command_error(committed.error()));
      return pruned;
    });
    if (!registered) return std::unexpected(std::move(registered.error().message));
    if (!*registered) return std::unexpected(registered->error().display());
    // Files go only after the commit: if the process ends in between, a file without a record
    // remains, not a record whose file is gone.
    for (const auto& location : **registered) {
      std::error_code ec;
      // remove() answers false without an error code when the file was already gone; the code is
      // set by hand so that the warning carries a reason.
      if (!fs::remove(location, ec) || ec) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        log::warn(kBackupSessionTarget, "run_managed_backup: échec suppression fichier pruné (best-effort)",
                  {{"path", location}, {"error", log::display(ec.message())}});
      }
    }
    // The backup is on disk and registered by now, so a failure to note its time is logged and the
    // run still counts as done. The key is derived anew, which fails if the session was locked
    // meanwhile.
    auto recorded = util::run_blocking([&]() -> std::expected<void, std::string> {
      auto key = session_backup_key(state);
      if (!key) return std::unexpected(std::move(key.error()));
      auto updated =
          backup::update_metadata(backup::metadata_path(state.db_path), *key, [&](backup::BackupMetadata& m) {
            m.last_backup_at = static_cast<std::int64_t>(created_at);
            m.last_backup_type = "full";
          });
      if (!updated) return std::unexpected(std::move(updated.error().text));
      return {};
    });
    if (!recorded) {
      log::warn(kBackupSessionTarget,
                "run_managed_backup: join error lors de la persistance last_backup_at (best-effort)",
                {{"error", log::display(recorded.error().message)}});
    } else if (!*recorded) {
      log::warn(kBackupSessionTarget,
                "run_managed_backup: échec persistance last_backup_at (best-effort, sauvegarde déjà réussie)",
                {{"error", log::display(recorded->error())}});
    }
    log::info(kBackupSessionTarget, "run_managed_backup completed",
              {{"path", record.location}, {"size_bytes", record.size_bytes}, {"reason", "scheduled"}});
    return {};
  }();

  if (!local) {
    // An ending session and a locked database are ordinary ways for a run to stop: the page gets
    // Idle without an error. Anything else is sent as Error with its text.
    if (local.error() == backup::kBackupInterrupted) {
      log::info(kBackupSessionTarget, "backup interrupted: session ending");
      (void)backup::emit_backup_status(context, services, backup::BackupState::Idle);
    } else if (backup::normalize_lock_error(local.error()) == "database locked") {
      log::info(kBackupSessionTarget, "backup deferred: database locked");
      (void)backup::emit_backup_status(context, services, backup::BackupState::Idle);
    } else {
      log::error(kBackupSessionTarget, "managed backup failed", {{"error", log::display(log::outside(local.error()))}});
      (void)backup::emit_backup_status(context, services, backup::BackupState::Error, std::nullopt, local.error());
    }
    return;
  }
  log::info(kBackupSessionTarget, "managed backup completed");

  // The cloud step: a fresh backup to the backup service when the schedule
  // asks for it. The local backup stands whatever it does; a failed push is
  // carried in the final status so the practitioner learns of it.
  std::optional<std::string> cloud_error;
  // An empty push turns the cloud step off. The stop flag is read again because the local backup
  // may have taken long.
  if (push && !stopping()) {
    // Serves only as a check: if the session was locked after the local backup, the cloud step is
    // skipped without an error.
    if (auto db = require_unlocked_database(state)) {
      // A missing key or unreadable metadata counts as "not enabled", so an upload needs a
      // schedule that was actually read and asks for it.
      auto cloud = util::run_blocking([&]() -> bool {
        auto key = session_backup_key(state);
        if (!key) return false;
        auto metadata = backup::read_metadata_or_default(backup::metadata_path(state.db_path), *key);
        return metadata && metadata->schedule.cloud_auto_enabled;
      });
      if (cloud && *cloud) {
        if (auto pushed = push(state, context.stopping)) {
          log::info(kBackupSessionTarget, "cloud auto backup ok", {{"snapshot_id", *pushed}});
        } else {
          log::error(kBackupSessionTarget, "cloud auto backup failed (isolated)",
                     {{"error", log::display(log::outside(pushed.error()))}});
          cloud_error = pushed.error();
        }
      }
    }
  }
  // Let go before the last status goes out, so that whoever reacts to Idle no longer finds this
  // run holding the database.
  database.reset();
  (void)backup::emit_backup_status(context, services, backup::BackupState::Idle, std::nullopt, cloud_error);
}

// The state must be owned by a shared_ptr: otherwise weak_from_this() is empty, the count is 0 and
// scheduled runs return at once. The callbacks hold the state weakly because the state itself
// keeps the worker's handle; a strong reference could keep both alive for ever.
backup::BackupWorkerHandle start_session_backup_worker(std::shared_ptr<AppHandle> app, AppState& state,
                                                       std::shared_ptr<backup::BackupWorkerContext> context,
                                                       backup::WorkerTiming timing) {
  std::weak_ptr<AppState> weak_state = state.weak_from_this();
  auto services = std::make_shared<backup::WorkerServices>();
  services->emit = [app](const backup::BackupStatus& status) { app->emit(kStatusEvent, json::encode(status)); };
  // 0 also stands for a state that is gone, a locked database or a failed count, so it does not
  // prove that there are no backups.
  services->count_managed_backups = [weak_state]() -> std::int64_t {
    auto shared = weak_state.lock();
    if (!shared) return 0;
    auto db = require_unlocked_database(*shared);
    if (!db) return 0;
    auto counted = util::run_blocking([&] { return backup::managed_backup_count(*db); });
    return counted ? *counted : 0;
  };
  // The run needs the services for its events; it reaches them through the
  // context's worker, which keeps them alive.
  std::weak_ptr<backup::WorkerServices> weak_services = services;
  std::weak_ptr<backup::BackupWorkerContext> weak_context = context;
  // The three locked pointers keep the state, the services and the context alive until the run
  // returns. If one is already gone, the run ends without a status.
  services->run_managed_backup = [weak_state, weak_services, weak_context] {
    auto shared = weak_state.lock();
    auto own = weak_services.lock();
    auto ctx = weak_context.lock();
    if (!shared || !own || !ctx) return;
    run_managed_backup(*shared, *ctx, *own,
                       [](AppState& s, const std::atomic<bool>& stop) { return push_remote_backup(s, &stop); });
  };
  return backup::start_backup_worker(std::move(context), std::move(services), std::move(timing));
}

// The folder is opened as a source before anything else, so a folder that cannot be used leaves
// the session unlocked and the restore flag untouched.
std::expected<backup::RestoreDone, std::string> restore_from_artifact(AppState& state, const fs::path& artifact_dir,
                                                                      std::string_view password,
                                                                      const backup::StepHook& at_step) {
  auto source = backup::ArtifactSource::folder(artifact_dir);
  if (!source) return std::unexpected(std::move(source.error()));
  return restore_from_artifact(state, *source, password, at_step);
}

// Ends the session in any case once the targets are known: a wrong password or a failed restore
// comes back as an error with the database locked, and the practitioner has to unlock again.
std::expected<backup::RestoreDone, std::string> restore_from_artifact(AppState& state,
                                                                      const backup::ArtifactSource& source,
                                                                      std::string_view password,
                                                                      const backup::StepHook& at_step) {
  // exchange() sets the flag and answers its former value in one step, so of two simultaneous
  // calls only one goes on. The other returns before `done` exists and so cannot clear the flag of
  // the running restore.
  if (state.restore_running.exchange(true)) return std::unexpected(std::string(kRestoreRunning));
  // Clears the flag on each way out below. Being declared before the lifecycle lock, it is
  // destroyed after it: the flag falls only when that lock has been released.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{state.restore_running};

  // Resolved before the teardown, so that an unknown home folder does not cost the practitioner
  // the open session.
  auto targets = restore_targets(state);
  if (!targets) return std::unexpected(std::move(targets.error()));

  // No unlock, creation, reset or password change overlaps the swap.
  std::lock_guard lifecycle(state.lifecycle);
  backup::RestoreOptions options;
  options.schema_version = kBackupSchemaVersion;
  // Must come before the teardown, which empties the database slot the key is copied from. When
  // the database was already locked there is no key to pass on.
  options.live_master_key = copy_master_key(state);
  teardown_unlocked_session(state);

  // Whoever still holds the database (a query that passed the guard before
  // the teardown, a note worker ending its step, a session locked a moment
  // ago) finishes with it first: the files are not replaced under an open
  // connection.
  if (!wait_for_ended_sessions(state, kEndedSessionsWait)) {
    // No file has been replaced at this point, but the session has already ended.
    return std::unexpected(std::string(kDatabaseStillInUse));
  }

  options.key_bound = session_key_bound_files(state);
  options.at_step = at_step;
  // The staging folder may thus still be there when this function returns;
  // finish_staging_removals_before_exit gives that removal time at the end of the program.
  options.remove_staging_in_background = true;
  auto joined = util::run_blocking([&] { return backup::restore_artifact(source, password, *targets, options); });
  if (!joined) return std::unexpected("join: " + joined.error().message);
  // The outer check was for the job on the pool, this one is for the restore itself.
  if (!*joined) return std::unexpected(std::move(joined->error()));
  log::info(kBackupSessionTarget, "restore completed", {{"restored", true}});
  // Leftovers do not make the restore fail: they are logged here and go back to the caller in the
  // result.
  if (const auto& left = (*joined)->leftovers; !left.empty()) {
    // The data are the backup's; what is left of the replaced practice is
    // tried again at every start and unlock.
    std::string listed;
    // Builds a quoted list for the log: /d/a and /d/b become '/d/a', '/d/b'.
    for (const auto& p : left) listed += (listed.empty() ? "'" : ", '") + display_path(p) + "'";
    log::warn(kBackupSessionTarget, "restore completed with leftovers of the replaced practice",
              {{"count", left.size()}, {"paths", log::display(listed)}});
  }
  return std::move(**joined);
}

}  // namespace tolvarin::app
