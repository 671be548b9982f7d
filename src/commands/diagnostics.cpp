/*
 * Connects the diagnostics and support commands to the runtime functions that do the work, handing
 * them what they need from the application state. The bundle and the support e-mail share one set
 * of sources, gathered anew on each call, while the support page takes the device identifier
 * instead.
 */
#include "commands/diagnostics.h"

#include <expected>

#include "runtime/app_state.h"
#include "runtime/support.h"
#include "runtime/telemetry.h"

namespace tolvarin::commands {
namespace {

std::expected<app::DiagnosticsBundle, std::string> write_bundle(app::AppState& state) {
  return app::create_diagnostics_bundle(diagnostics_sources(state));
}

}  // namespace

app::DiagnosticsSources diagnostics_sources(app::AppState& state) {
  app::DiagnosticsSources s;
  s.diagnostics_dir = state.diagnostics_dir;
  s.log_dir = state.log_dir;
  s.db_path = state.db_path;
  s.telemetry_consent = state.telemetry_consent;
  // Evaluated when asked, not when the sources are gathered, so it reflects the database at that
  // moment. It holds a reference, so the sources must not outlive the state.
  s.database_locked = [&state] { return state.database.empty(); };
  return s;
}

std::string support_device_id(app::AppState& state) {
  // An unreadable account file or an unknown device is sent as an empty
  // value, as for a fresh install.
  auto config = state.account->files().load_local_config();
  if (!config || !config->device_id) return {};
  return *config->device_id;
}

void register_diagnostics_commands(app::CommandTable& table) {
  table.task("set_telemetry_consent", {"granted"}, [](app::CommandContext& c, bool granted) {
    app::set_telemetry_consent(*c.state.telemetry_consent, granted);
  });
  table.task("create_diagnostics_bundle", [](app::CommandContext& c) { return write_bundle(c.state); });
  // Both bundle names run the same function, so a change to write_bundle affects the two alike.
  table.task("export_diagnostics_bundle", [](app::CommandContext& c) { return write_bundle(c.state); });
  table.task("open_support_page", {"locale"}, [](app::CommandContext& c, std::string locale) {
    return app::open_support_page(c.app.opener(), locale, support_device_id(c.state));
  });
  table.task("open_support_email", [](app::CommandContext& c) {
    return app::open_support_email(c.app.opener(), diagnostics_sources(c.state));
  });
}

}  // namespace tolvarin::commands
