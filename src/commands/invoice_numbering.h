#pragma once
// The numbering commands of the billing settings: get_invoice_numbering,
// set_invoice_numbering and detect_invoice_number_duplicates. They need the
// unlocked database and log no course.
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_invoice_numbering_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
