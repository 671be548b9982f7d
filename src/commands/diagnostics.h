#pragma once
// The commands of diagnostics and support: the telemetry consent, the
// diagnostics bundle, the support page and the support e-mail. They answer
// their failures as plain texts, except the support page (a CommandError).
#include <string>

#include "commands/command_table.h"
#include "runtime/diagnostics.h"

namespace tolvarin::app {
struct AppState;
}

namespace tolvarin::commands {

// set_telemetry_consent, create_diagnostics_bundle, export_diagnostics_bundle,
// open_support_page, open_support_email.
void register_diagnostics_commands(app::CommandTable& table);

// What a bundle is made from, taken from the application state.
app::DiagnosticsSources diagnostics_sources(app::AppState& state);

// The device identifier of the local account configuration, or the empty
// text when it is unknown.
std::string support_device_id(app::AppState& state);

}  // namespace tolvarin::commands
