#pragma once
// Indexes the practice's queries need beyond those the schema versions
// create. They hold no data of their own (the file's schema version does not
// change), so every opening creates the ones a file lacks, whichever build
// made the file, and drops the ones they replace.
//
// The queries that rely on one of them by name (INDEXED BY, or a partial
// index's condition repeated word for word) take the names and texts from
// here.
#include <string>
#include <string_view>

namespace tolvarin::db {

// Sessions by start, with every column the session list filters on, so a
// list read in start order (either direction) or counted over a date range
// never visits the table for rows it skips.
inline constexpr std::string_view kSessionListDateIndex = "idx_session_list_date";

// Sessions by patient and start, with the same filter columns: counts and
// per-patient figures (number of sessions, latest start, this year's billed
// ones) are read from it alone; a patient's latest start is one seek.
inline constexpr std::string_view kSessionListPatientIndex = "idx_session_list_patient";

// Sessions by patient, start and billing status only: the same order as the
// patient index above in a third of its size. The counts and per-patient
// figures that read no other column (every session of some patients; a
// patient's number of sessions, latest start, this year's billed ones) read
// fewer pages here, which matters most when another connection's write has
// just emptied this one's page cache.
inline constexpr std::string_view kSessionPatientDateIndex = "idx_session_patient_date";

// Patients by lower-cased last then first name: the session list's patient
// order.
inline constexpr std::string_view kPatientNameIndex = "idx_patient_name_lower";

// The overlap test reads a bounded range of stored starts: a start stored as
// "%Y-%m-%dT%Hh%M" sorts as time does, so a session that can meet a new one
// starts at most kRegularSessionMaxMinutes before it. Sessions outside that
// reasoning (a start the database reads as another time than its text says,
// or a longer duration) are few and sit in their own partial index; its
// condition, kIrregularSessionSpan, is repeated exactly by the query that
// reads it.
inline constexpr int kRegularSessionMaxMinutes = 300;
inline constexpr std::string_view kIrregularSessionIndex = "idx_session_irregular_span";
inline constexpr std::string_view kIrregularSessionSpan =
    "(strftime('%Y-%m-%dT%Hh%M', replace(replace(date_start, 'T', ' '), 'h', ':')) IS NOT date_start "
    "OR duration_min > 300)";

// Sessions by the day of their start (kSessionStartDaySql), with their
// patient and status: the statistics that count patients over a period read
// the period's sessions from it alone.
inline constexpr std::string_view kSessionStatsDayIndex = "idx_session_stats_day_patient";

// The calendar day of a session's stored start as the statistics read it
// (the stored text with its "h" read as ":" and its "T" as a space, cut to the
// minute, then the date function's day; NULL when it cannot be read). The
// statistics index keeps it computed, so a period's sessions are a range of
// that index and nothing parses a start per row. The statistics queries write
// the same expression on their session alias: SQLite matches an indexed
// expression by its form, so the two must stay the same expression.
inline constexpr std::string_view kSessionStartDaySql =
    "date(CASE WHEN instr(date_start, 'h') > 0 THEN replace(replace(substr(date_start, 1, 16), 'T', ' '), 'h', ':') "
    "ELSE replace(substr(date_start, 1, 16), 'T', ' ') END)";

// A session's stored start as the date-time the statistics read (the same
// reading as kSessionStartDaySql, kept to the minute). The patients' index
// keeps it computed, so a patient's first and last completed sessions are
// read without parsing a start per session. Queries write the same
// expression on their session alias, as for the day above.
inline constexpr std::string_view kSessionStartTimeSql =
    "datetime(CASE WHEN instr(date_start, 'h') > 0 THEN replace(replace(substr(date_start, 1, 16), 'T', ' '), 'h', "
    "':') ELSE replace(substr(date_start, 1, 16), 'T', ' ') END)";

// `expression` (one of the above, written on the bare column date_start)
// written on the row alias `alias` ("s", "NEW"): SQLite matches an indexed
// expression by its form, whatever the alias.
inline std::string on_alias(std::string_view expression, std::string_view alias) {
  std::string out(expression);
  const std::string qualified = std::string(alias) + ".date_start";
  for (auto at = out.find("date_start"); at != std::string::npos; at = out.find("date_start", at + qualified.size())) {
    out.replace(at, 10, qualified);
  }
  return out;
}

}  // namespace tolvarin::db
