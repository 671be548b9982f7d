#pragma once
// The patient search (`search_patients`): the rows of the patient list
// restricted to live patients whose first name, last name, preferred first
// name, or first and last name in either order contain the query — accents
// and case ignored on both sides; the practitioner's own % and _ keep their
// LIKE meaning.
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "services/patients/patient_lists.h"
#include "util/command_error.h"

namespace tolvarin::search {

// `pattern` is "%" + normalize_search(trimmed query) + "%".
[[nodiscard]] CommandResult<std::vector<patients::PatientListItem>> query_patient_search(db::Connection& conn,
                                                                                         std::string_view pattern);

}  // namespace tolvarin::search
