#pragma once
// The calendar commands: the synchronisation's status and trigger, the
// stored external events, the conflicts between them and the sessions, and
// the export of the sessions to the calendar feed (status, switch, push now).
// None logs events of its own: a failure of the calendar layer answers
// Internal with the calendar error's text.
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_calendar_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
