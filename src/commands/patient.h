#pragma once
// The patient register's commands: create_patient, update_patient,
// get_patient, delete_patient, get_all_patients, get_recent_patients and
// get_patients_with_remaining_mutuelle. Thin glue around
// services/patients: argument keys, the unlocked-database guard, the
// blocking closure and the " started" / " succeeded" / " failed" events
// under the target "patient".
#include <cstdint>
#include <vector>

#include "commands/command_table.h"
#include "runtime/app_state.h"
#include "services/patients/patient_lists.h"
#include "util/command_error.h"

namespace tolvarin::commands {

void register_patient_commands(app::CommandTable& table);

// The body of get_all_patients without its request id and events, for the
// patient search when its query is blank: the guard, then the list.
[[nodiscard]] CommandResult<std::vector<patients::PatientListItem>> list_all_patients(app::AppState& state);

// Tells the full-text worker, when one runs, that a patient's names may have
// changed, so that it reindexes that patient's notes. Without a worker
// nothing is sent; a failed send is dropped and never fails the caller.
void queue_patient_changed(app::AppState& state, std::int64_t patient_id);

// Tells the note-search workers that a patient was deleted: the full-text
// worker drops the documents of the patient's notes and the embedding worker
// their vectors. Same rules as queue_patient_changed.
void queue_patient_removed(app::AppState& state, std::int64_t patient_id);

}  // namespace tolvarin::commands
