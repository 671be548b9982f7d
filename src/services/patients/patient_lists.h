#pragma once
// The lists of live patients that the screens show. Each runs one SELECT on
// its caller's connection and writes nothing.
//
// The yearly mutuelle allowance: a session uses one unit of its patient's
// allowance when its billing_status is "invoiced" or "paid" and its
// date_start text begins with the current UTC year. Status, payment status
// and amount play no part; nothing carries over to the next year.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "util/command_error.h"
#include "util/json.h"
#include "util/record.h"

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

  bool operator==(const PatientListItem&) const = default;
  static constexpr auto describe() {
    using P = PatientListItem;
    return json::record<P>(
        "PatientListItem", json::member("id", &P::id), json::member("first_name", &P::first_name),
        json::member("last_name", &P::last_name), json::member("preferred_first_name", &P::preferred_first_name),
        json::member("default_tariff_id", &P::default_tariff_id), json::member("email", &P::email),
        json::member("phone", &P::phone), json::member("created_at", &P::created_at),
        json::member("session_count", &P::session_count), json::member("last_session_date", &P::last_session_date),
        json::member("remaining_mutuelle", &P::remaining_mutuelle),
        json::member("has_portal_space", &P::has_portal_space));
  }
};

struct RecentPatient {
  std::int64_t id = 0;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> last_session_date;

  bool operator==(const RecentPatient&) const = default;
  static constexpr auto describe() {
    using P = RecentPatient;
    return json::record<P>("RecentPatient", json::member("id", &P::id), json::member("first_name", &P::first_name),
                           json::member("last_name", &P::last_name),
                           json::member("last_session_date", &P::last_session_date));
  }
  json::Json to_json() const { return json::encode_described(*this); }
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

  bool operator==(const PatientWithRemainingMutuelle&) const = default;
  static constexpr auto describe() {
    using P = PatientWithRemainingMutuelle;
    return json::record<P>("PatientWithRemainingMutuelle", json::member("id", &P::id),
                           json::member("first_name", &P::first_name), json::member("last_name", &P::last_name),
                           json::member("preferred_first_name", &P::preferred_first_name),
                           json::member("email", &P::email), json::member("mutuelle_sessions", &P::mutuelle_sessions),
                           json::member("invoiced_this_year", &P::invoiced_this_year),
                           json::member("remaining_sessions", &P::remaining_sessions));
  }
  json::Json to_json() const { return json::encode_described(*this); }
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
[[nodiscard]] CommandResult<std::vector<PatientListItem>> query_patient_list(db::Connection& conn);

// The default and the bounds of get_recent_patients' limit: absent -> 5,
// then clamped to 1..10.
[[nodiscard]] std::int64_t bound_recent_limit(std::optional<std::uint32_t> limit);

// Live patients by their latest session date (any status, future ones
// included), newest first, those without sessions last; ties by last name.
// At most `limit` records.
[[nodiscard]] CommandResult<std::vector<RecentPatient>> query_recent_patients(db::Connection& conn, std::int64_t limit);

// Live patients with an allowance above 0 that this year's sessions have not
// used up, by last name then first name. The year is the clock's current
// UTC year.
[[nodiscard]] CommandResult<std::vector<PatientWithRemainingMutuelle>> query_patients_with_remaining_mutuelle(
    db::Connection& conn);

// A list answered as its JSON text, written row by row as the rows come:
// the text json::write_text gives for the records the matching query_*
// function returns (the same records, the same errors), without building
// them. `count` is the number of records.
template <class R>
struct WrittenList {
  json::WrittenAhead<std::vector<R>> answer;
  std::int64_t count = 0;
};

// The answer of get_all_patients: query_patient_list written.
[[nodiscard]] CommandResult<WrittenList<PatientListItem>> write_patient_list(db::Connection& conn);

// The answer of get_patients_with_remaining_mutuelle:
// query_patients_with_remaining_mutuelle written.
[[nodiscard]] CommandResult<WrittenList<PatientWithRemainingMutuelle>> write_patients_with_remaining_mutuelle(
    db::Connection& conn);

// Whether a kept patient has a space on the patient portal (a portal
// identifier); an unknown or deleted patient has none.
[[nodiscard]] CommandResult<bool> patient_has_portal_space(db::Connection& conn, std::int64_t patient_id);

}  // namespace tolvarin::patients
