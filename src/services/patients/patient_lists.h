#pragma once
// The lists of live patients that the screens show. Each runs one SELECT on
// one pooled connection and writes nothing.
//
// The yearly mutuelle allowance: a session uses one unit of its patient's
// allowance when its billing_status is "invoiced" or "paid" and its
// date_start text begins with the current UTC year. Status, payment status
// and amount play no part; nothing carries over to the next year.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/handle.h"
#include "database/sqlite.h"
#include "util/command_error.h"
#include "util/json.h"

namespace tolvarin::patients {

struct PatientListItem {
  std::int64_t id = 0;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> preferred_first_name;
  std::optional<std::int64_t> default_tariff_id;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::string created_at;
  std::uint64_t session_count = 0;               // every session, planned ones included
  std::optional<std::string> last_session_date;  // greatest date_start text
  std::int64_t remaining_mutuelle = 0;           // never negative
  bool has_portal_space = false;

  json::Json to_json() const;
  bool operator==(const PatientListItem&) const = default;
};

struct RecentPatient {
  std::int64_t id = 0;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> last_session_date;

  json::Json to_json() const;
  bool operator==(const RecentPatient&) const = default;
};

struct PatientWithRemainingMutuelle {
  std::int64_t id = 0;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> preferred_first_name;
  std::optional<std::string> email;
  std::int64_t mutuelle_sessions = 0;
  std::int64_t invoiced_this_year = 0;
  std::int64_t remaining_sessions = 0;

  json::Json to_json() const;
  bool operator==(const PatientWithRemainingMutuelle&) const = default;
};

// The statement of the patient list: live patients, one row per patient
// with its session figures, ordered by last name then first name (byte-wise).
// `extra_condition`, when not empty, is ANDed to the WHERE clause (the name
// search reuses the list this way so that both return identical records);
// it may refer to the patient as `p` and must bind its own parameters.
[[nodiscard]] std::string patient_list_sql(std::string_view extra_condition = {});

// Maps one row of patient_list_sql by column name.
[[nodiscard]] db::SqlResult<PatientListItem> read_patient_list_item(const db::Row& row);

// Every live patient (the body of get_all_patients).
[[nodiscard]] CommandResult<std::vector<PatientListItem>> query_patient_list(const db::DatabaseHandle& db);
[[nodiscard]] CommandResult<std::vector<PatientListItem>> query_patient_list(db::Connection& conn);

// The default and the bounds of get_recent_patients' limit: absent -> 5,
// then clamped to 1..10.
[[nodiscard]] std::int64_t bound_recent_limit(std::optional<std::uint32_t> limit);

// Live patients by their latest session date (any status, future ones
// included), newest first, those without sessions last; ties by last name.
// At most `limit` records.
[[nodiscard]] CommandResult<std::vector<RecentPatient>> query_recent_patients(const db::DatabaseHandle& db,
                                                                              std::int64_t limit);
[[nodiscard]] CommandResult<std::vector<RecentPatient>> query_recent_patients(db::Connection& conn,
                                                                              std::int64_t limit);

// Live patients with an allowance above 0 that this year's sessions have not
// used up, by last name then first name. The year is the clock's current
// UTC year.
[[nodiscard]] CommandResult<std::vector<PatientWithRemainingMutuelle>> query_patients_with_remaining_mutuelle(
    const db::DatabaseHandle& db);
[[nodiscard]] CommandResult<std::vector<PatientWithRemainingMutuelle>> query_patients_with_remaining_mutuelle(
    db::Connection& conn);

}  // namespace tolvarin::patients
