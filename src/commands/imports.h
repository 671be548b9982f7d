#pragma once
// The import commands: the appointment export of the booking platform
// (doctolib_scan_csv, doctolib_import_csv), the payment-transaction export
// (transaction_scan_csv, transaction_import_csv) and a patient's merge
// history (list_patient_merge_events). Thin glue around services/imports.
//
// The scans only read. Each import runs in one IMMEDIATE transaction: it is
// committed whole or not at all, and two imports never interleave. The two
// scans and the transaction import reject with the display text of their
// error as a plain JSON text ("Validation error: Required CSV column not
// found…"), which the wizards read.
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_import_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
