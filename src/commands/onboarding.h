#pragma once
// Whether the guided setup of the unlocked database was completed: the
// app_settings row "onboarding_completed", where only the exact text "true"
// means completed. Each command rejects with a plain text ("database is
// locked", the pool's or the database library's text).
//
//   get_onboarding_status     -> true | false
//   mark_onboarding_complete  -> null
//   reset_onboarding          -> null
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_onboarding_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
