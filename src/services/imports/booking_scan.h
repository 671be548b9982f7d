#pragma once
// The look before an appointment import: what the export holds and which of
// its patients are already in the register, through the outside identifier
// an earlier import recorded or else by their names. Only reads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "services/imports/booking_csv.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::imports {

struct DoctolibScanInput {
  std::string csv_content;

  static constexpr auto describe() {
    return json::record<DoctolibScanInput>("DoctolibScanInput",
                                           json::member("csv_content", &DoctolibScanInput::csv_content));
  }
};

// One existing patient that a patient of the file matches.
struct DoctolibPatientConflict {
  std::string csv_patient_id;
  std::string csv_first_name;  // words joined by one blank
  std::string csv_last_name;   // trimmed, upper case
  std::optional<std::string> csv_birth_date;  // "%Y-%m-%d"
  std::optional<std::string> csv_email;
  std::optional<std::string> csv_phone;
  std::int64_t existing_patient_id = 0;
  std::string existing_first_name;
  std::string existing_last_name;
  std::optional<std::string> existing_birth_date;
  std::optional<std::string> existing_email;
  std::optional<std::string> existing_phone;
  bool has_data_conflict = false;
  bool auto_merge = false;
  bool matched_by_doctolib_id = false;

  static constexpr auto describe() {
    using C = DoctolibPatientConflict;
    return json::record<C>(
        "DoctolibPatientConflict", json::member("csv_patient_id", &C::csv_patient_id),
        json::member("csv_first_name", &C::csv_first_name), json::member("csv_last_name", &C::csv_last_name),
        json::member("csv_birth_date", &C::csv_birth_date), json::member("csv_email", &C::csv_email),
        json::member("csv_phone", &C::csv_phone), json::member("existing_patient_id", &C::existing_patient_id),
        json::member("existing_first_name", &C::existing_first_name),
        json::member("existing_last_name", &C::existing_last_name),
        json::member("existing_birth_date", &C::existing_birth_date),
        json::member("existing_email", &C::existing_email), json::member("existing_phone", &C::existing_phone),
        json::member("has_data_conflict", &C::has_data_conflict), json::member("auto_merge", &C::auto_merge),
        json::member("matched_by_doctolib_id", &C::matched_by_doctolib_id));
  }
};

struct DoctolibScanResult {
  std::uint64_t total_rows = 0;
  std::vector<std::string> agendas;
  std::uint64_t upcoming_rows = 0;
  std::vector<DoctolibPatientConflict> conflicts;

  static constexpr auto describe() {
    using R = DoctolibScanResult;
    return json::record<R>("DoctolibScanResult", json::member("total_rows", &R::total_rows),
                           json::member("agendas", &R::agendas), json::member("upcoming_rows", &R::upcoming_rows),
                           json::member("conflicts", &R::conflicts));
  }
};

// Every distinct patient of the file (on its first row; rows without a
// patient identifier are passed over) looked up:
// - through its recorded outside identifier: a record only when the linked
//   patient (still in the register) differs in names (case aside), birth
//   date, e-mail (case aside) or phone — then `has_data_conflict`,
//   `matched_by_doctolib_id`, never `auto_merge`;
// - else by first and last name (accents, case and extra blanks aside), one
//   record per patient of the same names whose birth date does not
//   contradict the file's: `has_data_conflict` when both have an e-mail or
//   both a phone and they differ, `auto_merge` when both birth dates are
//   there and equal and nothing conflicts.
// A failing identifier look-up or name query ends the scan with its error.
// The scan is fed the rows in file order, one at a time.
class BookingPatientScan {
 public:
  explicit BookingPatientScan(db::Connection& conn);
  ~BookingPatientScan();
  BookingPatientScan(const BookingPatientScan&) = delete;
  BookingPatientScan& operator=(const BookingPatientScan&) = delete;

  [[nodiscard]] CommandResult<void> add(const BookingCsvRow& row);
  // The records in the order found.
  std::vector<DoctolibPatientConflict> conflicts() && { return std::move(conflicts_); }

 private:
  struct State;
  db::Connection& conn_;
  std::unique_ptr<State> state_;
  std::vector<DoctolibPatientConflict> conflicts_;
};

// The export read row by row (booking_csv.h), each row counted and its
// patient looked up: the result the wizard shows. The first failure, of the
// reader or of a look-up, is the result.
[[nodiscard]] CommandResult<DoctolibScanResult> scan_booking_csv(db::Connection& conn, std::string_view csv_content);

}  // namespace tolvarin::imports
