#include "app/commands.h"

#include "app/setup.h"
#include "commands/diagnostics.h"
#include "commands/patient.h"
#include "commands/tariff.h"

namespace tolvarin::app {
namespace {

// The two commands answered on the dispatching thread: they ignore any
// payload, need no unlocked database and never fail.
void register_inline_commands(CommandTable& table) {
  table.inline_command("get_ai_mode", [](CommandContext&) { return Json(std::string(kAiMode)); });
  table.inline_command("auto_update_enabled", [](CommandContext&) { return Json(true); });
}

}  // namespace

CommandTable core_commands() {
  CommandTable table(CommandTable::Names::Core);
  register_inline_commands(table);
  commands::register_diagnostics_commands(table);
  // One line per command family, e.g. register_settings_commands(table);
  commands::register_patient_commands(table);
  commands::register_tariff_commands(table);
  return table;
}

CommandTable facility_commands() {
  CommandTable table(CommandTable::Names::Facility);
  table.inline_command("plugin:app|version", [](CommandContext&) { return Json(std::string(kAppVersion)); });
  return table;
}

}  // namespace tolvarin::app
