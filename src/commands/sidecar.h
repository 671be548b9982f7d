#pragma once
// The sidecar commands: start, stop, status, ping, request and streaming
// request of a shipped sidecar by name. They need no unlocked database and
// answer refusals as plain texts ("sidecar not running", ...).
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_sidecar_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
