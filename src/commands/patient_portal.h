#pragma once
// The patient portal commands: opening a patient's portal space and asking
// for a new sign-in link, pushing the patient's sessions as appointments,
// depositing invoice PDFs (one, or a selection) and planning a deposit.
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_patient_portal_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
