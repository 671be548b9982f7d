/*
 * Reads, saves and checks the numbering of invoices in the open database. A save goes through its
 * checks one after the other, takes the prefix from the invoice settings file and only then opens
 * the write transaction, so refused input never reaches the database. Reading and saving both work
 * for the current year and month. The search for duplicates only reports what it finds and changes
 * nothing.
 */
#include "commands/invoice_numbering.h"

#include <utility>
#include <vector>

#include "commands/invoice_settings.h"
#include "commands/recipe.h"
#include "services/invoicing/numbering.h"

namespace tolvarin::commands {
namespace {

using invoicing::InvoiceNumberingSettings;

// The settings screen reads and saves the numbering often; nothing of it is
// worth a line in the log.
constexpr Course kNumbering{"invoice", log::Level::Debug, false};

// For input the user can correct; a settings file that cannot be loaded is reported as Internal
// instead.
CommandError refused(std::string text) { return CommandError(CommandError::Kind::ValidationError, std::move(text)); }

CommandResult<InvoiceNumberingSettings> get_invoice_numbering(app::CommandContext& c) {
  return read_command(c, kNumbering, {}, [](db::Connection& conn) {
    const auto date = invoicing::current_numbering_date();
    return invoicing::read_invoice_numbering(conn, date.year, date.month);
  });
}

// Answers with the numbering that save_invoice_numbering returns, not with an echo of the input.
// The first check that fails decides the message.
CommandResult<InvoiceNumberingSettings> set_invoice_numbering(app::CommandContext& c,
                                                              InvoiceNumberingSettings settings) {
  Call call(c, kNumbering);
  auto format = invoicing::parse_invoice_number_format(settings.format);
  if (!format) return call.finish<InvoiceNumberingSettings>(std::unexpected(refused("unknown invoice number format")));
  if (settings.padding < 1 || settings.padding > 10) {
    return call.finish<InvoiceNumberingSettings>(std::unexpected(refused("padding must be between 1 and 10")));
  }
  // Both bounds are inclusive, so 0 is refused and 1 accepted. The message spells out the upper
  // limit and has to be changed along with kMaxInvoiceSequence.
  if (settings.current_next_number < 1 || settings.current_next_number > invoicing::kMaxInvoiceSequence) {
    return call.finish<InvoiceNumberingSettings>(std::unexpected(refused("next number must be between 1 and 9999999")));
  }
  // The template is checked only when the format uses it. A missing template is checked as an
  // empty one, so the validator decides on it.
  if (*format == invoicing::InvoiceNumberFormat::Custom) {
    if (auto valid = invoicing::validate_custom_template(settings.custom_template.value_or("")); !valid) {
      return call.finish<InvoiceNumberingSettings>(std::unexpected(refused("custom template: " + valid.error())));
    }
  }
  // Loaded before the transaction, so that no write lock is held while the settings file is read.
  auto invoice_settings = load_invoice_settings(c.state);
  if (!invoice_settings) {
    return call.finish<InvoiceNumberingSettings>(
        std::unexpected(CommandError(CommandError::Kind::Internal, std::move(invoice_settings.error()))));
  }
  const std::string prefix = std::move(invoice_settings->invoice_prefix);
  // Inside BEGIN IMMEDIATE: an allocation cannot interleave with the save,
  // and a refused save leaves every setting as it was.
  return call.finish(call.write([&](db::Connection& conn) {
    // Read inside the transaction, after any wait for the lock: a save that waited past the end of
    // a month is stored for the new month.
    const auto date = invoicing::current_numbering_date();
    return invoicing::save_invoice_numbering(conn, prefix, *format, settings.custom_template, settings.padding,
                                             settings.current_next_number, date.year, date.month);
  }));
}

CommandResult<std::vector<invoicing::InvoiceNumberDuplicate>> detect_invoice_number_duplicates(app::CommandContext& c) {
  return read_command(c, kNumbering, {},
                      [](db::Connection& conn) -> CommandResult<std::vector<invoicing::InvoiceNumberDuplicate>> {
                        // The connection is needed only to list the issued numbers; the comparison
                        // itself works on that list in memory.
                        auto issued = invoicing::list_issued_invoice_numbers(conn);
                        if (!issued) return std::unexpected(std::move(issued.error()));
                        return invoicing::find_duplicate_invoice_numbers(*issued);
                      });
}

}  // namespace

void register_invoice_numbering_commands(app::CommandTable& table) {
  table.task("get_invoice_numbering", get_invoice_numbering);
  table.task("set_invoice_numbering", {"settings"}, set_invoice_numbering);
  table.task("detect_invoice_number_duplicates", detect_invoice_number_duplicates);
}

}  // namespace tolvarin::commands
