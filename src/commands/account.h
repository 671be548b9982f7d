#pragma once
// The account commands: get_account_status, trigger_auth_flow,
// complete_auth_with_code, complete_auth_with_callback_url,
// login_with_password, get_practitioner_profile, open_registration_window,
// open_forgot_password_window and reset_device_identity. None needs an
// unlocked database. Each refuses with the account error's text as a plain
// JSON string; the three sign-in completions log "auth command failed".
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_account_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
