#include "services/patients/patient_lists.h"

#include <algorithm>

#include "database/command_errors.h"
#include "database/query_indexes.h"
#include "database/record_row.h"
#include "database/row_reader.h"
#include "database/stats_totals.h"
#include "util/clock.h"
#include "util/time_format.h"

namespace tolvarin::patients {
namespace {

// The current calendar year in UTC, four digits, from the application clock.
std::string current_utc_year() { return util::format_utc_date(util::now()).substr(0, 4); }

// A patient's latest start is one seek in the patient index (patient, then
// start), where grouping the sessions would read all of them.
constexpr std::string_view kRecentSql =
    "SELECT p.id, p.first_name, p.last_name, "
    "(SELECT MAX(s.date_start) FROM session s WHERE s.patient_id = p.id) AS last_session_date "
    "FROM patient p "
    "WHERE p.deleted_at IS NULL "
    "ORDER BY last_session_date DESC NULLS LAST, p.last_name ASC "
    "LIMIT ?1";

// The number of sessions of patient `p` that used its allowance in a year
// (`year`: an SQL expression giving the year as four digits): billed
// ("invoiced" or "paid") and whose start begins with that year. A stored
// start begins with its year, so only that year is read in the patient
// index (patient, then start): the texts after the year before ("2025~")
// and before the year after ("2027-"), plus, in their own range, the
// numbers from the year on (the column keeps a number as a number, and
// numbers sort before texts; a number whose text begins with the year is at
// least the year). The test on the first four characters decides as before.
// Exact for years 1001 to 9998. Starts stored as numbers are rare (none
// that a build of ours wrote): whether the whole practice holds one in
// that range is looked up once per statement, in the start index, and only
// then is each patient's range of numbers counted, which spares each
// patient a seek (and, on a fresh connection, the page it reads).
std::string allowance_used_sql(std::string_view year) {
  std::string y = "(";
  y += year;
  y += ')';
  std::string used = " AND sm.billing_status IN ('invoiced', 'paid') AND substr(sm.date_start, 1, 4) = ";
  used += y;
  const std::string numbers = " >= CAST(" + y + " AS INTEGER) AND ";
  std::string sql = "((SELECT COUNT(*) FROM session sm WHERE sm.patient_id = p.id AND sm.date_start >= (";
  sql += y + " - 1) || '~' AND sm.date_start < (" + y + " + 1) || '-'" + used;
  sql += ") + CASE WHEN EXISTS (SELECT 1 FROM session sn INDEXED BY " + std::string(db::kSessionListDateIndex) +
         " WHERE sn.date_start" + numbers + "sn.date_start < '') THEN ";
  sql += "(SELECT COUNT(*) FROM session sm WHERE sm.patient_id = p.id AND sm.date_start" + numbers +
         "sm.date_start < ''" + used + ") ELSE 0 END)";
  return sql;
}

// One row per live patient with an allowance, its use counted once
// (materialized, so that the filter does not count it again).
const std::string& remaining_mutuelle_sql() {
  static const std::string sql =
      "WITH counted AS MATERIALIZED (SELECT p.id, p.first_name, p.last_name, p.preferred_first_name, p.email, "
      "p.mutuelle_sessions, " +
      allowance_used_sql("?1") +
      " AS invoiced_this_year FROM patient p WHERE p.deleted_at IS NULL AND p.mutuelle_sessions > 0) "
      "SELECT * FROM counted WHERE invoiced_this_year < mutuelle_sessions ORDER BY last_name ASC, first_name ASC";
  return sql;
}

db::SqlResult<PatientWithRemainingMutuelle> read_remaining(const db::Row& row) {
  PatientWithRemainingMutuelle r;
  TOLVARIN_READ(r.id, row.int64("id"));
  TOLVARIN_READ(r.first_name, row.text("first_name"));
  TOLVARIN_READ(r.last_name, row.text("last_name"));
  TOLVARIN_READ(r.preferred_first_name, row.opt_text("preferred_first_name"));
  TOLVARIN_READ(r.email, row.opt_text("email"));
  TOLVARIN_READ(r.mutuelle_sessions, row.int64("mutuelle_sessions"));
  TOLVARIN_READ(r.invoiced_this_year, row.int64("invoiced_this_year"));
  r.remaining_sessions = std::max<std::int64_t>(0, r.mutuelle_sessions - r.invoiced_this_year);
  return r;
}

template <class T, class F>
CommandResult<std::vector<T>> run_list(db::Connection& conn, std::string_view sql, db::Params params, F&& map) {
  // Prepared afresh: these run once per screen, and the cache holds the
  // session commands' statements better.
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db::command_error(st.error()));
  auto rows = st->query_all(params, std::forward<F>(map));
  if (!rows) return std::unexpected(db::command_error(rows.error()));
  return std::move(*rows);
}

}  // namespace

std::string patient_list_sql(std::string_view extra_condition) {
  // Each listed patient's figures: the number of sessions from the kept
  // per-patient totals (one seek, where counting read every session of the
  // practice), the latest start and this year's sessions that used the
  // allowance from the patient's own entries of the patient index (patient,
  // then start).
  std::string sql =
      "SELECT p.id, p.first_name, p.last_name, p.preferred_first_name, p.default_tariff_id, p.email, p.phone, "
      "p.created_at, (p.portal_patient_id IS NOT NULL) AS has_portal_space, "
      "COALESCE((SELECT x.sessions FROM " +
      std::string(db::kStatsPatientTable) +
      " x WHERE x.patient_id = p.id), 0) AS session_count, "
      "(SELECT MAX(s.date_start) FROM session s WHERE s.patient_id = p.id) AS last_session_date, "
      "COALESCE(p.mutuelle_sessions, 0) - " +
      allowance_used_sql("strftime('%Y', 'now')") +
      " AS remaining_mutuelle_raw "
      "FROM patient p "
      "WHERE p.deleted_at IS NULL";
  if (!extra_condition.empty()) {
    sql += " AND (";
    sql += extra_condition;
    sql += ')';
  }
  sql += " ORDER BY p.last_name ASC, p.first_name ASC";
  return sql;
}

db::SqlResult<PatientListItem> read_patient_list_item(const db::Row& row) {
  PatientListItem item;
  std::int64_t portal = 0;
  std::int64_t sessions = 0;
  std::int64_t remaining = 0;
  TOLVARIN_READ(item.id, row.int64("id"));
  TOLVARIN_READ(item.first_name, row.text("first_name"));
  TOLVARIN_READ(item.last_name, row.text("last_name"));
  TOLVARIN_READ(item.preferred_first_name, row.opt_text("preferred_first_name"));
  TOLVARIN_READ(item.default_tariff_id, row.opt_int64("default_tariff_id"));
  TOLVARIN_READ(item.email, row.opt_text("email"));
  TOLVARIN_READ(item.phone, row.opt_text("phone"));
  TOLVARIN_READ(item.created_at, row.text("created_at"));
  TOLVARIN_READ(portal, row.int64("has_portal_space"));
  TOLVARIN_READ(sessions, row.int64("session_count"));
  TOLVARIN_READ(item.last_session_date, row.opt_text("last_session_date"));
  TOLVARIN_READ(remaining, row.int64("remaining_mutuelle_raw"));
  item.has_portal_space = portal != 0;
  item.session_count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, sessions));
  item.remaining_mutuelle = std::max<std::int64_t>(0, remaining);
  return item;
}

CommandResult<std::vector<PatientListItem>> query_patient_list(db::Connection& conn) {
  return run_list<PatientListItem>(conn, patient_list_sql(), {}, read_patient_list_item);
}

std::int64_t bound_recent_limit(std::optional<std::uint32_t> limit) {
  return std::clamp<std::int64_t>(limit.value_or(5), 1, 10);
}

CommandResult<std::vector<RecentPatient>> query_recent_patients(db::Connection& conn, std::int64_t limit) {
  return run_list<RecentPatient>(conn, kRecentSql, {limit}, db::read_record<RecentPatient>);
}

CommandResult<std::vector<PatientWithRemainingMutuelle>> query_patients_with_remaining_mutuelle(db::Connection& conn) {
  const std::string year = current_utc_year();
  return run_list<PatientWithRemainingMutuelle>(conn, remaining_mutuelle_sql(), {year}, read_remaining);
}

CommandResult<bool> patient_has_portal_space(db::Connection& conn, std::int64_t patient_id) {
  auto found = conn.query_optional(
      "SELECT portal_patient_id IS NOT NULL AS has_space FROM patient WHERE id = ?1 AND "
      "deleted_at IS NULL",
      {patient_id}, [](const db::Row& r) { return r.int64("has_space"); });
  if (!found) return std::unexpected(db::command_error(found.error()));
  return found->value_or(0) != 0;
}

}  // namespace tolvarin::patients
