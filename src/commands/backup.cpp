/*
 * Answers the interface's backup requests and leaves the heavy work to the runtime and services
 * layers. A backup made as a single file is also entered in a database registry, and listing,
 * deletion and reveal start from that registry. Schedule and status live apart from it, in a
 * metadata file whose path comes from the database path and which is read with the session's
 * backup key; a running worker adds its own progress to the status. The restores, from a file, a
 * folder or a cloud snapshot, all end in restored(), which shapes their common answer.
 */
#include "commands/backup.h"

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/recipe.h"
#include "commands/secret_args.h"
#include "database/command_errors.h"
#include "database/master_key.h"
#include "database/pool.h"
#include "database/recovery.h"
#include "database/side_files.h"
#include "runtime/backup_session.h"
#include "runtime/identity.h"
#include "runtime/remote_backup.h"
#include "runtime/session.h"
#include "services/backup/key_derivation.h"
#include "services/backup/metadata.h"
#include "services/backup/records.h"
#include "services/backup/status.h"
#include "util/blocking_pool.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/random.h"
#include "util/utf8.h"

namespace tolvarin::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupTarget = "backup";
constexpr Course kBackupCourse{"backup"};
// Trouble in looking counts as absent: a missing file, a dangling link and a folder that may not
// be searched all give false, and no filesystem error is thrown because both calls take an error
// code. A folder found at that place counts as present.
bool file_present(const std::string& location) {
  std::error_code ec;
  (void)fs::status(location, ec);
  return !ec && fs::exists(location, ec) && !ec;
}

std::string display_path(const fs::path& p) { return util::lossy_utf8(p.string()); }

// A backup goes where the practitioner chose it to go: a relative or blank
// folder would be taken from the program's working folder, which is nobody's
// choice (and "../.." leads out of the practitioner's folders).
std::expected<void, std::string> check_backup_folder(const std::string& dest_dir) {
  // Only the form is tested, not whether the folder exists. "/home/x/Backups" passes; "Backups"
  // and an empty text do not, since neither is absolute.
  if (!fs::path(dest_dir).is_absolute()) {
    return std::unexpected(CommandError::validation("destDir", "not an absolute folder").message());
  }
  return {};
}

// The two stages weigh differently: failing to write the file refuses the command, while failing
// to register it afterwards is only logged, because the backup already exists on disk by then.
std::expected<std::string, std::string> create_local_backup(app::AppState& state, const std::string& dest_dir) {
  if (auto checked = check_backup_folder(dest_dir); !checked) return std::unexpected(std::move(checked.error()));
  // Taken once, so that the file and its registry record are given the same time.
  const std::uint64_t created_at = app::backup_now_seconds();
  auto written = app::create_backup_file(state, dest_dir, created_at);
  if (!written) return std::unexpected(std::move(written.error()));
  const std::string location = display_path(written->path);
  log::info(kBackupTarget, "create_local_backup completed", {{"path", location}});

  auto db = app::require_unlocked_database(state);
  if (!db) return location;  // locked while the file was written: it stays, unregistered
  // Filled by position, so the order must match BackupRecord. Size and checksum are those reported
  // by the write and are not read back from the file.
  backup::BackupRecord record{util::uuid_v4(),
                              "portable",
                              static_cast<std::int64_t>(created_at),
                              static_cast<std::int64_t>(written->size),
                              written->sha256,
                              location,
                              "manual",
                              std::string(app::kAppVersion),
                              app::kBackupSchemaVersion};
  // The closure borrows db and record by reference, which holds because run_blocking waits for it
  // to end before returning.
  auto joined = util::run_blocking([&]() -> CommandResult<void> {
    auto conn = db::pooled_connection(*db);
    if (!conn) return std::unexpected(db::command_error(conn.error()));
    return backup::insert_backup_record(conn->get(), record);
  });
  // Two layers can fail: the outer result tells whether the closure ran to its end, the inner one
  // whether the insert worked. Both end in a warning, and the path is still returned.
  if (!joined) {
    log::warn(kBackupTarget,
              "create_local_backup: join error enregistrement registre (best-effort, fichier déjà écrit)",
              {{"error", log::display(joined.error().message)}});
  } else if (!*joined) {
    log::warn(kBackupTarget, "create_local_backup: échec enregistrement registre (best-effort, fichier déjà écrit)",
              {{"error", log::display(joined->error().display())}});
  }
  return location;
}

std::expected<std::string, std::string> create_full_backup(app::AppState& state, const std::string& dest_dir) {
  if (auto checked = check_backup_folder(dest_dir); !checked) return std::unexpected(std::move(checked.error()));
  // No record is inserted here, unlike in create_local_backup: the answer is just the path of what
  // was made.
  auto made = app::create_backup_artifact(state, dest_dir);
  if (!made) return std::unexpected(std::move(made.error()));
  const std::string path = display_path(*made);
  log::info(kBackupTarget, "create_full_backup completed", {{"path", path}});
  return path;
}

CommandResult<std::vector<backup::LocalBackup>> list_local_backups(app::CommandContext& c) {
  Call call(c, kBackupCourse);
  auto records = call.read([](db::Connection& conn) { return backup::list_backup_records(conn); });
  if (!records) return call.finish<std::vector<backup::LocalBackup>>(std::unexpected(std::move(records.error())));
  std::vector<backup::LocalBackup> out;
  out.reserve(records->size());
  // Presence is looked up afresh on each listing, after the database read is over. A file moved or
  // deleted by hand therefore keeps its row in the list, with the flag telling that it is gone.
  for (const auto& r : *records) out.push_back(backup::listed(r, file_present(r.location)));
  return call.finish(CommandResult<std::vector<backup::LocalBackup>>(std::move(out)));
}

CommandResult<void> delete_local_backup(app::CommandContext& c, const std::string& id) {
  Call call(c, kBackupCourse);
  // File and row are handled in one write closure, the file first. If deleting the row then fails,
  // the command can be repeated: the second call finds no file, logs that and tries the row again.
  return call.finish(call.write([&](db::Connection& conn) -> CommandResult<void> {
    auto found = backup::get_backup_record(conn, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
      std::error_code ec;
      // fs::remove answers false without an error when nothing was there. The next line gives that
      // case an error code of its own, so that the warning has a cause to show.
      if (!fs::remove((*found)->location, ec) || ec) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        log::warn(kBackupTarget,
                  "delete_local_backup: échec suppression fichier (best-effort, ligne registre tout de même oubliée)",
                  {{"path", (*found)->location}, {"error", log::display(ec.message())}});
      }
    }
    // Reached for an unknown id too: without a record there is no file to remove, and the answer
    // is whatever this deletion returns.
    return backup::delete_backup_record(conn, id);
  }));
}

CommandResult<void> reveal_backup(app::CommandContext& c, const std::string& id) {
  Call call(c, kBackupCourse);
  auto found = call.read([&](db::Connection& conn) { return backup::get_backup_record(conn, id); });
  if (!found) return call.finish<void>(std::unexpected(std::move(found.error())));
  // An empty optional means that the read worked but no row has this id, which is a different
  // refusal from the failed read above.
  if (!*found) return call.finish<void>(std::unexpected(CommandError::not_found("backup", "record")));
  // Checked before the file manager is called, so that a vanished file gets its own validation
  // error rather than the io error of a failed reveal.
  if (!file_present((*found)->location)) {
    return call.finish<void>(std::unexpected(CommandError::validation("location", "fichier introuvable")));
  }
  if (auto shown = c.app.file_manager().reveal((*found)->location); !shown) {
    return call.finish<void>(std::unexpected(CommandError::io("reveal_select_explorer", shown.error())));
  }
  return call.finish(CommandResult<void>{});
}

std::expected<backup::BackupConfig, std::string> get_backup_config(app::AppState& state) {
  auto db = app::require_unlocked_database(state);
  // The handle is not used further. Asking for it refuses the command while the database is
  // locked, before the key is requested or the metadata file read.
  if (!db) return std::unexpected(db.error().display());
  auto joined = util::run_blocking([&]() -> std::expected<backup::BackupMetadata, std::string> {
    auto key = app::session_backup_key(state);
    if (!key) return std::unexpected(std::move(key.error()));
    return backup::read_metadata_or_default(backup::metadata_path(state.db_path), *key);
  });
  // The "join: " prefix marks a closure that did not run to its end; an error from the key or the
  // metadata passes through unchanged below.
  if (!joined) return std::unexpected("join: " + joined.error().message);
  if (!*joined) return std::unexpected(std::move(joined->error()));
  return backup::config_from_metadata(**joined);
}

CommandResult<void> set_backup_config(app::CommandContext& c, bool auto_enabled, std::uint32_t interval_hours,
                                      bool cloud_auto_enabled) {
  Call call(c, kBackupCourse);
  // Half a day, a day and a week (7 x 24 = 168) are the accepted values; 0 or 48 is refused. The
  // test comes before the database is asked for, so a bad interval gives this error even while the
  // database is locked.
  if (interval_hours != 12 && interval_hours != 24 && interval_hours != 168) {
    return call.finish<void>(std::unexpected(CommandError::validation("interval_hours", "fréquence non autorisée")));
  }
  auto db = call.database();
  if (!db) return call.finish<void>(std::unexpected(std::move(db.error())));
  const fs::path path = backup::metadata_path(c.state.db_path);
  auto joined = util::run_blocking([&]() -> CommandResult<void> {
    auto key = app::session_backup_key(c.state);
    if (!key) return std::unexpected(CommandError::internal("derive_backup_key", key.error()));
    // The change is made by a callback on the loaded metadata, and the callback replaces the whole
    // schedule and nothing else. All three settings must therefore be sent each time, even to
    // change one.
    auto updated = backup::update_metadata(path, *key, [&](backup::BackupMetadata& m) {
      m.schedule = backup::ScheduleConfig{auto_enabled, interval_hours, cloud_auto_enabled};
    });
    if (!updated) {
      // The stage picks the label: a failed load is reported as load_manifest, any other stage as
      // save_manifest.
      const bool loading = updated.error().stage == backup::MetadataUpdateError::Stage::Load;
      return std::unexpected(CommandError::internal(loading ? "load_manifest" : "save_manifest", updated.error().text));
    }
    return {};
  });
  if (!joined) return call.finish<void>(std::unexpected(CommandError::internal("set_backup_config", joined.error())));
  return call.finish(std::move(*joined));
}

std::expected<backup::BackupStatus, std::string> get_backup_status(app::AppState& state) {
  auto key = app::session_backup_key(state);
  if (!key) return std::unexpected(std::move(key.error()));
  auto metadata = backup::read_metadata_or_default(backup::metadata_path(state.db_path), *key);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  backup::BackupStatus status = backup::status_from_metadata(*metadata);
  // The run in progress, or the failure of the last one, as the worker left it.
  if (auto worker = state.backup_worker.copy(); worker && worker->context) {
    // The stored status goes in and comes back as the board changed it, so it has to be built
    // first. Without a worker, or with one that has no context, the stored status is the whole
    // answer.
    status = worker->context->board->apply(std::move(status));
  }
  return status;
}

CommandResult<void> trigger_backup(app::AppState& state) {
  // The guard is held from the test to the send, so that the worker cannot leave its slot in
  // between.
  auto guard = state.backup_worker.lock();
  if (!guard->has_value()) {
    return std::unexpected(
        CommandError(CommandError::Kind::Unauthorized, "backup worker not running (database locked)"));
  }
  (void)(*guard)->commands.send(backup::BackupWorkerCommand::ManualTrigger);
  // Answers without waiting for the backup to be made; its progress or failure is read through
  // get_backup_status.
  return {};
}

// The restores' success value. `leftovers`, only when there are any: what
// could not be removed of the replaced practice, where it lies (it is tried
// again at every start and unlock).
struct RestoreOutcome {
  // Stays true in each answer, since a failed restore travels as the error text instead.
  bool restored = true;
  std::optional<std::vector<std::string>> leftovers;
  static constexpr auto describe() {
    return json::record<RestoreOutcome>("RestoreOutcome", json::member("restored", &RestoreOutcome::restored),
                                        json::omitted_when_absent("leftovers", &RestoreOutcome::leftovers));
  }
};

std::expected<RestoreOutcome, std::string> restored(std::expected<backup::RestoreDone, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  RestoreOutcome outcome;
  // The list is created only when it has something to hold. A restore that left nothing behind
  // gives {"restored":true} without a leftovers member; two remaining paths give an array of two
  // texts.
  if (!result->leftovers.empty()) {
    outcome.leftovers.emplace();
    for (const auto& p : result->leftovers) outcome.leftovers->push_back(display_path(p));
  }
  return outcome;
}

std::expected<RestoreOutcome, std::string> restore_local_backup(app::AppState& state, const std::string& file_path,
                                                                const std::string& password) {
  // The container is checked and split in memory: its parts are not written
  // to the temporary folder only to be read back.
  auto source = backup::ArtifactSource::container_file(file_path);
  // A container that is refused stops the command here, before the password is used and before
  // restore_from_artifact is called.
  if (!source) return std::unexpected(std::move(source.error()));
  return restored(app::restore_from_artifact(state, *source, password));
}

// The on-demand push's success value.
struct RemoteBackupCreated {
  std::string snapshot_id;
  static constexpr auto describe() {
    return json::record<RemoteBackupCreated>("RemoteBackupCreated",
                                             json::member("snapshot_id", &RemoteBackupCreated::snapshot_id));
  }
};

}  // namespace

// Ties each command name to its handler. The names in braces stand in the same order as the
// handler's parameters after the context, and the two lists must be changed together: snapshotId
// and password are both texts, so the compiler would not notice a swap.
void register_backup_commands(app::CommandTable& table) {
  table.task("create_local_backup", {"destDir"}, [](app::CommandContext& c, json::PathText dest_dir) {
    return create_local_backup(c.state, dest_dir.str());
  });
  table.task("create_full_backup", {"destDir"}, [](app::CommandContext& c, json::PathText dest_dir) {
    return create_full_backup(c.state, dest_dir.str());
  });
  table.task("list_local_backups", [](app::CommandContext& c) { return list_local_backups(c); });
  table.task("delete_local_backup", {"id"},
             [](app::CommandContext& c, std::string id) { return delete_local_backup(c, id); });
  table.task("reveal_backup", {"id"}, [](app::CommandContext& c, std::string id) { return reveal_backup(c, id); });
  table.task("restore_local_backup", {"filePath", "password"},
             [](app::CommandContext& c, json::PathText file_path, std::string password) {
               // Declared before the restore so that it is destroyed after the restore has
               // returned: the password stays readable during the call and is wiped on success and
               // failure alike.
               WipedOnExit wipe(password);
               return restore_local_backup(c.state, file_path.str(), password);
             });
  table.task("restore_full_backup", {"artifactDir", "password"},
             [](app::CommandContext& c, json::PathText artifact_dir,
                std::string password) -> std::expected<RestoreOutcome, std::string> {
               WipedOnExit wipe(password);
               return restored(app::restore_from_artifact(c.state, artifact_dir.path(), password));
             });
  table.task("get_backup_config", [](app::CommandContext& c) { return get_backup_config(c.state); });
  table.task("set_backup_config", {"autoEnabled", "intervalHours", "cloudAutoEnabled"},
             [](app::CommandContext& c, bool auto_enabled, std::uint32_t interval_hours, bool cloud_auto_enabled) {
               return set_backup_config(c, auto_enabled, interval_hours, cloud_auto_enabled);
             });
  table.task("get_backup_status", [](app::CommandContext& c) { return get_backup_status(c.state); });
  table.task("trigger_backup", [](app::CommandContext& c) { return trigger_backup(c.state); });

  // The return type is spelled out because the two returns below have different types, from which
  // a lambda cannot deduce one.
  table.task("create_remote_backup", [](app::CommandContext& c) -> std::expected<RemoteBackupCreated, std::string> {
    auto pushed = app::push_remote_backup(c.state);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    return RemoteBackupCreated{std::move(*pushed)};
  });
  table.task("list_remote_backups", [](app::CommandContext& c) { return app::list_remote_backups(c.state); });
  table.task("restore_remote_backup", {"snapshotId", "password"},
             [](app::CommandContext& c, std::string snapshot_id, std::string password) {
               WipedOnExit wipe(password);
               return restored(app::restore_remote_backup(c.state, snapshot_id, password));
             });
  table.task("list_recoverable_backups", [](app::CommandContext& c) { return app::list_recoverable_backups(c.state); });
  table.task("restore_from_cloud_onboarding", {"snapshotId", "password"},
             [](app::CommandContext& c, std::string snapshot_id, std::string password) {
               WipedOnExit wipe(password);
               return restored(app::restore_from_cloud_onboarding(c.state, snapshot_id, password));
             });
}

}  // namespace tolvarin::commands
