#include "commands/startup.h"

#include <mutex>
#include <optional>
#include <utility>

#include "commands/email.h"
#include "commands/failure_report.h"
#include "commands/invoice_documents.h"
#include "commands/recipe.h"
#include "commands/secret_args.h"
#include "database/first_run.h"
#include "database/legacy.h"
#include "database/master_key.h"
#include "database/open.h"
#include "database/side_files.h"
#include "runtime/app_state.h"
#include "runtime/backup_session.h"
#include "runtime/session.h"
#include "runtime/session_start.h"
#include "services/email/jobs.h"
#include "services/email/sending.h"
#include "util/log.h"

namespace tolvarin::commands {
namespace {

using Rejectable = std::expected<void, std::string>;

// unlock_database announces itself (with the request id the session's start
// logs again) and logs the rest of its course step by step.
constexpr Course kUnlock{"unlock"};

std::unexpected<std::string> reject_startup(Refusal kind) { return std::unexpected(refusal_text(kind)); }

db::DatabaseState check_database_state(app::AppState& state) {
  std::lock_guard lifecycle(state.lifecycle);
  return db::detect_database_state(state.db_path);
}

Rejectable save_master_password(app::CommandContext& c, std::string password) {
  WipedOnExit wipe(password);
  app::AppState& state = c.state;
  if (state.restore_running) return std::unexpected(std::string(app::kRestoreRunning));
  if (is_blank(state.db_path.native())) return std::unexpected(std::string("database path is required"));
  std::lock_guard lifecycle(state.lifecycle);
  if (auto created = db::create_new_database(state.db_path, password); !created) {
    log::error("db", "save_master_password failed", {{"error", log::display(created.error())}});
    report_failure("db", "db.save_master_password.failed", ReportLevel::Error, "save_master_password");
    return std::unexpected(std::move(created.error()));
  }
  db::create_initialized_sentinel(state.db_path);
  return {};
}

Rejectable reset_database(app::AppState& state) {
  // Under the lifecycle lock no unlock can be opening the file while it is
  // deleted, and none can start until the deletion is complete.
  if (state.restore_running) return std::unexpected(std::string(app::kRestoreRunning));
  std::lock_guard lifecycle(state.lifecycle);
  if (!state.database.empty()) return std::unexpected(std::string("Cannot reset while database is unlocked"));
  // A session locked a moment ago may still be finishing on its pool: the
  // files are not deleted under its open connections.
  if (!app::wait_for_ended_sessions(state, app::kEndedSessionsWait)) {
    return std::unexpected(std::string("Cannot reset while the database is still in use"));
  }
  db::delete_database_files(state.db_path);
  log::info("db", "reset_database completed — all files deleted");
  return {};
}

Rejectable unlock_database(app::CommandContext& c, std::string password, const app::SessionServices& services) {
  WipedOnExit wipe(password);
  Call call(c, kUnlock);
  app::AppState& state = c.state;

  const std::filesystem::path& db_path = state.db_path;
  if (is_blank(db_path.native())) return std::unexpected(std::string("database path is required"));
  if (is_blank(password)) return reject_startup(Refusal::PasswordRequired);

  // A restore replaces the very files this would open.
  if (state.restore_running) return std::unexpected(std::string(app::kRestoreRunning));
  // Held to the end: the conversion, the opening and the start of the
  // session's services never overlap a reset, a creation, another unlock or
  // a restore.
  std::lock_guard lifecycle(state.lifecycle);
  if (auto settled = app::settle_interrupted_restore(state); !settled) {
    return std::unexpected(std::move(settled.error()));
  }

  if (const auto marker = db::read_migration_marker(db_path); marker != db::MigrationMarkerState::Absent) {
    log::info("unlock", "resuming interrupted migration", {{"state", log::display(db::marker_state_name(marker))}});
    auto resumed = db::resume_migration(db_path);
    if (!resumed) return std::unexpected("migration resume failed: " + resumed.error());
    if (!*resumed) log::info("unlock", "migration rolled back — will retry migration on this login");
  }

  log::info("unlock", "unlock_database attempt started",
            {{"db_path", log::display(db_path.string())},
             {"mkw_exists", db::exists_quietly(db::master_key_path(db_path))},
             {"db_exists", db::exists_quietly(db_path)}});

  auto opened = call.blocking([&] { return open_for_unlock(db_path, password); });
  if (!opened) return std::unexpected(refuse_unlock({Refusal::UnlockFailed, opened.error().message()}));
  if (!*opened) return std::unexpected(refuse_unlock(opened->error()));

  // Unlocking an unlocked database replaces its session: the old one ends
  // first, as a lock would end it, so none of its workers outlives the
  // replacement of their handles. A failed opening above leaves it running.
  if (!state.database.empty()) app::teardown_unlocked_session(state);

  std::optional<db::DatabaseHandle> previous;
  {
    auto guard = state.database.lock();
    previous = std::exchange(*guard, std::move(**opened));
    state.unlocked_with_recovery_code = false;
    db::create_initialized_sentinel(db_path);
    log::info("unlock", "unlock_database succeeded");
  }
  previous.reset();
  record_deliveries_kept_while_locked(state);

  auto started = app::start_session_services(c.app_share, state, call.request_id(), services);
  // Before anything can invoice again: what a process that ended while
  // placing an invoice left goes.
  if (started) sweep_invoice_leftovers(state);
  return started;
}

Rejectable change_master_password(app::CommandContext& c, std::string current_password, std::string new_password) {
  WipedOnExit wipe_current(current_password);
  WipedOnExit wipe_new(new_password);
  app::AppState& state = c.state;
  if (is_blank(current_password)) return reject_startup(Refusal::CurrentPasswordRequired);
  if (is_blank(new_password)) return reject_startup(Refusal::NewPasswordRequired);

  auto verified = db::verify_master_password(state.db_path, current_password);
  if (!verified) return std::unexpected(std::move(verified.error().message));
  if (!*verified) return reject_startup(Refusal::InvalidCurrentPassword);

  std::lock_guard lifecycle(state.lifecycle);
  auto master_key = app::copy_master_key(state);
  if (!master_key) return reject_startup(Refusal::DatabaseLocked);

  auto rewrapped = db::rewrap_master_key(state.db_path, *master_key, new_password);
  if (!rewrapped) return std::unexpected(std::move(rewrapped.error().message));
  if (!*rewrapped) {
    log::error("db", "change_master_password failed", {{"error", log::display(rewrapped->error())}});
    report_failure("db", "db.change_master_password.failed", ReportLevel::Error, "change_master_password");
    return std::unexpected(std::move(rewrapped->error()));
  }
  return {};
}

// The e-mails under way first: their transfers are cut off and the lock
// waits until they have let go of the SMTP password, the messages and the
// addresses they held (a delivery cut off is still recorded as failed,
// the database being open until then); none starts until the lock is
// over. Then the session's common stop, and what a locked practice must not
// keep in memory beyond it: the ended e-mail jobs, whose records name
// patients' addresses.
// (An unlock over an open session, or a restore, goes through the same
// common stop and keeps the e-mails and the jobs.)
void lock_database(app::AppState& state) {
  email::stop_sending();
  app::teardown_unlocked_session(state);
  email::email_job_map().forget_ended_jobs();
  email::resume_sending();
}

}  // namespace

UnlockError unlock_error_of(const db::DbError& e) {
  if (e.wrong_key()) return {Refusal::InvalidMasterPassword, e.display()};
  switch (e.kind()) {
    case db::DbError::Kind::SchemaFromNewerVersion:
      return {Refusal::SchemaFromNewerVersion, e.display()};
    case db::DbError::Kind::Migration:
      return {Refusal::MigrationFailed, e.display()};
    default:
      return {Refusal::UnlockFailed, e.display()};
  }
}

std::expected<db::DatabaseHandle, UnlockError> open_for_unlock(const std::filesystem::path& db_path,
                                                               std::string_view password) {
  if (db::needs_master_key_migration(db_path)) {
    auto key = [&]() -> std::expected<util::Key32, UnlockError> {
      auto legacy = db::open_legacy_database(db_path, password);
      if (!legacy) {
        const Refusal kind = legacy.error().wrong_password ? Refusal::InvalidMasterPassword : Refusal::UnlockFailed;
        return std::unexpected(UnlockError{kind, std::move(legacy.error().text)});
      }
      log::info("unlock", "running master key migration");
      auto converted = db::run_migration(db_path, password, *legacy);
      if (!converted)
        return std::unexpected(UnlockError{Refusal::MigrationFailed, "migration failed: " + converted.error()});
      // The earlier-format connection closes on the way out, before the pool
      // opens the converted file.
      return std::move(*converted);
    }();
    if (!key) return std::unexpected(std::move(key.error()));
    auto handle = db::open_pool_with_key(db_path, std::move(*key));
    if (!handle) return std::unexpected(unlock_error_of(handle.error()));
    return std::move(*handle);
  }
  auto handle = db::open_pool_with_password(db_path, password);
  if (!handle) return std::unexpected(unlock_error_of(handle.error()));
  return std::move(*handle);
}

void register_startup_commands(app::CommandTable& table, const app::SessionServices& services) {
  table.task("check_database_state", [](app::CommandContext& c) { return check_database_state(c.state); });
  table.task("save_master_password", {"password"},
             [](app::CommandContext& c, std::string password) { return save_master_password(c, std::move(password)); });
  table.task("reset_database", [](app::CommandContext& c) { return reset_database(c.state); });
  table.task("unlock_database", {"password"}, [&services](app::CommandContext& c, std::string password) {
    return unlock_database(c, std::move(password), services);
  });
  table.task("lock_database", [](app::CommandContext& c) { lock_database(c.state); });
  table.task("change_master_password", {"currentPassword", "newPassword"},
             [](app::CommandContext& c, std::string current_password, std::string new_password) {
               return change_master_password(c, std::move(current_password), std::move(new_password));
             });
}

}  // namespace tolvarin::commands
