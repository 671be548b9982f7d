/*
 * Creates, reports and redeems the recovery code that opens the database in place of the master
 * password. Redeeming a code puts a new handle into state.database and sets
 * state.unlocked_with_recovery_code. The password reset demands that flag and clears it once it
 * has succeeded, so the two must come in that order. The flag is read and written under the
 * state.database guard, taken inside the longer-held state.lifecycle lock. Where work inside
 * util::run_blocking can refuse, its result is nested: the outer error is the task's own failure,
 * the inner one the refusal.
 */
#include "commands/security.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "commands/email.h"
#include "commands/secret_args.h"
#include "database/db_error.h"
#include "database/master_key.h"
#include "database/open.h"
#include "database/recovery.h"
#include "runtime/app_state.h"
#include "runtime/backup_session.h"
#include "runtime/session.h"
#include "util/blocking_pool.h"
#include "util/log.h"

namespace tolvarin::commands {
namespace {

constexpr std::string_view kSecurityTarget = "security";
// Counted in scalars after trimming: seven letters with a space on either side come to 7, not 9,
// and are refused.
constexpr std::size_t kMinimumNewPasswordChars = 8;

std::unexpected<std::string> reject(Refusal kind) { return std::unexpected(refusal_text(kind)); }

std::expected<std::string, std::string> generate_recovery_code(app::AppState& state, std::string current_password) {
  WipedOnExit wipe(current_password);
  if (is_blank(current_password)) return reject(Refusal::CurrentPasswordRequired);

  // Proved before the lifecycle lock is taken, so a wrong password never holds up the commands
  // that wait for that lock.
  auto verified = db::verify_master_password(state.db_path, current_password);
  if (!verified) return std::unexpected(std::move(verified.error().message));
  if (!*verified) return std::unexpected(std::move(verified->error()));

  std::lock_guard lifecycle(state.lifecycle);
  auto master_key = app::copy_master_key(state);
  if (!master_key) return reject(Refusal::DatabaseLocked);

  auto made = util::run_blocking([&]() -> std::expected<std::string, std::string> {
    // The code is handed out only once its file is written; a code whose file failed to save would
    // open nothing.
    auto created = db::create_recovery_file(*master_key);
    if (!created) return std::unexpected(std::move(created.error()));
    if (auto w = db::write_recovery_file(state.db_path, created->image); !w)
      return std::unexpected(std::move(w.error()));
    log::info(kSecurityTarget, "recovery code generated");
    return created->code;
  });
  // Wiped before the result is looked at, so that the failure return leaves no key in this copy
  // either.
  master_key->wipe();
  if (!made) return std::unexpected(std::move(made.error().message));
  return std::move(*made);
}

std::expected<db::RecoveryStatus, std::string> get_recovery_status(app::AppState& state) {
  auto status = util::run_blocking([&] { return db::read_recovery_status(state.db_path); });
  if (!status) return std::unexpected(std::move(status.error().message));
  return *status;
}

std::expected<void, std::string> unlock_with_recovery_code(app::AppState& state, std::string recovery_code) {
  WipedOnExit wipe(recovery_code);
  if (state.restore_running) return std::unexpected(std::string(app::kRestoreRunning));
  std::lock_guard lifecycle(state.lifecycle);
  if (auto settled = app::settle_interrupted_restore(state); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  // An empty optional stands for a refused code or file, while the outer error stands for a task
  // that failed to run; both end in the same refusal below.
  auto opened = util::run_blocking([&]() -> std::optional<db::DatabaseHandle> {
    auto key = db::open_recovery_file(state.db_path, recovery_code);
    if (!key) return std::nullopt;
    auto handle = db::open_pool_with_key(state.db_path, std::move(*key));
    if (!handle) return std::nullopt;
    return std::move(*handle);
  });
  // A wrong code, a missing or damaged file and a file the key does not
  // open all read the same.
  if (!opened || !*opened) return reject(Refusal::InvalidRecoveryCode);

  // Declared outside the guard's block so that the replaced handle outlives it: the old database
  // is retired and closed after the state.database lock is released.
  std::optional<db::DatabaseHandle> previous;
  {
    auto guard = state.database.lock();
    previous = std::exchange(*guard, std::move(**opened));
    // Set under the same guard as the swap, so nobody holding the guard sees the new database with
    // the old flag.
    state.unlocked_with_recovery_code = true;
    log::info(kSecurityTarget, "unlock_with_recovery_code succeeded");
  }
  if (previous) app::retire_database(state, *previous);
  previous.reset();
  record_deliveries_kept_while_locked(state);
  return {};
}

std::expected<void, std::string> reset_password_after_recovery(app::AppState& state, std::string new_password) {
  WipedOnExit wipe(new_password);
  if (util::scalar_count(util::trim_white_space(new_password)) < kMinimumNewPasswordChars) {
    return reject(Refusal::PasswordTooShort);
  }

  std::lock_guard lifecycle(state.lifecycle);
  {
    // One guard covers both checks, so the flag that is read belongs to the database found open.
    auto guard = state.database.lock();
    if (!guard->has_value()) return reject(Refusal::DatabaseLocked);
    // Anyone at an unlocked screen could otherwise replace the password
    // without knowing it; only the recovery code's holder may.
    if (!state.unlocked_with_recovery_code) return reject(Refusal::NotRecoverySession);
  }
  // Under the lifecycle lock no other database can be opened between the
  // check above and this copy; a lock in between is answered as locked.
  std::optional<util::Key32> master_key = app::copy_master_key(state);
  if (!master_key) return reject(Refusal::DatabaseLocked);

  auto done = util::run_blocking([&]() -> std::expected<void, std::string> {
    // The key file comes first: if this write fails, the recovery file is still there and the code
    // keeps working. The password is written as typed; only the length check trims it.
    if (auto w = db::write_master_key_file(state.db_path, *master_key, new_password); !w) {
      return std::unexpected(db::DbError::io(w.error()).display());
    }
    if (auto d = db::delete_recovery_and_biometric_files(state.db_path); !d) return d;
    log::info(kSecurityTarget, "password reset after recovery — .rcv + .bio deleted");
    return {};
  });
  master_key->wipe();
  if (!done) return std::unexpected(std::move(done.error().message));
  if (!*done) return std::unexpected(std::move(done->error()));

  // Served: the session goes on as an ordinary one.
  auto guard = state.database.lock();
  // Reached only when both file steps succeeded. After a failure the flag stays set, and the reset
  // can be tried again in the same session.
  state.unlocked_with_recovery_code = false;
  return {};
}

}  // namespace

void register_security_commands(app::CommandTable& table) {
  for (const char* name : {"generate_recovery_code", "regenerate_recovery_code"}) {
    table.task(name, {"currentPassword"}, [](app::CommandContext& c, std::string current_password) {
      return generate_recovery_code(c.state, std::move(current_password));
    });
  }
  table.task("get_recovery_status", [](app::CommandContext& c) { return get_recovery_status(c.state); });
  table.task("unlock_with_recovery_code", {"recoveryCode"}, [](app::CommandContext& c, std::string code) {
    return unlock_with_recovery_code(c.state, std::move(code));
  });
  table.task("reset_password_after_recovery", {"newPassword"}, [](app::CommandContext& c, std::string password) {
    return reset_password_after_recovery(c.state, std::move(password));
  });
}

}  // namespace tolvarin::commands
