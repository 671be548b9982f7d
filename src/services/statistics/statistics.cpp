#include "services/statistics/statistics.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <span>
#include <utility>

#include "database/command_errors.h"
#include "database/query_indexes.h"
#include "database/row_reader.h"
#include "database/stats_totals.h"
#include "util/local_time.h"

namespace tolvarin::stats {
namespace {

using std::string;

// Most figures read the kept totals (database/stats_totals.h): per patient
// state, day and currency, the counts and minor-unit sums of the sessions,
// kept up to date by every write, `kept = 1` holding the sessions of kept
// patients (soft-deleted patients count nowhere); and per patient, the
// counts and the first and last completed starts. Sessions that store no
// amount of their own are counted apart, per tariff, and priced here at
// their tariff's current amount. Only the figures that count patients over
// a period read that period's sessions.

// The start's calendar day, written as the statistics index computes it
// (db::kSessionStartDaySql), so that a range on it reads the index's stored
// value.
const string kDay = db::on_alias(db::kSessionStartDaySql, "s");

const string kDayTotals(db::kStatsDayTable);
const string kTariffTotals(db::kStatsTariffTable);
const string kPatientTotals(db::kStatsPatientTable);

// Sessions of kept patients, with the session's tariff. CROSS JOIN keeps the
// sessions as the outer loop: each finds its patient by key in a small table
// that stays in the page cache.
constexpr std::string_view kKeptSessions =
    " FROM session s CROSS JOIN patient p ON p.id = s.patient_id LEFT JOIN tariff t ON t.id = s.tariff_id"
    " WHERE p.deleted_at IS NULL";

// The days ?1 to ?2, both inclusive, compared by the calendar day of the
// stored wall-clock time.
const string kRange = " AND " + kDay + " BETWEEN date(?1) AND date(?2)";
// The same over a totals table's day (a session whose start cannot be read
// is under a day that no range holds).
constexpr std::string_view kTotalsRange = " AND day BETWEEN date(?1) AND date(?2)";

constexpr std::string_view kPaid = "(s.status IN ('completed', 'no_show') AND s.payment_status = 'paid')";
constexpr std::string_view kUnpaid =
    "(s.status IN ('completed', 'no_show') AND COALESCE(s.payment_status, 'unpaid') != 'paid')";

// A session's amount in minor units, or NULL when nothing is stored: the
// billed amount, the tariff amount copied onto the session, the tariff's
// current amount; a missing minor column is read from its major column.
const string kAmountMinor =
    "COALESCE(s.billed_amount_minor,"
    " CAST(ROUND(s.billed_amount * (CASE s.currency WHEN 'MGA' THEN 1 ELSE 100 END)) AS INTEGER),"
    " s.tariff_amount_minor,"
    " CAST(ROUND(s.tariff_amount * (CASE s.currency WHEN 'MGA' THEN 1 ELSE 100 END)) AS INTEGER), " +
    db::tariff_price_sql("s.tariff_id") + ")";

// The default consultation tariff (never the cancellation default, which
// shares the flag), lowest id first.
constexpr std::string_view kDefaultTariffCte =
    "WITH default_tariff AS (SELECT currency, amount, COALESCE(amount_minor,"
    " CAST(ROUND(amount * (CASE currency WHEN 'MGA' THEN 1 ELSE 100 END)) AS INTEGER)) AS amount_minor"
    " FROM tariff WHERE is_default = 1 AND COALESCE(is_cancellation, 0) = 0 ORDER BY id LIMIT 1) ";

string unpaid_count() { return "COALESCE(SUM(CASE WHEN " + string(kUnpaid) + " THEN 1 ELSE 0 END), 0)"; }

// The kept sessions without an amount of their own, per tariff reference,
// and their price: the tariff's current amount, and for revenue lost to a
// cancellation or a missed session, failing that, the default tariff's
// amount in their currency.
const string kUnpricedTotals =
    " FROM " + kTariffTotals + " WHERE kept = 1 AND paid_unpriced + cancelled_unpriced + no_show_unpriced > 0";
const string kPrice = db::tariff_price_sql("tariff_key");
const string kLostPrice = "COALESCE(" + kPrice +
                          ", (SELECT amount_minor FROM default_tariff WHERE currency = " + kTariffTotals +
                          ".currency), 0)";

// Kept patients' own totals.
const string kKeptPatients =
    " FROM " + kPatientTotals + " x CROSS JOIN patient p ON p.id = x.patient_id WHERE p.deleted_at IS NULL";

std::uint64_t count_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
double percentage(double part, double whole) { return whole > 0 ? part / whole * 100.0 : 0.0; }

string range_if(const Period& period) { return period.given() ? string(kTotalsRange) : string(); }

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
  auto week_sessions = count(
      conn, "SELECT COALESCE(SUM(sessions), 0) FROM " + kDayTotals + " WHERE kept IN (0, 1)" + string(kTotalsRange),
      {week.first, week.last});
  if (!week_sessions) return std::unexpected(std::move(week_sessions.error()));
  out.sessions_this_week = count_of(*week_sessions);
  // "Today" is the injectable clock's local day, bound like any other day; a
  // start that cannot be read is on no day.
  auto unpaid = count(
      conn, "SELECT COALESCE(SUM(due), 0) FROM " + kDayTotals + " WHERE kept = 1 AND day > ?2 AND day <= date(?1)",
      {today, db::kUnreadableDay});
  if (!unpaid) return std::unexpected(std::move(unpaid.error()));
  out.unpaid_sessions = count_of(*unpaid);
  return out;
}

CommandResult<std::optional<string>> latest_activity_date(db::Connection& conn) {
  auto r = conn.query_value<std::optional<string>>("SELECT MAX(x.last_time)" + kKeptPatients + " AND x.completed > 0");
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
  // Per currency with a kept session in the period: the sums of its days,
  // and its sessions without an amount of their own, priced.
  auto per_currency = [](const Period& p, bool lost) {
    const string range = range_if(p);
    string sql = string(kDefaultTariffCte) +
                 ", days AS (SELECT currency, SUM(sessions) AS sessions, SUM(paid_minor) AS revenue,"
                 " SUM(paid) AS paid, SUM(unpaid) AS unpaid, SUM(cancelled_minor) AS cancelled,"
                 " SUM(no_show_unpaid_minor) AS no_show FROM " +
                 kDayTotals + " WHERE kept = 1" + range +
                 " GROUP BY currency), unpriced AS (SELECT currency, SUM(paid_unpriced * IFNULL(" + kPrice +
                 ", 0)) AS revenue, SUM(cancelled_unpriced * " + kLostPrice +
                 ") AS cancelled, SUM(no_show_unpriced * " + kLostPrice + ") AS no_show" + kUnpricedTotals + range +
                 " GROUP BY currency) SELECT d.currency AS currency, d.revenue + IFNULL(u.revenue, 0) AS"
                 " total_revenue_minor, d.paid AS session_count";
    if (lost) {
      sql +=
          ", d.unpaid AS unpaid_count, d.cancelled + IFNULL(u.cancelled, 0) AS lost_revenue_cancelled_minor,"
          " d.no_show + IFNULL(u.no_show, 0) AS lost_revenue_no_show_unpaid_minor";
    }
    return sql +
           " FROM days d LEFT JOIN unpriced u ON u.currency = d.currency WHERE d.sessions > 0"
           " ORDER BY d.currency";
  };
  auto main = rows(conn, per_currency(period, true), period, [](const db::Row& r) -> db::SqlResult<Main> {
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
    auto found = rows(conn, per_currency(comparison, false), comparison,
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

// ---------------------------------------------------------------- patient billing summary

CommandResult<PatientBillingSummary> patient_billing_summary(db::Connection& conn, std::int64_t patient_id,
                                                             const string& year_first, const string& year_last) {
  // One row per currency: the figures as stored in major units (added over
  // every currency for the summary's first members) and in minor units (kept
  // per currency).
  const string year = " AND " + kDay + " BETWEEN date(?2) AND date(?3)";
  const string paid_major = "COALESCE(s.billed_amount, s.tariff_amount, t.amount, 0.0)";
  const string sql =
      string(kDefaultTariffCte) + "SELECT s.currency AS currency," + " COALESCE(SUM(CASE WHEN " + string(kPaid) +
      " THEN " + paid_major + " ELSE 0.0 END), 0.0) AS revenue_total," + " COALESCE(SUM(CASE WHEN " + string(kPaid) +
      year + " THEN " + paid_major + " ELSE 0.0 END), 0.0) AS revenue_ytd," + " COALESCE(SUM(CASE WHEN " +
      string(kUnpaid) +
      " THEN COALESCE(s.billed_amount, s.tariff_amount, t.amount, (SELECT amount FROM default_tariff), 0.0)"
      " ELSE 0.0 END), 0.0) AS unpaid_amount," +
      " COALESCE(SUM(CASE WHEN " + string(kPaid) + " THEN COALESCE(" + string(kAmountMinor) +
      ", 0) ELSE 0 END), 0) AS revenue_total_minor," + " COALESCE(SUM(CASE WHEN " + string(kPaid) + year +
      " THEN COALESCE(" + string(kAmountMinor) + ", 0) ELSE 0 END), 0) AS revenue_ytd_minor," +
      " COALESCE(SUM(CASE WHEN " + string(kUnpaid) + " THEN COALESCE(" + string(kAmountMinor) +
      ", (SELECT amount_minor FROM default_tariff WHERE currency = s.currency), 0) ELSE 0 END), 0)"
      " AS unpaid_amount_minor," +
      " " + unpaid_count() + " AS unpaid_count," + " COALESCE(SUM(CASE WHEN " + string(kPaid) + year +
      " THEN 1 ELSE 0 END), 0) AS mutuelle_used_raw," +
      " COALESCE(SUM(CASE WHEN s.status IN ('completed', 'no_show') AND COALESCE(s.billing_status, 'pending') ="
      " 'pending' THEN 1 ELSE 0 END), 0) AS sessions_to_bill" +
      string(kKeptSessions) + " AND s.patient_id = ?1 GROUP BY s.currency ORDER BY s.currency";
  struct Group {
    string currency;
    double total = 0, ytd = 0, unpaid = 0;
    std::int64_t total_minor = 0, ytd_minor = 0, unpaid_minor = 0, unpaid_count = 0, used = 0, to_bill = 0;
  };
  auto groups = conn.query_all(sql, {patient_id, year_first, year_last}, [](const db::Row& r) -> db::SqlResult<Group> {
    Group g;
    TOLVARIN_READ(g.currency, r.text("currency"));
    TOLVARIN_READ(g.total, r.real("revenue_total"));
    TOLVARIN_READ(g.ytd, r.real("revenue_ytd"));
    TOLVARIN_READ(g.unpaid, r.real("unpaid_amount"));
    TOLVARIN_READ(g.total_minor, r.int64("revenue_total_minor"));
    TOLVARIN_READ(g.ytd_minor, r.int64("revenue_ytd_minor"));
    TOLVARIN_READ(g.unpaid_minor, r.int64("unpaid_amount_minor"));
    TOLVARIN_READ(g.unpaid_count, r.int64("unpaid_count"));
    TOLVARIN_READ(g.used, r.int64("mutuelle_used_raw"));
    TOLVARIN_READ(g.to_bill, r.int64("sessions_to_bill"));
    return g;
  });
  if (!groups) return std::unexpected(db::command_error(groups.error()));
  // An unknown patient has no allowance row: its NULL cannot be read as an
  // integer, which fails the summary.
  auto allowance = conn.query_value<std::int64_t>(
      "SELECT (SELECT COALESCE(mutuelle_sessions, 0) FROM patient WHERE id = ?1) AS mutuelle_total", {patient_id});
  if (!allowance) return std::unexpected(db::command_error(allowance.error()));

  PatientBillingSummary out;
  std::int64_t used = 0;
  for (const auto& g : *groups) {
    out.revenue_total += g.total;
    out.revenue_ytd += g.ytd;
    out.unpaid_amount += g.unpaid;
    out.unpaid_count += std::max<std::int64_t>(0, g.unpaid_count);
    out.sessions_to_bill += std::max<std::int64_t>(0, g.to_bill);
    used += std::max<std::int64_t>(0, g.used);
    // A code this system does not know has no exponent: it stays in the
    // added figures and is left out of the per-currency ones.
    auto f = factor_of(g.currency);
    if (!f) continue;
    out.per_currency.push_back({g.currency, static_cast<double>(g.total_minor) / *f,
                                static_cast<double>(g.ytd_minor) / *f, static_cast<double>(g.unpaid_minor) / *f,
                                std::max<std::int64_t>(0, g.unpaid_count)});
  }
  out.mutuelle_total = std::max<std::int64_t>(0, *allowance);
  out.mutuelle_used_ytd = std::min(used, out.mutuelle_total);
  out.mutuelle_remaining = out.mutuelle_total - out.mutuelle_used_ytd;
  return out;
}

// ---------------------------------------------------------------- revenue buckets

namespace {

// The totals' column holding a granularity's bucket of each day.
std::string_view bucket_column(std::string_view granularity) {
  if (granularity == "week") return "week_day";
  if (granularity == "month") return "month_week";
  return "month";
}

std::optional<unsigned> read_number(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

string bucket_label(std::string_view granularity, std::string_view bucket) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Janv", "Févr", "Mars", "Avr", "Mai", "Juin",
                                                 "Juil", "Août", "Sept", "Oct", "Nov", "Déc"};
  if (granularity == "week") {
    const unsigned n = read_number(bucket).value_or(0);
    return n <= 6 ? string(kDays[n]) : string();
  }
  if (granularity == "month") {
    string label = std::to_string(read_number(bucket).value_or(1));
    label.insert(label.begin(), 'W');
    return label;
  }
  const unsigned n = read_number(bucket).value_or(1);
  return n >= 1 && n <= 12 ? string(kMonths[n - 1]) : string();
}

CommandResult<std::vector<RevenueBucket>> revenue_buckets(db::Connection& conn, const Period& period,
                                                          std::string_view granularity, const Period& comparison) {
  const string bucket(bucket_column(granularity));
  struct Row {
    std::optional<string> bucket;
    string currency;
    std::int64_t revenue = 0, paid = 0, unpaid = 0;
  };
  // The days' sums and the sessions without an amount of their own, priced,
  // per bucket and currency with a kept session in the period. The latter
  // take their day's bucket.
  auto per_bucket = [&](const Period& p) {
    const string range = range_if(p);
    string unpriced_range = range;
    if (p.given()) unpriced_range.replace(unpriced_range.find("day"), 3, "u.day");
    return "SELECT CAST(bucket AS TEXT) AS bucket, currency, SUM(revenue) AS revenue_minor, SUM(paid) AS session_count,"
           " SUM(unpaid) AS unpaid_count FROM (SELECT " +
           bucket + " AS bucket, currency, paid_minor AS revenue, paid, unpaid, sessions FROM " + kDayTotals +
           " WHERE kept = 1" + range + " UNION ALL SELECT d." + bucket + ", u.currency, u.paid_unpriced * IFNULL(" +
           db::tariff_price_sql("u.tariff_key") + ", 0), 0, 0, 0 FROM " + kTariffTotals + " u CROSS JOIN " +
           kDayTotals +
           " d ON d.kept = u.kept AND d.day = u.day AND d.currency = u.currency WHERE u.kept = 1 AND"
           " u.paid_unpriced > 0" +
           unpriced_range + ") GROUP BY bucket, currency HAVING SUM(sessions) > 0 ORDER BY bucket, currency";
  };
  auto read = [](const db::Row& r) -> db::SqlResult<Row> {
    Row row;
    TOLVARIN_READ(row.bucket, r.opt_text("bucket"));
    TOLVARIN_READ(row.currency, r.text("currency"));
    TOLVARIN_READ(row.revenue, r.int64("revenue_minor"));
    TOLVARIN_READ(row.paid, r.int64("session_count"));
    TOLVARIN_READ(row.unpaid, r.int64("unpaid_count"));
    return row;
  };
  auto main = rows(conn, per_bucket(period), period, read);
  if (!main) return std::unexpected(std::move(main.error()));

  std::map<std::pair<string, string>, std::int64_t> compared;
  if (comparison.given()) {
    auto found = rows(conn, per_bucket(comparison), comparison, read);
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
  // Summed per tariff reference first; references to one missing tariff
  // (and sessions without one) then meet in the row without an id.
  const string sql =
      "SELECT t.id AS tariff_id, t.label AS tariff_label, x.currency AS currency,"
      " SUM(x.revenue + x.unpriced * IFNULL(" +
      db::tariff_price_sql("x.tariff_key") +
      ", 0)) AS revenue_minor, SUM(x.paid) AS session_count FROM (SELECT tariff_key, currency,"
      " SUM(paid_minor) AS revenue, SUM(paid_unpriced) AS unpriced, SUM(paid) AS paid FROM " +
      kTariffTotals + " WHERE kept = 1 AND paid > 0" + range_if(period) +
      " GROUP BY tariff_key, currency) x LEFT JOIN tariff t ON t.id = x.tariff_key GROUP BY t.id, t.label, x.currency"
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
    // The patients with a completed session in the range; returning when
    // their first completed start (whatever their deletion mark) lies on a
    // day before it. A day's first start sorts after the day's own text, so
    // comparing the two is comparing their days.
    const string returning = "x.first_time < date(?1)";
    const string sql = "SELECT COALESCE(SUM(CASE WHEN " + returning + " THEN 0 ELSE 1 END), 0) AS new_patients," +
                       " COALESCE(SUM(CASE WHEN " + returning + " THEN 1 ELSE 0 END), 0) AS returning_patients" +
                       " FROM (SELECT DISTINCT s.patient_id FROM session s INDEXED BY " +
                       string(db::kSessionStatsDayIndex) +
                       " CROSS JOIN patient p ON p.id = s.patient_id"
                       " WHERE p.deleted_at IS NULL AND s.status = 'completed'" +
                       kRange + ") a CROSS JOIN " + kPatientTotals + " x ON x.patient_id = a.patient_id";
    r = conn.query_row(sql, {*period.from, *period.to}, read);
  } else {
    r = conn.query_row(
        "SELECT COUNT(*) AS new_patients, 0 AS returning_patients" + kKeptPatients + " AND x.completed > 0", {}, read);
  }
  if (!r) return std::unexpected(db::command_error(r.error()));
  return *r;
}

CommandResult<PatientEngagement> patient_engagement(db::Connection& conn, const Period& period) {
  // Per patient, the number of sessions that count (any status but
  // cancelled); the patients looked at are those with a session in the
  // range, or every kept patient without one.
  std::int64_t total = 0;
  CommandResult<std::vector<std::int64_t>> counts;
  auto active = [](const db::Row& r) -> db::SqlResult<std::int64_t> { return r.int64("active_count"); };
  if (period.given()) {
    counts = rows(conn,
                  "SELECT s.patient_id, COALESCE(SUM(CASE WHEN s.status != 'cancelled' THEN 1 ELSE 0 END), 0) AS"
                  " active_count FROM session s INDEXED BY " +
                      string(db::kSessionStatsDayIndex) +
                      " CROSS JOIN patient p ON p.id = s.patient_id WHERE p.deleted_at IS NULL" + kRange +
                      " GROUP BY s.patient_id",
                  period, active);
    if (!counts) return std::unexpected(std::move(counts.error()));
    total = static_cast<std::int64_t>(counts->size());
  } else {
    auto patients = count(conn, "SELECT COUNT(*) FROM patient p WHERE p.deleted_at IS NULL");
    if (!patients) return std::unexpected(std::move(patients.error()));
    total = *patients;
    counts = rows(conn, "SELECT x.active AS active_count" + kKeptPatients + " AND x.active > 0", period, active);
    if (!counts) return std::unexpected(std::move(counts.error()));
  }

  PatientEngagement out;
  out.total_patients = count_of(total);
  std::uint64_t zero = 0;
  for (std::int64_t n : *counts) {
    if (n <= 0) ++zero;
    if (n == 1) ++out.single_session_patients;
    if (n > 3) ++out.above_3_sessions;
    if (n > 5) ++out.above_5_sessions;
    if (n > 10) ++out.above_10_sessions;
    if (n > 20) ++out.above_20_sessions;
  }
  const std::uint64_t with_sessions = counts->size() - zero;
  out.zero_session_patients =
      period.given() ? zero : (out.total_patients > with_sessions ? out.total_patients - with_sessions : 0);
  out.total_active_patients =
      out.total_patients > out.zero_session_patients ? out.total_patients - out.zero_session_patients : 0;
  return out;
}

CommandResult<std::vector<TherapyDurationRow>> therapy_duration_rows(db::Connection& conn) {
  const string sql = "SELECT x.completed AS session_count, x.first_time AS first_session, x.last_time AS last_session" +
                     kKeptPatients + " AND x.completed >= 2";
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

TherapyDurationStats summarize_therapy_durations(const std::vector<TherapyDurationRow>& rows,
                                                 const std::optional<string>& from, const std::optional<string>& to) {
  std::vector<double> days, sessions;
  for (const auto& row : rows) {
    if (!row.first_session || !row.last_session) continue;
    auto first = util::parse_civil_seconds(*row.first_session, ' ');
    auto last = util::parse_civil_seconds(*row.last_session, ' ');
    if (!first || !last) continue;
    const string last_day = row.last_session->substr(0, 10);
    if ((from && last_day < *from) || (to && last_day > *to)) continue;
    const auto seconds = (last->as_local() - first->as_local()).count();
    days.push_back(seconds > 0 ? static_cast<double>(seconds / 86400) : 0.0);
    sessions.push_back(static_cast<double>(std::max<std::int64_t>(0, row.session_count)));
  }
  TherapyDurationStats out;
  const std::size_t n = days.size();
  if (n == 0) return out;
  std::sort(days.begin(), days.end());
  std::sort(sessions.begin(), sessions.end());
  auto sum = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
  };
  auto median = [n](const std::vector<double>& v) { return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0; };
  out.sample_size = n;
  out.avg_days = sum(days) / static_cast<double>(n);
  out.min_days = static_cast<std::uint64_t>(days.front());
  out.max_days = static_cast<std::uint64_t>(days.back());
  out.median_days = median(days);
  out.avg_sessions = sum(sessions) / static_cast<double>(n);
  out.min_sessions = static_cast<std::uint64_t>(sessions.front());
  out.max_sessions = static_cast<std::uint64_t>(sessions.back());
  out.median_sessions = median(sessions);
  return out;
}

// ---------------------------------------------------------------- modality, status, no-show

namespace {

// Named counts of a period's kept sessions, each the sum of `expression`
// over the period's days; categories without sessions are left out, the
// others come largest first (equal counts by name).
template <class T>
CommandResult<std::vector<T>> category_counts(db::Connection& conn,
                                              std::span<const std::pair<std::string_view, std::string_view>> sums,
                                              const string& from, const string& to) {
  string select;
  for (const auto& [name, expression] : sums) {
    select += (select.empty() ? "" : ", ") + ("COALESCE(SUM(" + string(expression) + "), 0) AS " + string(name));
  }
  auto found = conn.query_row("SELECT " + select + " FROM " + kDayTotals + " WHERE kept = 1" + string(kTotalsRange),
                              {from, to}, [&](const db::Row& r) -> db::SqlResult<std::vector<std::int64_t>> {
                                std::vector<std::int64_t> values;
                                for (const auto& [name, expression] : sums) {
                                  auto v = r.int64(name);
                                  if (!v) return std::unexpected(std::move(v.error()));
                                  values.push_back(*v);
                                }
                                return values;
                              });
  if (!found) return std::unexpected(db::command_error(found.error()));
  std::uint64_t total = 0;
  for (std::int64_t n : *found) total += count_of(n);
  std::vector<T> out;
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const std::uint64_t n = count_of((*found)[i]);
    if (n == 0) continue;
    out.push_back(T{string(sums[i].first), n, percentage(static_cast<double>(n), static_cast<double>(total))});
  }
  std::stable_sort(out.begin(), out.end(), [](const T& a, const T& b) { return a.count > b.count; });
  return out;
}

}  // namespace

CommandResult<std::vector<CategoryCount>> session_modality_stats(db::Connection& conn, const string& from,
                                                                 const string& to) {
  // A session without a modality counts as in person.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kModalities = {
      {{"in_person", "sessions - remote"}, {"remote", "remote"}}};
  return category_counts<CategoryCount>(conn, kModalities, from, to);
}

CommandResult<std::vector<StatusGroupCount>> session_status_stats(db::Connection& conn, const string& from,
                                                                  const string& to) {
  // Every other status, or none, counts with the cancelled and missed ones.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kGroups = {
      {{"cancelled_no_show", "sessions - completed - to_do"}, {"completed", "completed"}, {"to_do", "to_do"}}};
  return category_counts<StatusGroupCount>(conn, kGroups, from, to);
}

CommandResult<NoShowRate> no_show_rate_for_month(db::Connection& conn, int year, unsigned month) {
  static constexpr std::string_view kMonths[] = {"Janvier", "Février", "Mars",      "Avril",   "Mai",      "Juin",
                                                 "Juillet", "Août",    "Septembre", "Octobre", "Novembre", "Décembre"};
  const date::year_month first{date::year(year), date::month(month)};
  const date::sys_days first_day{first / 1};
  const date::sys_days last_day{first / date::last};
  const string sql =
      "SELECT COALESCE(SUM(no_show), 0) AS no_show_count, COALESCE(SUM(completed + no_show), 0) AS"
      " total_count FROM " +
      kDayTotals + " WHERE kept = 1" + string(kTotalsRange);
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

}  // namespace tolvarin::stats
