#pragma once
// The concept commands: concepts (upsert, the patient's list), their mentions
// in notes (create, list, delete), and both for one note in one call. They
// answer refusals as plain texts (the validators' sentences, "database not
// unlocked", the database's own text). Their events (target "concept") carry
// the request id, the type or source as received and counts, never labels.
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_concept_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
