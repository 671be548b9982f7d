#pragma once
// The database's start-up commands: its state, the first run, unlock and
// lock, the reset, and the change of the master password. They reject with a
// plain text (the texts of commands/refusals.h, which the interface's
// contract carries):
//
//   check_database_state                     -> "first_run" | "corrupted" | "inconsistent" | "ready"
//   save_master_password {password}          -> null
//   reset_database                           -> null | "Cannot reset while database is unlocked"
//   unlock_database {password}               -> null | "invalid master password"
//                                                    | "database schema from newer app version" | ...
//   lock_database                            -> null
//   change_master_password {currentPassword, newPassword} -> null | "invalid current password" | ...
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/command_table.h"
#include "commands/refusals.h"
#include "database/db_error.h"
#include "database/handle.h"
#include "runtime/session_start.h"

namespace tolvarin::commands {

// `services` are those the unlock starts (they must outlive the table).
void register_startup_commands(app::CommandTable& table,
                               const app::SessionServices& services = app::default_session_services());

// The opening at the heart of the unlock (blocking): a database of the
// earlier format (no master-key file) is opened with the password and
// converted; any other through its master-key file. A failure says what it
// is (a wrong password, a newer schema, a failed conversion, anything else)
// beside its text; refuse_unlock (commands/refusals.h) answers it.
[[nodiscard]] std::expected<db::DatabaseHandle, UnlockError> open_for_unlock(const std::filesystem::path& db_path,
                                                                             std::string_view password);

// What a failure to open the database means for the unlock: a wrong key (or
// a password that does not open the master-key file), a newer schema, a
// failed schema migration, or anything else.
[[nodiscard]] UnlockError unlock_error_of(const db::DbError& error);

}  // namespace tolvarin::commands
