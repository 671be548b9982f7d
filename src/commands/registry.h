#pragma once
// The commands of the core and of the facilities the core answers itself.
// Each command family contributes one `register_<family>_commands(table)`
// function, called from the single list in registry.cpp (no registration by
// static initialisers: the linker drops objects nobody references).
#include <memory>

#include "commands/command_table.h"

namespace tolvarin::app {

inline constexpr std::string_view kAiMode = "local";

// Every core command (names without a prefix).
CommandTable core_commands();

// The facility commands the core answers whatever the transport
// ("plugin:app|version"). Transports add their own (event listening) before
// handing the table to the dispatcher.
CommandTable facility_commands();

// The event facility each transport answers itself: "plugin:event|listen"
// ({event}: the page listens to that event from now on; answers a listener
// number) and "plugin:event|unlisten" ({event}; answers null). Its shape in
// the interface's contract is written here, once for both transports.
void register_event_facility(CommandTable& facilities, CommandHandler listen, CommandHandler unlisten);

}  // namespace tolvarin::app
