#pragma once
// The writes and the read of one patient. Each function runs on the
// connection its caller holds, on the caller's thread (commands call them
// inside their blocking closure).
//
// Each write is one transaction with its read-back inside it (a savepoint
// when the caller already holds one): a call either leaves its whole change
// behind and returns the stored record, or leaves nothing and fails, so a
// retry never duplicates a patient or leaves half a deletion behind.
//
// Errors: an unknown or deleted patient is NotFound "patient not found: <id>"; other
// database failures are Database with the database's own text.
#include <cstdint>
#include <string_view>

#include "database/sqlite.h"
#include "services/patients/patient.h"
#include "services/patients/patient_input.h"
#include "util/command_error.h"

namespace tolvarin::patients {

// Inserts a live patient: `legacy_id` "patient-<now>", `created_at` and
// `updated_at` both `now`, `practitioner_id`, `tags` and `deleted_at` NULL.
// A `default_tariff_id` naming no tariff row is ValidationError
// "[default_tariff_id] tarif introuvable : <id>" (no log), checked before
// anything is written. Returns the row as read back.
[[nodiscard]] CommandResult<Patient> create_patient(db::Connection& conn, const NormalizedPatient& fields,
                                                    std::string_view now);

// Replaces the 18 editable columns of the live patient `id` (an absent value
// stores NULL) and sets `updated_at` to `now`, even when nothing differs.
// The tariff check is as in create_patient and comes first. Never touches
// `legacy_id`, `practitioner_id`, `tags`, `created_at`, `deleted_at` or the
// portal columns. Returns the row as read back.
[[nodiscard]] CommandResult<Patient> update_patient(db::Connection& conn, std::int64_t id,
                                                    const NormalizedPatient& fields, std::string_view now);

// The live patient `id`.
[[nodiscard]] CommandResult<Patient> get_patient(db::Connection& conn, std::int64_t id);

// Soft deletion: `deleted_at` and `updated_at` of the live patient set to
// `now`, and the patient's outside-identifier links removed (those keyed by
// its id in decimal, and those still keyed by its text key from before
// integer keys). Sessions, notes and merge-audit rows stay.
[[nodiscard]] CommandResult<void> delete_patient(db::Connection& conn, std::int64_t id, std::string_view now);

}  // namespace tolvarin::patients
