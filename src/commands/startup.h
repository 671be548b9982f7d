#pragma once
// The database's start-up commands: its state, the first run, unlock and
// lock, the reset, and the change of the master password. They reject with a
// plain text (the interface looks for known phrases inside it):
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

#include "app/command_table.h"
#include "app/session_start.h"
#include "database/handle.h"

namespace tolvarin::commands {

// `services` are those the unlock starts (they must outlive the table).
void register_startup_commands(app::CommandTable& table,
                               const app::SessionServices& services = app::default_session_services());

// The opening at the heart of the unlock (blocking): a database of the
// earlier format (no master-key file) is opened with the password and
// converted; any other through its master-key file. The error is a text for
// classify_unlock_error.
[[nodiscard]] std::expected<db::DatabaseHandle, std::string> open_for_unlock(const std::filesystem::path& db_path,
                                                                            std::string_view password);

// Sorts an opening failure into what the interface shows, logging and
// reporting it:
//   - a newer schema: "database schema from newer app version";
//   - a key that does not open the file or the master-key file ("file is not
//     a database", "not a database", "sqlcipher", "file is encrypted",
//     "invalid password"): "invalid master password";
//   - anything else, a damaged file or a file the program may not read
//     included, as its own text: telling the practitioner the password is
//     wrong would send them toward a reset that destroys the data.
std::string classify_unlock_error(std::string_view error);

}  // namespace tolvarin::commands
