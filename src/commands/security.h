#pragma once
// The recovery-code commands. They reject with a plain text:
//
//   generate_recovery_code {currentPassword}    -> the code "XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-X"
//   regenerate_recovery_code {currentPassword}  -> the same
//   get_recovery_status                         -> {"has_recovery_code":..,"generated_at":..}
//   unlock_with_recovery_code {recoveryCode}    -> null | "invalid recovery code"
//   reset_password_after_recovery {newPassword} -> null | ...
//
// A recovery unlock opens the database without starting the session's
// services, and opens the one session in which a new password may be set
// without the current one: reset_password_after_recovery serves only that
// session, once.
#include <string_view>

#include "commands/command_table.h"
#include "commands/refusals.h"

namespace tolvarin::commands {

void register_security_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
