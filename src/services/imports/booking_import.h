#pragma once
// Writing an appointment export into the practice: the patient of every row
// found, merged or created, one session per new appointment, the outside
// identifiers of what was written (source "doctolib"), an audit row per
// merge, and at the end the motives of the touched patients' sessions.
//
// Each row is written together with its outside identifiers in one savepoint:
// a row either lands whole — patient, session and their links — or not at
// all, and a rejected row leaves nothing behind. The caller runs the whole
// import inside one transaction (BEGIN IMMEDIATE), so that concurrent imports
// are serialised and an import that stops half-way leaves the database as it
// was. A second import of the same file finds every row's session through
// its link and skips it.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/sqlite.h"
#include "services/imports/booking_csv.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::imports {

// The practitioner's decision for one patient of the file.
struct DoctolibPatientResolution {
  std::string csv_patient_id;
  std::string action;  // "merge"; anything else creates a new patient
  std::optional<std::string> data_source;  // "csv": the file's values win
  std::optional<std::int64_t> existing_patient_id;
  std::optional<std::string> merge_kind;  // "auto" or "manual" ("manual" when absent)

  static constexpr auto describe() {
    using R = DoctolibPatientResolution;
    return json::record<R>("DoctolibPatientResolution", json::member("csv_patient_id", &R::csv_patient_id),
                           json::member("action", &R::action), json::member("data_source", &R::data_source),
                           json::member("existing_patient_id", &R::existing_patient_id),
                           json::member("merge_kind", &R::merge_kind));
  }
};

struct DoctolibImportInput {
  std::string csv_content;
  std::int64_t honored_tariff_id = 0;
  std::int64_t no_show_tariff_id = 0;
  std::int64_t cancelled_tariff_id = 0;
  bool mark_honored_as_paid = false;
  std::string upcoming_status_action;  // "skip", "completed", "cancelled" or "no_show"
  std::vector<DoctolibPatientResolution> resolutions;

  static constexpr auto describe() {
    using R = DoctolibImportInput;
    return json::record<R>("DoctolibImportInput", json::member("csv_content", &R::csv_content),
                           json::member("honored_tariff_id", &R::honored_tariff_id),
                           json::member("no_show_tariff_id", &R::no_show_tariff_id),
                           json::member("cancelled_tariff_id", &R::cancelled_tariff_id),
                           json::member("mark_honored_as_paid", &R::mark_honored_as_paid),
                           json::member("upcoming_status_action", &R::upcoming_status_action),
                           json::member("resolutions", &R::resolutions));
  }
};

struct DoctolibImportErrorRow {
  std::uint64_t row_num = 0;
  std::string reason;
  std::optional<std::string> patient_name;
  std::optional<std::string> date;

  static constexpr auto describe() {
    using R = DoctolibImportErrorRow;
    return json::record<R>("DoctolibImportErrorRow", json::member("row_num", &R::row_num),
                           json::member("reason", &R::reason), json::member("patient_name", &R::patient_name),
                           json::member("date", &R::date));
  }
};

// total_rows = inserted_rows + skipped_rows + error_rows.
struct DoctolibImportResult {
  std::uint64_t total_rows = 0;
  std::uint64_t inserted_rows = 0;
  std::uint64_t skipped_rows = 0;  // imported before, or upcoming rows left out on request
  std::uint64_t error_rows = 0;
  std::uint64_t patients_created = 0;
  std::vector<DoctolibImportErrorRow> errors;  // file order

  static constexpr auto describe() {
    using R = DoctolibImportResult;
    return json::record<R>("DoctolibImportResult", json::member("total_rows", &R::total_rows),
                           json::member("inserted_rows", &R::inserted_rows),
                           json::member("skipped_rows", &R::skipped_rows),
                           json::member("error_rows", &R::error_rows),
                           json::member("patients_created", &R::patients_created),
                           json::member("errors", &R::errors));
  }
};

struct BookingImportOptions {
  std::string upcoming_status_action;
  std::optional<std::string> request_id;  // copied into every merge audit row
  std::int64_t honored_tariff_id = 0;
  std::int64_t no_show_tariff_id = 0;
  std::int64_t cancelled_tariff_id = 0;
  bool mark_honored_as_paid = false;
};

// The resolutions by the file's patient identifier; a later entry replaces
// an earlier one with the same identifier.
using ResolutionIndex = std::unordered_map<std::string, DoctolibPatientResolution>;
[[nodiscard]] ResolutionIndex index_resolutions(std::vector<DoctolibPatientResolution> resolutions);

// Writes the rows, each in its own savepoint; row problems become entries of
// `errors` and the import goes on. Stamps every written row with one UTC
// "%Y-%m-%dT%H:%M:%S" time. Fails (Database) only when the database itself
// stops cooperating: a savepoint that cannot be opened or undone, or the
// final motive fix-up ("Motive fixup error: …"); the caller then rolls the
// whole import back.
[[nodiscard]] CommandResult<DoctolibImportResult> import_booking_csv(db::Connection& conn,
                                                                     const std::vector<BookingCsvRow>& rows,
                                                                     const BookingImportOptions& options,
                                                                     const ResolutionIndex& resolutions);

// What the import command runs inside its transaction: read the text, then
// import its rows.
[[nodiscard]] CommandResult<DoctolibImportResult> run_booking_import(db::Connection& conn,
                                                                     const DoctolibImportInput& input,
                                                                     const std::optional<std::string>& request_id);

}  // namespace tolvarin::imports
