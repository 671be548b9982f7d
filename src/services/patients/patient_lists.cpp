#include "services/patients/patient_lists.h"

#include <algorithm>

#include "database/command_errors.h"
#include "database/record_row.h"
#include "database/row_reader.h"
#include "database/row_text.h"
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

// The sessions of patient `p` that used its allowance in a year (`year`: an
// SQL expression giving the year as four-character text): the kept count of
// its billed sessions whose stored start begins with that year, one row read
// per patient where counting read the patient's entries of the session
// index (after an unlock or a save made elsewhere, nearly the whole index,
// read and decrypted afresh). The year is compared with the kept key as the
// lists' test compares it with the start's first four characters: exactly,
// with no conversion.
std::string allowance_used_join(std::string_view year) {
  return " LEFT JOIN " + std::string(db::kStatsPatientYearTable) +
         " y ON y.patient_id = p.id AND y.year = " + std::string(year);
}

// Live patients with an allowance, and its use this year ("?1": the year).
// The sessions left are computed here too, for the answer written straight
// from the rows; the record's reading computes them from the other two.
const std::string& remaining_mutuelle_sql() {
  static const std::string sql =
      "SELECT p.id, p.first_name, p.last_name, p.preferred_first_name, p.email, p.mutuelle_sessions, "
      "COALESCE(y.billed, 0) AS invoiced_this_year, "
      "MAX(0, p.mutuelle_sessions - COALESCE(y.billed, 0)) AS remaining_sessions FROM patient p" +
      allowance_used_join("?1") +
      " WHERE p.deleted_at IS NULL AND p.mutuelle_sessions > 0 AND COALESCE(y.billed, 0) < p.mutuelle_sessions "
      "ORDER BY p.last_name ASC, p.first_name ASC";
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

// ---------------------------------------------------------------- answers written from the rows
// A long list is written straight from its rows to its answer's text
// (database/row_text.h).

using db::WrittenColumns;
using Form = db::CellForm;

template <class R, class Read>
CommandResult<WrittenList<R>> write_list(db::Connection& conn, std::string_view sql, db::Params params,
                                         const WrittenColumns<R>& columns, Read read) {
  // Prepared afresh, as run_list does.
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db::command_error(st.error()));
  if (auto b = st->bind(params); !b) return std::unexpected(db::command_error(b.error()));
  WrittenList<R> written;
  std::string text = "[";
  db::RowText<R> rows(columns, text);
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(db::command_error(has.error()));
    if (!*has) break;
    if (auto w = rows.write(st->row(), read); !w) {
      (void)st->reset();
      return std::unexpected(db::command_error(w.error()));
    }
  }
  (void)st->reset();
  text += ']';
  written.count = rows.count();
  written.answer.pieces.push_back(std::move(text));
  return written;
}

const WrittenColumns<PatientListItem>& patient_list_columns() {
  static const WrittenColumns<PatientListItem> columns = {{{"id", Form::Integer},
                                                           {"first_name", Form::Text},
                                                           {"last_name", Form::Text},
                                                           {"preferred_first_name", Form::OptionalText},
                                                           {"default_tariff_id", Form::OptionalInteger},
                                                           {"email", Form::OptionalText},
                                                           {"phone", Form::OptionalText},
                                                           {"created_at", Form::Text},
                                                           {"session_count", Form::Floored},
                                                           {"last_session_date", Form::OptionalText},
                                                           {"remaining_mutuelle_raw", Form::Floored},
                                                           {"has_portal_space", Form::Flag}}};
  return columns;
}

const WrittenColumns<PatientWithRemainingMutuelle>& remaining_columns() {
  static const WrittenColumns<PatientWithRemainingMutuelle> columns = {{{"id", Form::Integer},
                                                                        {"first_name", Form::Text},
                                                                        {"last_name", Form::Text},
                                                                        {"preferred_first_name", Form::OptionalText},
                                                                        {"email", Form::OptionalText},
                                                                        {"mutuelle_sessions", Form::Integer},
                                                                        {"invoiced_this_year", Form::Integer},
                                                                        {"remaining_sessions", Form::Integer}}};
  return columns;
}

}  // namespace

std::string patient_list_sql(std::string_view extra_condition) {
  // Each listed patient's figures come from the kept per-patient totals (the
  // number of sessions and the latest start: one row; this year's sessions
  // that used the allowance: one row), so the list reads no session at all.
  // The year is the database's own current UTC year.
  std::string sql =
      "SELECT p.id, p.first_name, p.last_name, p.preferred_first_name, p.default_tariff_id, p.email, p.phone, "
      "p.created_at, (p.portal_patient_id IS NOT NULL) AS has_portal_space, "
      "COALESCE(x.sessions, 0) AS session_count, x.last_start AS last_session_date, "
      "COALESCE(p.mutuelle_sessions, 0) - COALESCE(y.billed, 0) AS remaining_mutuelle_raw "
      "FROM patient p LEFT JOIN " +
      std::string(db::kStatsPatientTable) + " x ON x.patient_id = p.id" + allowance_used_join("strftime('%Y', 'now')") +
      " WHERE p.deleted_at IS NULL";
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

CommandResult<WrittenList<PatientListItem>> write_patient_list(db::Connection& conn) {
  return write_list<PatientListItem>(conn, patient_list_sql(), {}, patient_list_columns(), read_patient_list_item);
}

CommandResult<WrittenList<PatientWithRemainingMutuelle>> write_patients_with_remaining_mutuelle(db::Connection& conn) {
  const std::string year = current_utc_year();
  return write_list<PatientWithRemainingMutuelle>(conn, remaining_mutuelle_sql(), {year}, remaining_columns(),
                                                  read_remaining);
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
