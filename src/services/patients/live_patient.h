#pragma once
// What other areas may ask of the patient register: whether a patient is
// live (exists and is not deleted). The sessions area checks it before it
// answers a patient's timeline.
#include <cstdint>

#include "database/sqlite.h"
#include "util/command_error.h"

namespace tolvarin::patients {

// Nothing when the patient `id` is live; NotFound "patient not found: <id>"
// for an unknown or deleted patient; Database for a row that does not read.
[[nodiscard]] CommandResult<void> require_live_patient(db::Connection& conn, std::int64_t id);

}  // namespace tolvarin::patients
