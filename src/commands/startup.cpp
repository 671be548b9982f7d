#include "commands/startup.h"

#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include "app/app_state.h"
#include "app/session.h"
#include "app/session_start.h"
#include "commands/backup.h"
#include "commands/failure_report.h"
#include "commands/secret_args.h"
#include "database/first_run.h"
#include "database/legacy.h"
#include "database/master_key.h"
#include "database/open.h"
#include "database/side_files.h"
#include "util/blocking_pool.h"
#include "util/log.h"
#include "util/random.h"

namespace tolvarin::commands {
namespace {

using Rejectable = std::expected<void, std::string>;

constexpr std::string_view kInvalidMasterPassword = "invalid master password";

std::unexpected<std::string> reject(std::string_view text) { return std::unexpected(std::string(text)); }

std::string check_database_state(app::AppState& state) {
  std::lock_guard lifecycle(state.lifecycle);
  return std::string(db::database_state_text(db::detect_database_state(state.db_path)));
}

Rejectable save_master_password(app::AppState& state, std::string password) {
  WipedOnExit wipe(password);
  if (state.restore_running) return reject(kRestoreRunning);
  if (is_blank(state.db_path.native())) return reject("database path is required");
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
  if (state.restore_running) return reject(kRestoreRunning);
  std::lock_guard lifecycle(state.lifecycle);
  if (!state.database.empty()) return reject("Cannot reset while database is unlocked");
  db::delete_database_files(state.db_path);
  log::info("db", "reset_database completed — all files deleted");
  return {};
}

Rejectable unlock_database(app::CommandContext& c, std::string password, const app::SessionServices& services) {
  WipedOnExit wipe(password);
  app::AppState& state = c.state;
  const std::string request_id = util::uuid_v4();
  log::info("unlock", "unlock_database started", {{"request_id", log::display(request_id)}});

  const std::filesystem::path& db_path = state.db_path;
  if (is_blank(db_path.native())) return reject("database path is required");
  if (is_blank(password)) return reject("password required");

  // A restore replaces the very files this would open.
  if (state.restore_running) return reject(kRestoreRunning);
  // Held to the end: the conversion, the opening and the start of the
  // session's services never overlap a reset, a creation, another unlock or
  // a restore.
  std::lock_guard lifecycle(state.lifecycle);
  if (auto settled = settle_interrupted_restore(state); !settled) return std::unexpected(std::move(settled.error()));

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

  auto joined = util::run_blocking([&] { return open_for_unlock(db_path, password); });
  std::expected<db::DatabaseHandle, std::string> opened =
      joined ? std::move(*joined) : std::unexpected(std::move(joined.error().message));
  if (!opened) return std::unexpected(classify_unlock_error(opened.error()));

  // Unlocking an unlocked database replaces its session: the old one ends
  // first, as a lock would end it, so none of its workers outlives the
  // replacement of their handles. A failed opening above leaves it running.
  if (!state.database.empty()) app::teardown_unlocked_session(state);

  std::optional<db::DatabaseHandle> previous;
  {
    auto guard = state.database.lock();
    previous = std::exchange(*guard, std::move(*opened));
    state.unlocked_with_recovery_code = false;
    db::create_initialized_sentinel(db_path);
    log::info("unlock", "unlock_database succeeded");
  }
  previous.reset();

  return app::start_session_services(c.app_share, state, request_id, services);
}

Rejectable change_master_password(app::AppState& state, std::string current_password, std::string new_password) {
  WipedOnExit wipe_current(current_password);
  WipedOnExit wipe_new(new_password);
  if (is_blank(current_password)) return reject("current password required");
  if (is_blank(new_password)) return reject("new password required");

  auto verified = db::verify_master_password(state.db_path, current_password);
  if (!verified) return std::unexpected(std::move(verified.error().message));
  if (!*verified) return reject("invalid current password");

  std::lock_guard lifecycle(state.lifecycle);
  auto master_key = app::copy_master_key(state);
  if (!master_key) return reject("database is locked");

  auto rewrapped = db::rewrap_master_key(state.db_path, *master_key, new_password);
  if (!rewrapped) return std::unexpected(std::move(rewrapped.error().message));
  if (!*rewrapped) {
    log::error("db", "change_master_password failed", {{"error", log::display(rewrapped->error())}});
    report_failure("db", "db.change_master_password.failed", ReportLevel::Error, "change_master_password");
    return std::unexpected(std::move(rewrapped->error()));
  }
  return {};
}

}  // namespace

std::expected<db::DatabaseHandle, std::string> open_for_unlock(const std::filesystem::path& db_path,
                                                               std::string_view password) {
  if (db::needs_master_key_migration(db_path)) {
    auto key = [&]() -> std::expected<util::Key32, std::string> {
      auto legacy = db::open_legacy_database(db_path, password);
      if (!legacy) {
        if (legacy.error().find(kInvalidMasterPassword) != std::string::npos) return reject(kInvalidMasterPassword);
        return std::unexpected(std::move(legacy.error()));
      }
      log::info("unlock", "running master key migration");
      auto converted = db::run_migration(db_path, password, *legacy);
      if (!converted) return std::unexpected("migration failed: " + converted.error());
      // The earlier-format connection closes on the way out, before the pool
      // opens the converted file.
      return converted;
    }();
    if (!key) return std::unexpected(std::move(key.error()));
    auto handle = db::open_pool_with_key(db_path, std::move(*key));
    if (!handle) return std::unexpected(handle.error().display());
    return std::move(*handle);
  }
  auto handle = db::open_pool_with_password(db_path, password);
  if (!handle) return std::unexpected(handle.error().display());
  return std::move(*handle);
}

std::string classify_unlock_error(std::string_view error) {
  const std::string lower = util::to_lower(error);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };

  if (has("newer version of the application")) {
    log::warn("unlock", "unlock rejected", {{"reason", log::display("schema_from_newer_version")}});
    report_failure("unlock", "db.unlock.schema_from_newer_version", ReportLevel::Warning, "unlock_database");
    return "database schema from newer app version";
  }
  static constexpr std::array<std::string_view, 5> kWrongKey = {"file is not a database", "not a database", "sqlcipher",
                                                                "file is encrypted", "invalid password"};
  for (std::string_view word : kWrongKey) {
    if (!has(word)) continue;
    log::warn("unlock", "unlock rejected", {{"reason", log::display("invalid_master_password")}});
    report_failure("unlock", "db.unlock.invalid_password", ReportLevel::Warning, "unlock_database");
    return std::string(kInvalidMasterPassword);
  }
  log::error("db", "unlock_database failed", {{"error", log::display(error)}});
  report_failure("unlock", "db.unlock.failed", ReportLevel::Error, "unlock_database");
  return std::string(error);
}

void register_startup_commands(app::CommandTable& table, const app::SessionServices& services) {
  table.task("check_database_state", [](app::CommandContext& c) { return check_database_state(c.state); });
  table.task("save_master_password", {"password"}, [](app::CommandContext& c, std::string password) {
    return save_master_password(c.state, std::move(password));
  });
  table.task("reset_database", [](app::CommandContext& c) { return reset_database(c.state); });
  table.task("unlock_database", {"password"}, [&services](app::CommandContext& c, std::string password) {
    return unlock_database(c, std::move(password), services);
  });
  table.task("lock_database", [](app::CommandContext& c) { app::teardown_unlocked_session(c.state); });
  table.task("change_master_password", {"currentPassword", "newPassword"},
             [](app::CommandContext& c, std::string current_password, std::string new_password) {
               return change_master_password(c.state, std::move(current_password), std::move(new_password));
             });
}

}  // namespace tolvarin::commands
