#include "support/statistics_reference.h"

#include <date/date.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "database/command_errors.h"
#include "database/query_indexes.h"
#include "database/record_row.h"
#include "database/row_reader.h"

namespace tolvarin::test::stats_reference {

using namespace tolvarin::stats;

namespace {

using std::string;

// The SQL date-time of a session's stored start: the first 16 characters
// with 'T' read as a blank and 'h' as ':'; NULL when unreadable. Written as
// the patients' index keeps it (db::kSessionStartTimeSql).
const string kDateTime = db::on_alias(db::kSessionStartTimeSql, "s");
// The start text the date functions read (kDateTime without its outer
// datetime()): date() and strftime() read it directly and give what they
// give on the date-time, with one parse per row instead of two.
const string kStartText = kDateTime.substr(9, kDateTime.size() - 10);
// The start's calendar day, written as the statistics index computes it
// (db::kSessionStartDaySql), so that a range or a grouping on it reads the
// index's stored value; it gives what date(kStartText) gives.
const string kDay = db::on_alias(db::kSessionStartDaySql, "s");

// Figures summed over a whole period are taken as the sum over every
// session that has a patient, less the sum over the sessions of deleted
// patients: the first reads the statistics index alone with no lookup per
// session (finding each session's patient costs as much as the rest of the
// figure), the second reads the few sessions of the few deleted patients.
// A session's patient always exists (the foreign key holds), so the two
// give what the kept sessions give.
constexpr std::string_view kSessionsWithPatient = " FROM session s WHERE s.patient_id IS NOT NULL";
constexpr std::string_view kSessionsOfDeletedPatients =
    " FROM patient p CROSS JOIN session s ON s.patient_id = p.id WHERE p.deleted_at IS NOT NULL";

// The days ?1 to ?2, both inclusive, compared by the calendar day of the
// stored wall-clock time: one range of the statistics index.
const string kRange = " AND " + kDay + " BETWEEN date(?1) AND date(?2)";

constexpr std::string_view kPaid = "(s.status IN ('completed', 'no_show') AND s.payment_status = 'paid')";
constexpr std::string_view kUnpaid =
    "(s.status IN ('completed', 'no_show') AND COALESCE(s.payment_status, 'unpaid') != 'paid')";

// A session's amount in minor units, or NULL when nothing is stored: the
// billed amount, the tariff amount copied onto the session, the tariff's
// current amount; a missing minor column is read from its major column. The
// tariff is looked up only for a session that stores no amount of its own.
constexpr std::string_view kAmountMinor =
    "COALESCE(s.billed_amount_minor,"
    " CAST(ROUND(s.billed_amount * (CASE s.currency WHEN 'MGA' THEN 1 ELSE 100 END)) AS INTEGER),"
    " s.tariff_amount_minor,"
    " CAST(ROUND(s.tariff_amount * (CASE s.currency WHEN 'MGA' THEN 1 ELSE 100 END)) AS INTEGER),"
    " (SELECT COALESCE(t.amount_minor,"
    " CAST(ROUND(t.amount * (CASE t.currency WHEN 'MGA' THEN 1 ELSE 100 END)) AS INTEGER))"
    " FROM tariff t WHERE t.id = s.tariff_id))";

// The default consultation tariff (never the cancellation default, which
// shares the flag), lowest id first.
constexpr std::string_view kDefaultTariffCte =
    "WITH default_tariff AS (SELECT currency, amount, COALESCE(amount_minor,"
    " CAST(ROUND(amount * (CASE currency WHEN 'MGA' THEN 1 ELSE 100 END)) AS INTEGER)) AS amount_minor"
    " FROM tariff WHERE is_default = 1 AND COALESCE(is_cancellation, 0) = 0 ORDER BY id LIMIT 1) ";

string paid_revenue() {
  return "COALESCE(SUM(CASE WHEN " + string(kPaid) + " THEN COALESCE(" + string(kAmountMinor) + ", 0) ELSE 0 END), 0)";
}
string paid_count() { return "COALESCE(SUM(CASE WHEN " + string(kPaid) + " THEN 1 ELSE 0 END), 0)"; }
string unpaid_count() { return "COALESCE(SUM(CASE WHEN " + string(kUnpaid) + " THEN 1 ELSE 0 END), 0)"; }
// The value of a session lost to `condition`, with the default tariff of the
// session's currency as the last resort.
string lost_revenue(std::string_view condition) {
  return "COALESCE(SUM(CASE WHEN " + string(condition) + " THEN COALESCE(" + string(kAmountMinor) +
         ", (SELECT amount_minor FROM default_tariff WHERE currency = s.currency), 0) ELSE 0 END), 0)";
}

// A figure summed per group of sessions: `expression` (an aggregate) AS `name`.
struct Summed {
  string expression;
  string name;
};

// The kept sessions' figures per group, as the sum over the sessions with a
// patient less the sum over the deleted patients' sessions (see
// kSessionsWithPatient): `plain` columns (the group's own values) and the
// `sums`, for the sessions `filter` keeps, grouped by `grouping`. A group
// only deleted patients' sessions formed is left out through `kept_rows`.
string kept_groups(const string& plain, const std::vector<Summed>& sums, const string& filter, const string& grouping) {
  auto select = [&](bool subtract) {
    string out = "SELECT " + plain;
    for (const auto& sum : sums) out += ", " + string(subtract ? "-" : "") + sum.expression + " AS " + sum.name;
    out += string(subtract ? ", -COUNT(*)" : ", COUNT(*)") + " AS kept_rows";
    return out + string(subtract ? kSessionsOfDeletedPatients : kSessionsWithPatient) + filter + " GROUP BY " +
           grouping;
  };
  return select(false) + " UNION ALL " + select(true);
}

// A grouped figure in two steps: the `sums` per day and currency over the
// sessions `filter` keeps, in the statistics index's own order (so without
// sorting every session), then `outer` over those few rows.
string per_day(const string& outer, const string& plain, const std::vector<Summed>& sums, const string& filter,
               const string& grouping) {
  return "SELECT " + outer + " FROM (" + kept_groups(plain, sums, filter, kDay + ", s.currency") + ") GROUP BY " +
         grouping + " HAVING SUM(kept_rows) > 0 ORDER BY " + grouping;
}

std::uint64_t count_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
double percentage(double part, double whole) { return whole > 0 ? part / whole * 100.0 : 0.0; }

// Every row of `sql`, with ?1/?2 bound to the period when it is given.
template <class F>
CommandResult<std::vector<db::detail::MappedType<F>>> rows(db::Connection& conn, const string& sql,
                                                           const Period& period, F&& map) {
  auto r = period.given() ? conn.query_all(sql, {*period.from, *period.to}, std::forward<F>(map))
                          : conn.query_all(sql, {}, std::forward<F>(map));
  if (!r) return std::unexpected(db::command_error(r.error()));
  return std::move(*r);
}

CommandResult<std::int64_t> count(db::Connection& conn, const string& sql, db::Params params = {}) {
  auto r = conn.query_value<std::int64_t>(sql, params);
  if (!r) return std::unexpected(db::command_error(r.error()));
  return *r;
}

CommandResult<double> factor_of(std::string_view currency) {
  auto e = currency_minor_exponent(currency);
  if (!e) return std::unexpected(std::move(e.error()));
  return std::pow(10.0, *e);
}

}  // namespace

// ---------------------------------------------------------------- dashboard

CommandResult<DashboardStats> dashboard_stats(db::Connection& conn, const WeekBounds& week, const string& today,
                                              bool indexing_ready, bool embeddings_ready) {
  DashboardStats out;
  out.indexing_ready = indexing_ready;
  out.embeddings_ready = embeddings_ready;
  auto patients = count(conn, "SELECT COUNT(*) FROM patient WHERE deleted_at IS NULL");
  if (!patients) return std::unexpected(std::move(patients.error()));
  out.total_patients = count_of(*patients);
  // Every session of the week, whatever its status or its patient.
  auto week_sessions = count(conn, "SELECT COUNT(*) FROM session s WHERE 1" + kRange, {week.first, week.last});
  if (!week_sessions) return std::unexpected(std::move(week_sessions.error()));
  out.sessions_this_week = count_of(*week_sessions);
  // "Today" is the injectable clock's local day, bound like any other day.
  auto unpaid = count(conn,
                      "SELECT COUNT(*) FROM session s CROSS JOIN patient p ON p.id = s.patient_id"
                      " WHERE p.deleted_at IS NULL AND (s.payment_status = 'unpaid' OR s.payment_status IS NULL)"
                      " AND s.status != 'cancelled' AND " +
                          kDay + " <= date(?1)",
                      {today});
  if (!unpaid) return std::unexpected(std::move(unpaid.error()));
  out.unpaid_sessions = count_of(*unpaid);
  return out;
}

CommandResult<std::optional<string>> latest_activity_date(db::Connection& conn) {
  // Each kept patient's latest completed start, read from the patients'
  // index where every start is held already read as a date-time.
  auto r = conn.query_value<std::optional<string>>(
      "SELECT MAX((SELECT MAX(" + kDateTime +
      ") FROM session s WHERE s.patient_id = p.id AND s.status = 'completed')) FROM patient p"
      " WHERE p.deleted_at IS NULL");
  if (!r) return std::unexpected(db::command_error(r.error()));
  return std::move(*r);
}

// ---------------------------------------------------------------- financial summary

CommandResult<std::vector<FinancialSummary>> financial_summary(db::Connection& conn, const Period& period,
                                                               const Period& comparison) {
  struct Main {
    string currency;
    std::int64_t revenue = 0, paid = 0, unpaid = 0, cancelled = 0, no_show = 0;
  };
  const string main_sql =
      string(kDefaultTariffCte) +
      per_day(
          "currency, SUM(revenue) AS total_revenue_minor, SUM(paid) AS session_count, SUM(unpaid) AS unpaid_count,"
          " SUM(cancelled) AS lost_revenue_cancelled_minor, SUM(no_show) AS lost_revenue_no_show_unpaid_minor",
          "s.currency AS currency",
          {{paid_revenue(), "revenue"},
           {paid_count(), "paid"},
           {unpaid_count(), "unpaid"},
           {lost_revenue("s.status = 'cancelled'"), "cancelled"},
           {lost_revenue("(s.status = 'no_show' AND COALESCE(s.payment_status, 'unpaid') != 'paid')"), "no_show"}},
          period.given() ? kRange : string(), "currency");
  auto main = rows(conn, main_sql, period, [](const db::Row& r) -> db::SqlResult<Main> {
    Main m;
    TOLVARIN_READ(m.currency, r.text("currency"));
    TOLVARIN_READ(m.revenue, r.int64("total_revenue_minor"));
    TOLVARIN_READ(m.paid, r.int64("session_count"));
    TOLVARIN_READ(m.unpaid, r.int64("unpaid_count"));
    TOLVARIN_READ(m.cancelled, r.int64("lost_revenue_cancelled_minor"));
    TOLVARIN_READ(m.no_show, r.int64("lost_revenue_no_show_unpaid_minor"));
    return m;
  });
  if (!main) return std::unexpected(std::move(main.error()));

  std::map<string, std::pair<std::int64_t, std::int64_t>> compared;
  if (comparison.given()) {
    const string sql =
        per_day("currency, SUM(revenue) AS total_revenue_minor, SUM(paid) AS session_count", "s.currency AS currency",
                {{paid_revenue(), "revenue"}, {paid_count(), "paid"}}, kRange, "currency");
    auto found = rows(conn, sql, comparison,
                      [](const db::Row& r) -> db::SqlResult<std::pair<string, std::pair<std::int64_t, std::int64_t>>> {
                        std::pair<string, std::pair<std::int64_t, std::int64_t>> e;
                        TOLVARIN_READ(e.first, r.text("currency"));
                        TOLVARIN_READ(e.second.first, r.int64("total_revenue_minor"));
                        TOLVARIN_READ(e.second.second, r.int64("session_count"));
                        return e;
                      });
    if (!found) return std::unexpected(std::move(found.error()));
    for (auto& [currency, figures] : *found) compared.emplace(std::move(currency), figures);
  }

  std::vector<FinancialSummary> out;
  for (const auto& m : *main) {
    auto f = factor_of(m.currency);
    if (!f) return std::unexpected(std::move(f.error()));
    FinancialSummary s;
    s.currency = m.currency;
    s.total_revenue = static_cast<double>(m.revenue) / *f;
    s.session_count = count_of(m.paid);
    s.average_revenue_per_session = s.session_count ? s.total_revenue / static_cast<double>(s.session_count) : 0.0;
    s.unpaid_session_count = count_of(m.unpaid);
    s.lost_revenue_cancelled = static_cast<double>(m.cancelled) / *f;
    s.lost_revenue_no_show_unpaid = static_cast<double>(m.no_show) / *f;
    if (auto it = compared.find(m.currency); it != compared.end()) {
      const double revenue = static_cast<double>(it->second.first) / *f;
      const std::uint64_t n = count_of(it->second.second);
      s.comparison_total_revenue = revenue;
      s.comparison_session_count = n;
      s.comparison_average_revenue = n ? revenue / static_cast<double>(n) : 0.0;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ---------------------------------------------------------------- revenue buckets

namespace {

// A session's bucket, read from its day as the index holds it. A day written
// with a negative year ("-001-…", below "0") does not read back as a date:
// its bucket is taken from the start itself, as is an unreadable start's
// (NULL either way).
string bucket_expression(std::string_view granularity) {
  string from_day, from_start;
  if (granularity == "week") {
    from_day = "strftime('%w', " + kDay + ")";
    from_start = "strftime('%w', " + kStartText + ")";
  } else if (granularity == "month") {
    from_day = "(CAST(substr(" + kDay + ", 9, 2) AS INTEGER) - 1) / 7 + 1";
    from_start = "((CAST(strftime('%d', " + kStartText + ") AS INTEGER) - 1) / 7) + 1";
  } else {
    from_day = "substr(" + kDay + ", 6, 2)";
    from_start = "strftime('%m', " + kStartText + ")";
  }
  return "CASE WHEN " + kDay + " >= '0' THEN " + from_day + " ELSE " + from_start + " END";
}

}  // namespace

CommandResult<std::vector<RevenueBucket>> revenue_buckets(db::Connection& conn, const Period& period,
                                                          std::string_view granularity, const Period& comparison) {
  const string bucket = bucket_expression(granularity);
  struct Row {
    std::optional<string> bucket;
    string currency;
    std::int64_t revenue = 0, paid = 0, unpaid = 0;
  };
  // Every session of a day and currency shares its bucket.
  const string main_sql = per_day(
      "CAST(day_bucket AS TEXT) AS bucket, currency, SUM(revenue) AS revenue_minor, SUM(paid) AS session_count,"
      " SUM(unpaid) AS unpaid_count",
      bucket + " AS day_bucket, s.currency AS currency",
      {{paid_revenue(), "revenue"}, {paid_count(), "paid"}, {unpaid_count(), "unpaid"}},
      period.given() ? kRange : string(), "day_bucket, currency");
  auto main = rows(conn, main_sql, period, [](const db::Row& r) -> db::SqlResult<Row> {
    Row row;
    TOLVARIN_READ(row.bucket, r.opt_text("bucket"));
    TOLVARIN_READ(row.currency, r.text("currency"));
    TOLVARIN_READ(row.revenue, r.int64("revenue_minor"));
    TOLVARIN_READ(row.paid, r.int64("session_count"));
    TOLVARIN_READ(row.unpaid, r.int64("unpaid_count"));
    return row;
  });
  if (!main) return std::unexpected(std::move(main.error()));

  std::map<std::pair<string, string>, std::int64_t> compared;
  if (comparison.given()) {
    const string sql = per_day("CAST(day_bucket AS TEXT) AS bucket, currency, SUM(revenue) AS revenue_minor",
                               bucket + " AS day_bucket, s.currency AS currency", {{paid_revenue(), "revenue"}}, kRange,
                               "day_bucket, currency");
    auto found = rows(conn, sql, comparison, [](const db::Row& r) -> db::SqlResult<Row> {
      Row row;
      TOLVARIN_READ(row.bucket, r.opt_text("bucket"));
      TOLVARIN_READ(row.currency, r.text("currency"));
      TOLVARIN_READ(row.revenue, r.int64("revenue_minor"));
      return row;
    });
    if (!found) return std::unexpected(std::move(found.error()));
    for (const auto& row : *found) {
      if (row.bucket) compared[{*row.bucket, row.currency}] = row.revenue;
    }
  }

  std::vector<RevenueBucket> out;
  for (const auto& row : *main) {
    auto f = factor_of(row.currency);
    if (!f) return std::unexpected(std::move(f.error()));
    // Sessions whose start cannot be read have no place in any bucket.
    if (!row.bucket) continue;
    RevenueBucket b;
    b.label = bucket_label(granularity, *row.bucket);
    b.currency = row.currency;
    b.revenue = static_cast<double>(row.revenue) / *f;
    b.session_count = count_of(row.paid);
    b.unpaid_count = count_of(row.unpaid);
    if (auto it = compared.find({*row.bucket, row.currency}); it != compared.end()) {
      b.comparison_revenue = static_cast<double>(it->second) / *f;
    }
    out.push_back(std::move(b));
  }
  return out;
}

// ---------------------------------------------------------------- revenue by tariff

CommandResult<std::vector<TariffRevenue>> revenue_by_tariff(db::Connection& conn, const Period& period) {
  struct Row {
    std::optional<std::int64_t> id;
    std::optional<string> label;
    string currency;
    std::int64_t revenue = 0, paid = 0;
  };
  // Only paid sessions count here, and only they are grouped: grouping by
  // tariff sorts the rows it reads. Summed per tariff reference first;
  // references to one missing tariff then meet in the row without an id.
  const string sql =
      "SELECT t.id AS tariff_id, t.label AS tariff_label, x.currency AS currency,"
      " SUM(x.revenue) AS revenue_minor, SUM(x.paid) AS session_count FROM (" +
      kept_groups("s.tariff_id AS tariff_id, s.currency AS currency",
                  {{"COALESCE(SUM(COALESCE(" + string(kAmountMinor) + ", 0)), 0)", "revenue"}, {"COUNT(*)", "paid"}},
                  " AND " + string(kPaid) + (period.given() ? kRange : string()), "s.tariff_id, s.currency") +
      ") x LEFT JOIN tariff t ON t.id = x.tariff_id GROUP BY t.id, t.label, x.currency"
      " HAVING revenue_minor > 0 ORDER BY revenue_minor DESC, t.id IS NULL, t.id, x.currency";
  auto found = rows(conn, sql, period, [](const db::Row& r) -> db::SqlResult<Row> {
    Row row;
    TOLVARIN_READ(row.id, r.opt_int64("tariff_id"));
    TOLVARIN_READ(row.label, r.opt_text("tariff_label"));
    TOLVARIN_READ(row.currency, r.text("currency"));
    TOLVARIN_READ(row.revenue, r.int64("revenue_minor"));
    TOLVARIN_READ(row.paid, r.int64("session_count"));
    return row;
  });
  if (!found) return std::unexpected(std::move(found.error()));
  std::map<string, std::int64_t> totals;
  for (const auto& row : *found) totals[row.currency] += row.revenue;
  std::vector<TariffRevenue> out;
  for (const auto& row : *found) {
    auto f = factor_of(row.currency);
    if (!f) return std::unexpected(std::move(f.error()));
    TariffRevenue tr;
    // Paid sessions without a tariff form their own row, without an id.
    tr.tariff_id = row.id;
    tr.tariff_label = row.label.value_or("Unknown");
    tr.currency = row.currency;
    tr.revenue = static_cast<double>(row.revenue) / *f;
    tr.session_count = count_of(row.paid);
    tr.percentage = percentage(static_cast<double>(row.revenue), static_cast<double>(totals[row.currency]));
    out.push_back(std::move(tr));
  }
  return out;
}

// ---------------------------------------------------------------- patients

CommandResult<PatientFlow> patient_flow_stats(db::Connection& conn, const Period& period) {
  auto read = [](const db::Row& r) -> db::SqlResult<PatientFlow> {
    std::int64_t fresh = 0, returning = 0;
    TOLVARIN_READ(fresh, r.int64("new_patients"));
    TOLVARIN_READ(returning, r.int64("returning_patients"));
    return PatientFlow{count_of(fresh), count_of(returning)};
  };
  db::SqlResult<PatientFlow> r;
  if (period.given()) {
    string history = kDay;
    for (auto at = history.find("s.date_start"); at != string::npos; at = history.find("s.date_start", at + 1)) {
      history.replace(at, 1, "sp");
    }
    // History lies on a day strictly before the range, whatever the
    // patient's deletion mark or the range's end.
    const string exists =
        "EXISTS (SELECT 1 FROM session sp WHERE sp.patient_id = ap.patient_id"
        " AND sp.status = 'completed' AND sp.date_start < date(?1, '+1 day') AND " +
        history + " < date(?1))";
    const string sql =
        "WITH active_patients AS (SELECT DISTINCT s.patient_id FROM session s INNER JOIN patient p ON p.id = "
        "s.patient_id WHERE p.deleted_at IS NULL AND s.status = 'completed'" +
        kRange + ") SELECT COALESCE(SUM(CASE WHEN " + exists + " THEN 0 ELSE 1 END), 0) AS new_patients, " +
        "COALESCE(SUM(CASE WHEN " + exists + " THEN 1 ELSE 0 END), 0) AS returning_patients FROM active_patients ap";
    r = conn.query_row(sql, {*period.from, *period.to}, read);
  } else {
    r = conn.query_row(
        "SELECT COUNT(DISTINCT s.patient_id) AS new_patients, 0 AS returning_patients FROM session s"
        " CROSS JOIN patient p ON p.id = s.patient_id WHERE p.deleted_at IS NULL AND s.status = 'completed'",
        {}, read);
  }
  if (!r) return std::unexpected(db::command_error(r.error()));
  return *r;
}

CommandResult<PatientEngagement> patient_engagement(db::Connection& conn, const Period& period) {
  const bool ranged = period.given();
  auto value = [&](const string& sql) -> CommandResult<std::int64_t> {
    return ranged ? count(conn, sql, {*period.from, *period.to}) : count(conn, sql);
  };
  const string kept_join = " FROM session s CROSS JOIN patient p ON p.id = s.patient_id WHERE p.deleted_at IS NULL";
  auto total = value(ranged ? "SELECT COUNT(DISTINCT p.id)" + kept_join + kRange
                            : string("SELECT COUNT(*) FROM patient p WHERE p.deleted_at IS NULL"));
  if (!total) return std::unexpected(std::move(total.error()));
  auto zero = value(ranged ? "SELECT COUNT(*) FROM (SELECT p.id, COALESCE(SUM(CASE WHEN s.status != 'cancelled' "
                             "THEN 1 ELSE 0 END), 0) AS active_count" +
                                 kept_join + kRange + " GROUP BY p.id) x WHERE x.active_count = 0"
                           : string("SELECT COUNT(*) FROM patient p WHERE p.deleted_at IS NULL AND NOT EXISTS ("
                                    "SELECT 1 FROM session s0 WHERE s0.patient_id = p.id AND s0.status != "
                                    "'cancelled')"));
  if (!zero) return std::unexpected(std::move(zero.error()));
  const string per_patient =
      "SELECT s.patient_id, COUNT(*) AS session_count FROM session s CROSS JOIN patient p ON "
      "p.id = s.patient_id WHERE p.deleted_at IS NULL AND s.status != 'cancelled'" +
      (ranged ? kRange : string()) + " GROUP BY s.patient_id";
  auto counts = rows(conn, per_patient, period,
                     [](const db::Row& r) -> db::SqlResult<std::int64_t> { return r.int64("session_count"); });
  if (!counts) return std::unexpected(std::move(counts.error()));

  PatientEngagement out;
  out.total_patients = count_of(*total);
  out.zero_session_patients = count_of(*zero);
  out.total_active_patients =
      out.total_patients > out.zero_session_patients ? out.total_patients - out.zero_session_patients : 0;
  for (std::int64_t n : *counts) {
    if (n == 1) ++out.single_session_patients;
    if (n > 3) ++out.above_3_sessions;
    if (n > 5) ++out.above_5_sessions;
    if (n > 10) ++out.above_10_sessions;
    if (n > 20) ++out.above_20_sessions;
  }
  return out;
}

CommandResult<std::vector<TherapyDurationRow>> therapy_duration_rows(db::Connection& conn) {
  const string sql = "SELECT s.patient_id, COUNT(*) AS session_count, MIN(" + kDateTime + ") AS first_session, MAX(" +
                     kDateTime +
                     ") AS last_session FROM session s CROSS JOIN patient p ON p.id = s.patient_id"
                     " WHERE p.deleted_at IS NULL AND s.status = 'completed' GROUP BY s.patient_id"
                     " HAVING COUNT(*) >= 2";
  return rows(conn, sql, Period{}, [](const db::Row& r) -> db::SqlResult<TherapyDurationRow> {
    TherapyDurationRow row;
    TOLVARIN_READ(row.session_count, r.int64("session_count"));
    // NULL when none of the patient's starts can be read: the row is dropped
    // from the sample like any other unreadable one.
    TOLVARIN_READ(row.first_session, r.opt_text("first_session"));
    TOLVARIN_READ(row.last_session, r.opt_text("last_session"));
    return row;
  });
}

// ---------------------------------------------------------------- modality, status, no-show

namespace {

template <class T>
CommandResult<std::vector<T>> category_counts(db::Connection& conn, const string& group_sql, const string& from,
                                              const string& to) {
  const string sql = "SELECT " + group_sql +
                     " AS category, COUNT(*) AS count FROM session s CROSS JOIN patient p ON p.id = s.patient_id"
                     " WHERE p.deleted_at IS NULL" +
                     kRange + " GROUP BY category ORDER BY count DESC, category";
  struct Row {
    string category;
    std::int64_t count = 0;
  };
  auto found = conn.query_all(sql, {from, to}, [](const db::Row& r) -> db::SqlResult<Row> {
    Row row;
    TOLVARIN_READ(row.category, r.text("category"));
    TOLVARIN_READ(row.count, r.int64("count"));
    return row;
  });
  if (!found) return std::unexpected(db::command_error(found.error()));
  std::uint64_t total = 0;
  for (const auto& row : *found) total += count_of(row.count);
  std::vector<T> out;
  for (const auto& row : *found) {
    const std::uint64_t n = count_of(row.count);
    out.push_back(T{row.category, n, percentage(static_cast<double>(n), static_cast<double>(total))});
  }
  return out;
}

}  // namespace

CommandResult<std::vector<CategoryCount>> session_modality_stats(db::Connection& conn, const string& from,
                                                                 const string& to) {
  return category_counts<CategoryCount>(conn, "COALESCE(s.modality, 'in_person')", from, to);
}

CommandResult<std::vector<StatusGroupCount>> session_status_stats(db::Connection& conn, const string& from,
                                                                  const string& to) {
  return category_counts<StatusGroupCount>(conn,
                                           "CASE WHEN s.status = 'completed' THEN 'completed' WHEN s.status = "
                                           "'to_do' THEN 'to_do' ELSE 'cancelled_no_show' END",
                                           from, to);
}

static CommandResult<NoShowRate> no_show_rate_for_month(db::Connection& conn, int year, unsigned month) {
  static constexpr std::string_view kMonths[] = {"Janvier", "Février", "Mars",      "Avril",   "Mai",      "Juin",
                                                 "Juillet", "Août",    "Septembre", "Octobre", "Novembre", "Décembre"};
  const date::year_month first{date::year(year), date::month(month)};
  const date::sys_days first_day{first / 1};
  const date::sys_days last_day{first / date::last};
  const string sql =
      "SELECT COALESCE(SUM(CASE WHEN s.status = 'no_show' THEN 1 ELSE 0 END), 0) AS no_show_count,"
      " COALESCE(SUM(CASE WHEN s.status IN ('completed', 'no_show') THEN 1 ELSE 0 END), 0) AS total_count"
      " FROM session s CROSS JOIN patient p ON p.id = s.patient_id WHERE p.deleted_at IS NULL" +
      kRange;
  auto r = conn.query_row(sql, {date::format("%Y-%m-%d", first_day), date::format("%Y-%m-%d", last_day)},
                          [](const db::Row& row) -> db::SqlResult<std::pair<std::int64_t, std::int64_t>> {
                            std::pair<std::int64_t, std::int64_t> v;
                            TOLVARIN_READ(v.first, row.int64("no_show_count"));
                            TOLVARIN_READ(v.second, row.int64("total_count"));
                            return v;
                          });
  if (!r) return std::unexpected(db::command_error(r.error()));
  NoShowRate out;
  out.no_show_count = count_of(r->first);
  out.total_count = count_of(r->second);
  out.rate =
      out.total_count ? static_cast<double>(out.no_show_count) / static_cast<double>(out.total_count) * 100.0 : 0.0;
  out.label = string(kMonths[month - 1]) + " " + std::to_string(year);
  return out;
}

CommandResult<NoShowStats> no_show_stats(db::Connection& conn, std::string_view today) {
  const int y = std::stoi(string(today.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(string(today.substr(5, 2))));
  NoShowStats out;
  auto current = no_show_rate_for_month(conn, y, m);
  if (!current) return std::unexpected(std::move(current.error()));
  auto previous = m == 1 ? no_show_rate_for_month(conn, y - 1, 12) : no_show_rate_for_month(conn, y, m - 1);
  if (!previous) return std::unexpected(std::move(previous.error()));
  auto year_before = no_show_rate_for_month(conn, y - 1, m);
  if (!year_before) return std::unexpected(std::move(year_before.error()));
  out.current = std::move(*current);
  out.previous_month = std::move(*previous);
  out.previous_year = std::move(*year_before);
  return out;
}

CommandResult<std::vector<patients::PatientListItem>> patient_list(db::Connection& conn) {
  auto rows = conn.query_all(
      "SELECT p.id, p.first_name, p.last_name, p.preferred_first_name, p.default_tariff_id, p.email, p.phone, "
      "p.created_at, (p.portal_patient_id IS NOT NULL) AS has_portal_space, COUNT(s.id) AS session_count, "
      "MAX(s.date_start) AS last_session_date, COALESCE(p.mutuelle_sessions, 0) - (SELECT COUNT(*) FROM session sm "
      "WHERE sm.patient_id = p.id AND sm.billing_status IN ('invoiced', 'paid') AND substr(sm.date_start, 1, 4) = "
      "strftime('%Y', 'now')) AS remaining_mutuelle_raw FROM patient p LEFT JOIN session s ON s.patient_id = p.id "
      "WHERE p.deleted_at IS NULL GROUP BY p.id ORDER BY p.last_name ASC, p.first_name ASC",
      {}, patients::read_patient_list_item);
  if (!rows) return std::unexpected(db::command_error(rows.error()));
  return std::move(*rows);
}

CommandResult<std::vector<patients::PatientWithRemainingMutuelle>> patients_with_remaining_mutuelle(
    db::Connection& conn, const std::string& year) {
  auto rows = conn.query_all(
      "SELECT p.id, p.first_name, p.last_name, p.preferred_first_name, p.email, p.mutuelle_sessions, COUNT(s.id) AS "
      "invoiced_this_year, MAX(0, p.mutuelle_sessions - COUNT(s.id)) AS remaining_sessions FROM patient p LEFT JOIN "
      "session s ON s.patient_id = p.id AND s.billing_status IN ('invoiced', 'paid') AND substr(s.date_start, 1, 4) = "
      "?1 WHERE p.deleted_at IS NULL AND p.mutuelle_sessions > 0 GROUP BY p.id HAVING invoiced_this_year < "
      "p.mutuelle_sessions ORDER BY p.last_name ASC, p.first_name ASC",
      {year}, db::read_record<patients::PatientWithRemainingMutuelle>);
  if (!rows) return std::unexpected(db::command_error(rows.error()));
  return std::move(*rows);
}

}  // namespace tolvarin::test::stats_reference
