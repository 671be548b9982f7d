#pragma once
// Kept totals of the sessions for the activity statistics, so that a figure
// over a period reads a few rows per day instead of every session.
//
// Four tables, derived from `session` (and `patient`, `tariff` at reading):
//   - kStatsDayTable: per patient state (`kept`: the session's patient exists
//     and is not soft-deleted), calendar day and currency, the counts and the
//     minor-unit sums the figures add up.
//   - kStatsTariffTable: per state, day, currency and tariff reference, the
//     paid sessions with their own amounts, and the sessions that store no
//     amount of their own: those are priced when read, at the tariff's
//     current amount (or the default tariff's), which can change at any time.
//   - kStatsPatientTable: per patient, the counts (every session, those not
//     cancelled, the completed ones), the first and last completed starts,
//     and the greatest stored start of any session (the patient list's
//     latest session date).
//   - kStatsPatientYearTable: per patient and the first four characters of
//     the stored start, the sessions billed ("invoiced" or "paid"): the use
//     of the yearly mutuelle allowance, one row read per patient.
//
// Triggers on `session` and `patient` keep them in step inside the writing
// transaction, whichever code writes (commands, imports, bulk changes, a
// build that knows nothing of them). The tables and triggers are made at
// opening, outside the numbered schema (they hold nothing that is not in the
// practice's own rows), and made again, filled from the sessions, when they
// are missing or were made to another definition.
//
// Writers must not use INSERT OR REPLACE on `session` or `patient`: the rows
// that REPLACE removes fire no delete trigger.
#include <string>
#include <string_view>

#include "database/db_error.h"
#include "database/sqlite.h"

namespace tolvarin::db {

inline constexpr std::string_view kStatsDayTable = "stats_day_totals";
inline constexpr std::string_view kStatsTariffTable = "stats_tariff_totals";
inline constexpr std::string_view kStatsPatientTable = "stats_patient_totals";
inline constexpr std::string_view kStatsPatientYearTable = "stats_patient_year_totals";
// Names the definition the tables and triggers were made to.
inline constexpr std::string_view kStatsMetaTable = "stats_totals_meta";

// The day of a session whose start cannot be read, in the day column (so
// that it sorts before every real day and no date range holds it).
inline constexpr std::string_view kUnreadableDay = "";

// The amount of a tariff reference `tariff_sql` in minor units as the
// figures price it (its minor column, else its major column times its
// currency's factor); NULL when no such tariff or no amount.
[[nodiscard]] std::string tariff_price_sql(std::string_view tariff_sql);

// Makes the totals when they are missing or made to another definition
// (dropping whatever was there, filling them from the sessions, in one
// transaction that holds the write lock); an up-to-date file is only looked
// at.
[[nodiscard]] DbResult<void> ensure_statistics_totals(Connection& conn);

// Removes the tables and their triggers (before a schema migration, whose
// table rebuilds the triggers must not stand in the way of).
[[nodiscard]] SqlResult<void> drop_statistics_totals(Connection& conn);

}  // namespace tolvarin::db
