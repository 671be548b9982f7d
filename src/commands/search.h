#pragma once
// The search commands: search_global (patients by name, notes by their words
// and by their meaning, merged into one ranking) and search_patients (the
// patient list restricted to matching names). Their events (target
// "search") carry the query's length, never its text.
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_search_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
