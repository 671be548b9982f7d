/*
 * Reads and saves the invoice settings, one file in the application's data folder whose SMTP
 * password depends on the database's master key. Reads go through load_revealed_invoice_settings,
 * which also tells whether the password could be opened; the other loaders pass on only the
 * settings or only that state. A save returns the same kind of result. Errors are plain texts
 * here, and settings_for_invoices turns them into a CommandError for the commands that make
 * invoices.
 */
#include "commands/invoice_settings.h"

#include <cstdlib>
#include <utility>

#include "platform/file_dialogs.h"
#include "runtime/identity.h"
#include "runtime/session.h"
#include "util/log.h"

namespace tolvarin::commands {
namespace {

constexpr std::string_view kInvoiceSettingsTarget = "invoice";

using invoicing::InvoiceSettings;
using invoicing::RevealedInvoiceSettings;

// Only warns: a password that does not open is a state of the loaded settings, not an error, so
// the other settings stay usable.
void report_unreadable_password(const RevealedInvoiceSettings& loaded) {
  if (loaded.password != invoicing::SmtpPasswordState::Unreadable) return;
  log::warn(kInvoiceSettingsTarget, "stored smtp password does not open with this database's key");
}

std::expected<InvoiceSettings, std::string> get_invoice_settings(app::CommandContext& c) {
  auto loaded = load_invoice_settings(c.state);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(*loaded);
}

std::expected<InvoiceSettings, std::string> update_invoice_settings(app::CommandContext& c, InvoiceSettings settings) {
  // Invalid settings are refused before the key is copied and before the file is touched.
  if (auto valid = invoicing::validate_invoice_settings(settings); !valid)
    return std::unexpected(valid.error().display());
  const auto key = app::copy_master_key(c.state);
  auto saved = invoicing::save_invoice_settings(invoice_settings_file(), settings, key);
  // Stands before the check of `saved`, so that this copy of the password is wiped after a failed
  // save too.
  util::secure_wipe(settings.smtp_password);
  if (!saved) return std::unexpected(std::move(saved.error()));
  report_unreadable_password(*saved);
  // Returns what the save handed back; the password in `settings` has just been wiped.
  return std::move(saved->settings);
}

// The starting folder of the dialog: the user's home folder, else the root.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like a missing one, so the dialog never gets an empty starting path.
  return home != nullptr && *home != '\0' ? std::string(home) : std::string("/");
}

std::expected<std::string, std::string> pick_output_folder(app::CommandContext& c) {
  platform::FileDialogs* dialogs = c.app.dialogs();
  // The loopback server has no window to show a dialog over.
  if (dialogs == nullptr) return std::unexpected("dialog unavailable");
  platform::OpenDialogOptions options;
  options.directory = true;
  options.default_path = home_folder();
  auto chosen = dialogs->open(options);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Closing the dialog without a choice reaches the caller as an error text, not as an empty path.
  // The check also keeps front() below from being called on an empty list.
  if (chosen->empty()) return std::unexpected("dialog cancelled");
  return std::move(chosen->front());
}

std::expected<invoicing::SmtpPasswordState, std::string> get_smtp_password_state(app::CommandContext& c) {
  auto loaded = load_revealed_invoice_settings(c.state);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Only the state is wanted, but reading it loads the password as well, so the password is wiped
  // before `loaded` is released.
  util::secure_wipe(loaded->settings.smtp_password);
  return loaded->password;
}

}  // namespace

// Loading and saving both take the path from here, so they cannot drift apart.
std::filesystem::path invoice_settings_file() {
  return app::app_data_dir() / std::string(invoicing::kInvoiceSettingsFileName);
}

std::expected<RevealedInvoiceSettings, std::string> load_revealed_invoice_settings(app::AppState& state) {
  const auto key = app::copy_master_key(state);
  auto loaded = invoicing::read_invoice_settings(invoice_settings_file(), key);
  if (loaded) report_unreadable_password(*loaded);
  return loaded;
}

// Drops the password state; a caller that must tell an unreadable password from the others needs
// load_revealed_invoice_settings.
std::expected<InvoiceSettings, std::string> load_invoice_settings(app::AppState& state) {
  auto loaded = load_revealed_invoice_settings(state);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->settings);
}

CommandResult<invoicing::InvoiceSettings> settings_for_invoices(app::AppState& state) {
  auto settings = load_invoice_settings(state);
  // The error carries the label get_invoice_settings whichever command asked.
  if (!settings) return std::unexpected(CommandError::internal("get_invoice_settings", settings.error()));
  return std::move(*settings);
}

void register_invoice_settings_commands(app::CommandTable& table) {
  table.task("get_invoice_settings", get_invoice_settings);
  table.task("update_invoice_settings", {"settings"}, update_invoice_settings);
  table.task("pick_output_folder", pick_output_folder);
  table.task("get_smtp_password_state", get_smtp_password_state);
}

}  // namespace tolvarin::commands
