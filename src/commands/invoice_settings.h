#pragma once
// The invoice settings commands (get_invoice_settings,
// update_invoice_settings, pick_output_folder, get_smtp_password_state) and
// the one way the rest of the program reads the invoice settings.
//
// None of them needs an unlocked database: while locked the settings are read
// and saved all the same, only the SMTP password is neither revealed nor newly
// sealed. Their refusals are plain texts. They log no course.
#include <expected>
#include <filesystem>
#include <string>

#include "commands/command_table.h"
#include "services/invoicing/invoice_settings.h"
#include "services/invoicing/settings_file.h"

namespace tolvarin::app {
struct AppState;
}

namespace tolvarin::commands {

// invoice_setting.json in the application's folder.
[[nodiscard]] std::filesystem::path invoice_settings_file();

// The settings with the SMTP password revealed while the database is unlocked
// (the master key is copied out of the slot and the lock released before the
// file is read), with what the stored password turned out to be. A sealed
// password that does not open with this database's key is logged as such.
[[nodiscard]] std::expected<invoicing::RevealedInvoiceSettings, std::string> load_revealed_invoice_settings(
    app::AppState& state);

// The settings alone; callers wrap a failure text into their own error.
[[nodiscard]] std::expected<invoicing::InvoiceSettings, std::string> load_invoice_settings(app::AppState& state);

// The settings for drawing and sending invoices, a failure reported as the settings
// read's own. A sender wipes the SMTP password it holds once done.
[[nodiscard]] CommandResult<invoicing::InvoiceSettings> settings_for_invoices(app::AppState& state);

void register_invoice_settings_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
