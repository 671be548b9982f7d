#pragma once
// The invoice document commands of the interface's renderer road
// (prepare_invoice_data, prepare_preview_invoice_data, save_invoice_pdf) and
// the invoice file commands (open_invoice_file, open_file_path,
// cleanup_orphan_invoices).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/command_table.h"
#include "services/auth_http/account_files.h"
#include "util/command_error.h"

namespace tolvarin::commands {

// The account's cached practitioner profile; none when the account's folder is
// unknown or holds no profile. A failure is Internal [read_practitioner_profile].
[[nodiscard]] CommandResult<std::optional<auth_http::PractitionerProfile>> load_profile_for_invoices(
    const auth_http::AccountFiles& files);

// Opens a file with its default program, a folder in the file manager.
[[nodiscard]] CommandResult<void> open_with_system(app::AppHandle& app, const std::filesystem::path& path);

// Once the database is open: removes what a process that ended between
// placing an invoice's PDF and recording it left in the invoice folders (see
// invoicing::sweep_unsettled_invoice_files). Never fails; logs what it did.
void sweep_invoice_leftovers(app::AppState& state);

void register_invoice_document_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
