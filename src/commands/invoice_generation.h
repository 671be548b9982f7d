#pragma once
// Invoices made through the document template and LibreOffice
// (generate_invoices, preview_invoice), the fonts of the interface's own
// renderer (read_windows_font, read_bundled_invoice_font), and revealing a
// file in the file manager.
#include <filesystem>

#include <cstdint>
#include <vector>

#include "commands/command_table.h"
#include "services/invoicing/template_generation.h"
#include "util/command_error.h"

namespace tolvarin::commands {

// Shows `path` selected in the file manager; Io when it does not exist or no
// file manager can be reached.
[[nodiscard]] CommandResult<void> reveal_in_explorer(app::AppHandle& app, const std::filesystem::path& path);

// Final invoices of `ids`, as generate_invoices makes them, without opening
// them afterwards: for work the practitioner does not watch (e-mail jobs).
[[nodiscard]] CommandResult<invoicing::InvoiceGenerationResult> generate_final_invoices(app::CommandContext& c,
                                                                                       std::vector<std::int64_t> ids);

void register_invoice_generation_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
