// Every statistic over one small practice whose answers were worked out by
// hand (see the table of sessions below): fourteen months of sessions in EUR
// and CHF, a price change, cancellations, no-shows, both modalities, a
// mutuelle allowance, a soft-deleted patient, sessions on either side of a
// month's and a year's edge, a session whose start cannot be read and stored
// amounts left empty by their writers. The expected figures are literals and
// sums written out, never the statements' own SQL.
#include <date/date.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "services/statistics/statistics.h"
#include "support/practice_db.h"
#include "util/clock.h"
#include "util/local_time.h"

namespace {

using namespace tolvarin;
using namespace std::chrono_literals;
using stats::Period;

// Sunday 15 March 2026, 10h00 in Paris.
util::SystemTime golden_now() { return date::sys_days(date::year(2026) / 3 / 15) + 9h; }

struct Golden : ::testing::Test {
  test::PracticeDb db;
  util::ScopedLocalZone zone{"Europe/Paris"};
  util::ScopedClock clock{std::make_shared<util::ManualClock>(golden_now())};
  int legacy = 0;
  std::int64_t alice = 0, bruno = 0, chloe = 0, denis = 0, emma = 0;
  std::int64_t cancel_default = 0, seance = 0, seance_chf = 0, couple = 0;

  std::int64_t sql(const std::string& statement, db::Params params = {}) {
    auto conn = db.connection();
    auto r = conn->execute(statement, params);
    EXPECT_TRUE(r.has_value()) << statement << ": " << (r ? "" : r.error().message);
    return conn->last_insert_rowid();
  }

  std::int64_t patient(const std::string& first, std::int64_t mutuelle) {
    return sql(
        "INSERT INTO patient (legacy_id, first_name, last_name, mutuelle_sessions, created_at, updated_at) "
        "VALUES (?1, ?2, 'GOLDEN', ?3, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
        {"p-" + std::to_string(++legacy), first, mutuelle});
  }
  std::int64_t tariff(const std::string& label, std::optional<double> major, std::optional<std::int64_t> minor,
                      const std::string& currency, bool is_default, bool cancellation) {
    return sql(
        "INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, is_cancellation, "
        "is_default, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7, '2025-01-01T00:00:00+00:00')",
        {"t-" + std::to_string(++legacy), label, major, minor, currency, cancellation, is_default});
  }

  struct S {
    std::optional<std::int64_t> patient;
    std::string date;
    std::string status;
    std::optional<std::string> payment;
    std::optional<std::string> billing;
    std::optional<std::string> modality;
    std::optional<std::int64_t> tariff;
    std::string currency;
    std::optional<std::int64_t> billed_minor;
    std::optional<double> billed;
    std::optional<std::int64_t> tariff_minor;
    std::optional<double> tariff_major;
  };
  void session(const S& s) {
    sql("INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, billing_status, tariff_id, currency, billed_amount_minor, billed_amount, "
        "tariff_amount_minor, tariff_amount, created_at, updated_at) VALUES (?1, ?2, ?3, 50, ?4, 'follow_up', ?5, "
        "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
        {"s-" + std::to_string(++legacy), s.patient, s.date, s.modality, s.status, s.payment, s.billing, s.tariff,
         s.currency, s.billed_minor, s.billed, s.tariff_minor, s.tariff_major});
  }

  void SetUp() override {
    alice = patient("Alice", 3);
    bruno = patient("Bruno", 0);
    chloe = patient("Chloé", 0);
    denis = patient("Denis", 0);
    emma = patient("Emma", 0);
    sql("UPDATE patient SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = ?1", {denis});
    // The cancellation default is the older row: an unordered pick of "the"
    // default tariff would find it first.
    cancel_default = tariff("Annulation", 30.0, 3000, "EUR", true, true);
    seance = tariff("Séance", 60.0, 6000, "EUR", true, false);
    seance_chf = tariff("Séance CHF", 120.0, 12000, "CHF", false, false);
    // Written by an import that left the minor amount empty.
    couple = tariff("Couple", 90.0, std::nullopt, "EUR", false, false);
    // The consultation cost 55 until May 2025; session 1 keeps that price.
    sql("INSERT INTO tariff_price_history (tariff_id, amount, amount_minor, changed_at) VALUES "
        "(?1, 55.0, 5500, '2025-01-01T00:00:00+00:00'), (?1, 60.0, 6000, '2025-05-01T00:00:00+00:00')",
        {seance});

    // #   patient date               status     payment  billing   modality   tariff  cur  amounts (minor / major)
    // 1   Alice   2025-02-10 10h00   completed  paid     paid      in_person  Séance  EUR  copied 5500 / 55 (old price)
    // 2   Alice   2025-06-30 23h30   completed  paid     paid      remote     Séance  EUR  copied 6000 / 60
    // 3   Alice   2025-07-01 00h00   completed  paid     invoiced  in_person  Séance  EUR  billed 5000 / 50
    // 4   Alice   2026-01-05 09h00   completed  unpaid   pending   in_person  Séance  EUR  copied 6000 / 60
    // 5   Alice   2026-03-02 10h00   completed  paid     pending   remote     Séance  EUR  copied major 60 only
    // 6   Alice   2026-03-09 10h00   no_show    unpaid   pending   in_person  Séance  EUR  copied 6000 / 60
    // 7   Bruno   2025-12-31 23h30   completed  paid     paid      in_person  Couple  EUR  none (tariff 90, no minor)
    // 8   Bruno   2026-01-01 00h00   completed  paid     paid      in_person  Couple  EUR  none
    // 9   Bruno   2026-03-10 14h00   cancelled  unpaid   -         -          -       EUR  none
    // 10  Bruno   2026-03-16 10h00   to_do      unpaid   pending   in_person  Séance  EUR  copied 6000 / 60
    // 11  Chloé   2025-11-03 10h00   completed  paid     paid      remote     CHF     CHF  copied 12000 / 120
    // 12  Chloé   2026-02-02 10h00   completed  paid     paid      remote     CHF     CHF  copied 12000 / 120
    // 13  Chloé   2026-03-03 10h00   no_show    paid     paid      remote     CHF     CHF  copied 12000 / 120
    // 14  Denis*  2026-03-11 10h00   completed  paid     paid      in_person  Séance  EUR  copied 6000 / 60
    // 15  Alice   2026-03-15 23h59   to_do      unpaid   pending   remote     Séance  EUR  copied 6000 / 60
    // 16  Bruno   "pas une date"     completed  paid     paid      in_person  -       EUR  billed 4000 / 40
    // 17  Chloé   2026-02-16 10h00   completed  paid     paid      in_person  Séance  EUR  copied 6000 / 60
    // 18  Denis*  2025-09-15 10h00   completed  paid     paid      in_person  Couple  EUR  billed 9000 / 90
    // 19  (none)  2025-09-16 10h00   completed  paid     paid      in_person  Séance  EUR  billed 7000 / 70
    // (* soft-deleted; 18 and 19 count nowhere, and no kept session lies in September 2025)
    const std::optional<std::string> none;
    session({alice, "2025-02-10T10h00", "completed", "paid", "paid", "in_person", seance, "EUR", {}, {}, 5500, 55.0});
    session({alice, "2025-06-30T23h30", "completed", "paid", "paid", "remote", seance, "EUR", {}, {}, 6000, 60.0});
    session({alice, "2025-07-01T00h00", "completed", "paid", "invoiced", "in_person", seance, "EUR", 5000, 50.0, 6000,
             60.0});
    session(
        {alice, "2026-01-05T09h00", "completed", "unpaid", "pending", "in_person", seance, "EUR", {}, {}, 6000, 60.0});
    session({alice, "2026-03-02T10h00", "completed", "paid", "pending", "remote", seance, "EUR", {}, {}, {}, 60.0});
    session(
        {alice, "2026-03-09T10h00", "no_show", "unpaid", "pending", "in_person", seance, "EUR", {}, {}, 6000, 60.0});
    session({bruno, "2025-12-31T23h30", "completed", "paid", "paid", "in_person", couple, "EUR", {}, {}, {}, {}});
    session({bruno, "2026-01-01T00h00", "completed", "paid", "paid", "in_person", couple, "EUR", {}, {}, {}, {}});
    session({bruno, "2026-03-10T14h00", "cancelled", "unpaid", none, none, {}, "EUR", {}, {}, {}, {}});
    session({bruno, "2026-03-16T10h00", "to_do", "unpaid", "pending", "in_person", seance, "EUR", {}, {}, 6000, 60.0});
    session(
        {chloe, "2025-11-03T10h00", "completed", "paid", "paid", "remote", seance_chf, "CHF", {}, {}, 12000, 120.0});
    session(
        {chloe, "2026-02-02T10h00", "completed", "paid", "paid", "remote", seance_chf, "CHF", {}, {}, 12000, 120.0});
    session({chloe, "2026-03-03T10h00", "no_show", "paid", "paid", "remote", seance_chf, "CHF", {}, {}, 12000, 120.0});
    session({denis, "2026-03-11T10h00", "completed", "paid", "paid", "in_person", seance, "EUR", {}, {}, 6000, 60.0});
    session({alice, "2026-03-15T23h59", "to_do", "unpaid", "pending", "remote", seance, "EUR", {}, {}, 6000, 60.0});
    session({bruno, "pas une date", "completed", "paid", "paid", "in_person", {}, "EUR", 4000, 40.0, {}, {}});
    session({chloe, "2026-02-16T10h00", "completed", "paid", "paid", "in_person", seance, "EUR", {}, {}, 6000, 60.0});
    session({denis, "2025-09-15T10h00", "completed", "paid", "paid", "in_person", couple, "EUR", 9000, 90.0, {}, {}});
    session({{}, "2025-09-16T10h00", "completed", "paid", "paid", "in_person", seance, "EUR", 7000, 70.0, {}, {}});
  }

  template <class T>
  T ok(CommandResult<T> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r.value_or(T{});
  }
  db::PooledConnection conn() { return db.connection(); }
};

const Period kAll{};
Period days(const char* from, const char* to) { return {std::string(from), std::string(to)}; }

TEST_F(Golden, DashboardCountersAndLatestActivity) {
  // Week of Sunday 15 March: Monday 9 to Sunday 15. Sessions 6, 9, 14 (of a
  // deleted patient, still counted) and 15 (23h59 on the Sunday); 10 is on
  // the next Monday. Unpaid up to today: 4, 6 and 15 (to do, today).
  const auto today = stats::local_today();
  EXPECT_EQ(today, "2026-03-15");
  const auto week = stats::week_of(today);
  EXPECT_EQ(week.first, "2026-03-09");
  EXPECT_EQ(week.last, "2026-03-15");
  auto c = conn();
  EXPECT_EQ(ok(stats::dashboard_stats(*c, week, today, true, false)), (stats::DashboardStats{4, 4, 3, true, false}));
  // The latest completed session of a kept patient: 5 (14 belongs to Denis).
  EXPECT_EQ(ok(stats::latest_activity_date(*c)), std::optional<std::string>("2026-03-02 10:00:00"));
}

TEST_F(Golden, FinancialSummaryAllDataAndPeriods) {
  auto c = conn();
  struct Case {
    const char* name;
    Period period, comparison;
    std::vector<stats::FinancialSummary> expected;
  };
  const Case cases[] = {
      // Paid EUR: 1 55 + 2 60 + 3 50 + 5 60 (major only) + 7 90 + 8 90 (tariff
      // without minor) + 16 40 + 17 60 = 505 over 8; unpaid 4 and 6; lost: 9
      // at the consultation default 60 (not the cancellation default 30), 6 at
      // 60. CHF: 11, 12, 13 = 360 over 3.
      {"all data",
       kAll,
       kAll,
       {{"CHF", 360.0, 3, 120.0, 0, 0.0, 0.0, {}, {}, {}}, {"EUR", 505.0, 8, 505.0 / 8, 2, 60.0, 60.0, {}, {}, {}}}},
      // March against February: EUR 5 only paid (60), 6 unpaid no-show, 9
      // cancelled; February EUR: 17. CHF: 13 (a paid no-show) against 12.
      {"march vs february",
       days("2026-03-01", "2026-03-31"),
       days("2026-02-01", "2026-02-28"),
       {{"CHF", 120.0, 1, 120.0, 0, 0.0, 0.0, 120.0, 1, 120.0}, {"EUR", 60.0, 1, 60.0, 1, 60.0, 60.0, 60.0, 1, 60.0}}},
      // Month edges: 2 (23h30 on 30 June) is June's, 3 (00h00 on 1 July) July's.
      {"june 2025", days("2025-06-01", "2025-06-30"), kAll, {{"EUR", 60.0, 1, 60.0, 0, 0.0, 0.0, {}, {}, {}}}},
      {"july 2025", days("2025-07-01", "2025-07-31"), kAll, {{"EUR", 50.0, 1, 50.0, 0, 0.0, 0.0, {}, {}, {}}}},
      // Year edge: 7 is December's, 8 January's; the comparison has EUR.
      {"december vs january",
       days("2025-12-01", "2025-12-31"),
       days("2026-01-01", "2026-01-31"),
       {{"EUR", 90.0, 1, 90.0, 0, 0.0, 0.0, 90.0, 1, 90.0}}},
      // Only one bound: the whole history.
      {"one bound",
       {std::string("2026-03-01"), std::nullopt},
       kAll,
       {{"CHF", 360.0, 3, 120.0, 0, 0.0, 0.0, {}, {}, {}}, {"EUR", 505.0, 8, 505.0 / 8, 2, 60.0, 60.0, {}, {}, {}}}},
      {"empty period", days("2024-01-01", "2024-12-31"), kAll, {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ok(stats::financial_summary(*c, k.period, k.comparison)), k.expected) << k.name;
  }
}

TEST_F(Golden, PatientBillingSummaryKeepsCurrenciesApart) {
  auto c = conn();
  struct Case {
    std::int64_t* patient;
    stats::PatientBillingSummary expected;
  };
  const Case cases[] = {
      // Alice: paid 1 55 + 2 60 + 3 50 + 5 60 = 225, this year 5 = 60; unpaid
      // 4 and 6 = 120; allowance 3, one paid session this year; to bill 4, 5, 6.
      {&alice, {225.0, 60.0, 120.0, 2, 3, 1, 2, 3, {{"EUR", 225.0, 60.0, 120.0, 2}}}},
      // Bruno: 7 90 + 8 90 (the tariff's amount) + 16 40; this year 8 only (16
      // has no readable day).
      {&bruno, {220.0, 90.0, 0.0, 0, 0, 0, 0, 0, {{"EUR", 220.0, 90.0, 0.0, 0}}}},
      // Chloé: 360 CHF and 60 EUR add into 420 in the first members; each
      // currency keeps its own figures beside them.
      {&chloe, {420.0, 300.0, 0.0, 0, 0, 0, 0, 0, {{"CHF", 360.0, 240.0, 0.0, 0}, {"EUR", 60.0, 60.0, 0.0, 0}}}},
      // Denis is soft-deleted: nothing counts. Emma has no session.
      {&denis, {0.0, 0.0, 0.0, 0, 0, 0, 0, 0, {}}},
      {&emma, {0.0, 0.0, 0.0, 0, 0, 0, 0, 0, {}}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ok(stats::patient_billing_summary(*c, *k.patient, "2026-01-01", "2026-12-31")), k.expected) << *k.patient;
  }
  // An unknown patient has no allowance to read.
  auto missing = stats::patient_billing_summary(*c, 999, "2026-01-01", "2026-12-31");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CommandError::Kind::Database);
}

TEST_F(Golden, RevenueBucketsPerGranularity) {
  auto c = conn();
  using B = stats::RevenueBucket;
  struct Case {
    const char* name;
    Period period;
    const char* granularity;
    Period comparison;
    std::vector<B> expected;
  };
  const Case cases[] = {
      // First quarter 2026 against the first quarter 2025 (only 1, in
      // February, EUR 55): months in order, one row per currency.
      {"quarter",
       days("2026-01-01", "2026-03-31"),
       "quarter",
       days("2025-01-01", "2025-03-31"),
       {{"Janv", "EUR", 90.0, 1, 1, {}},
        {"Févr", "CHF", 120.0, 1, 0, {}},
        {"Févr", "EUR", 60.0, 1, 0, 55.0},
        {"Mars", "CHF", 120.0, 1, 0, {}},
        {"Mars", "EUR", 60.0, 1, 1, {}}}},
      // March 2026 by week of the month against February: 17 (the 16th) sets
      // W3 EUR's comparison, 12 (the 2nd) W1 CHF's. W2 holds only an unpaid
      // no-show and a cancellation, W3 only sessions to do: zero rows stay.
      {"month",
       days("2026-03-01", "2026-03-31"),
       "month",
       days("2026-02-01", "2026-02-28"),
       {{"W1", "CHF", 120.0, 1, 0, 120.0},
        {"W1", "EUR", 60.0, 1, 0, {}},
        {"W2", "EUR", 0.0, 0, 1, {}},
        {"W3", "EUR", 0.0, 0, 0, 60.0}}},
      // The week across the new year: Wednesday 31 December and Thursday 1
      // January.
      {"week across the new year",
       days("2025-12-29", "2026-01-04"),
       "week",
       days("2025-12-22", "2025-12-28"),
       {{"Wed", "EUR", 90.0, 1, 0, {}}, {"Thu", "EUR", 90.0, 1, 0, {}}}},
      // A year, with July 2025's edge: 2 (30 June 23h30) in Juin, 3 (1 July
      // 00h00) in Juil.
      {"year 2025",
       days("2025-01-01", "2025-12-31"),
       "year",
       kAll,
       {{"Févr", "EUR", 55.0, 1, 0, {}},
        {"Juin", "EUR", 60.0, 1, 0, {}},
        {"Juil", "EUR", 50.0, 1, 0, {}},
        {"Nov", "CHF", 120.0, 1, 0, {}},
        {"Déc", "EUR", 90.0, 1, 0, {}}}},
      {"semester without sessions", days("2024-01-01", "2024-06-30"), "semester", kAll, {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ok(stats::revenue_buckets(*c, k.period, k.granularity, k.comparison)), k.expected) << k.name;
  }
  // Without a range the unreadable 16 has no bucket and is left out; the
  // call does not fail.
  auto all = ok(stats::revenue_buckets(*c, kAll, "year", kAll));
  double eur = 0;
  for (const auto& b : all) eur += b.currency == "EUR" ? b.revenue : 0.0;
  EXPECT_DOUBLE_EQ(eur, 505.0 - 40.0);
}

// Starts stored otherwise than "%Y-%m-%dT%Hh%M" count on the day the date
// functions read from them, in ranges and in every bucket: a 31 February is
// 3 March, a start with a space and a colon is read as written, and a day
// with a negative year (only met without a range) keeps its month.
TEST_F(Golden, StartsWrittenOtherwiseCountOnTheDayTheyRead) {
  for (const char* start : {"2027-02-31T10h00", "2027-04-05 09:30", "2027-04-30T23h59", "-0001-05-01"}) {
    session({alice, start, "completed", "paid", "paid", "in_person", {}, "EUR", 1000, 10.0, {}, {}});
  }
  auto c = conn();
  EXPECT_TRUE(ok(stats::financial_summary(*c, days("2027-02-01", "2027-02-28"), kAll)).empty());
  auto march = ok(stats::financial_summary(*c, days("2027-03-01", "2027-03-03"), kAll));
  ASSERT_EQ(march.size(), 1u);
  EXPECT_DOUBLE_EQ(march[0].total_revenue, 10.0);
  EXPECT_EQ(march[0].session_count, 1u);

  using B = stats::RevenueBucket;
  struct Case {
    Period period;
    const char* granularity;
    std::vector<B> expected;
  };
  const Case cases[] = {
      {days("2027-01-01", "2027-12-31"), "year", {{"Mars", "EUR", 10.0, 1, 0, {}}, {"Avr", "EUR", 20.0, 2, 0, {}}}},
      {days("2027-04-01", "2027-04-30"), "month", {{"W1", "EUR", 10.0, 1, 0, {}}, {"W5", "EUR", 10.0, 1, 0, {}}}},
      // Monday 5 April, Wednesday 3 March, Friday 30 April.
      {days("2027-03-01", "2027-04-30"),
       "week",
       {{"Mon", "EUR", 10.0, 1, 0, {}}, {"Wed", "EUR", 10.0, 1, 0, {}}, {"Fri", "EUR", 10.0, 1, 0, {}}}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ok(stats::revenue_buckets(*c, k.period, k.granularity, kAll)), k.expected) << k.granularity;
  }
  // No golden session falls in May: the negative year's is the only one.
  const auto all = ok(stats::revenue_buckets(*c, kAll, "year", kAll));
  const auto may = std::find_if(all.begin(), all.end(), [](const B& b) { return b.label == "Mai"; });
  ASSERT_NE(may, all.end());
  EXPECT_EQ(*may, (B{"Mai", "EUR", 10.0, 1, 0, {}}));
}

TEST_F(Golden, RevenueByTariffWithSessionsWithoutTariff) {
  auto c = conn();
  using T = stats::TariffRevenue;
  // EUR total 505: Séance 1, 2, 3, 5, 17 = 285; Couple 7, 8 = 180; no tariff
  // 16 = 40 (its own row, no id, "Unknown"). CHF 360 alone.
  EXPECT_EQ(ok(stats::revenue_by_tariff(*c, kAll)),
            (std::vector<T>{{seance_chf, "Séance CHF", "CHF", 360.0, 3, 100.0},
                            {seance, "Séance", "EUR", 285.0, 5, 28500.0 / 50500.0 * 100.0},
                            {couple, "Couple", "EUR", 180.0, 2, 18000.0 / 50500.0 * 100.0},
                            {std::nullopt, "Unknown", "EUR", 40.0, 1, 4000.0 / 50500.0 * 100.0}}));
  // March: 5 (EUR 60) and 13 (CHF 120); the cancelled 9 earns nothing.
  EXPECT_EQ(
      ok(stats::revenue_by_tariff(*c, days("2026-03-01", "2026-03-31"))),
      (std::vector<T>{{seance_chf, "Séance CHF", "CHF", 120.0, 1, 100.0}, {seance, "Séance", "EUR", 60.0, 1, 100.0}}));
  EXPECT_TRUE(ok(stats::revenue_by_tariff(*c, days("2024-01-01", "2024-12-31"))).empty());
}

TEST_F(Golden, PatientFlowAndEngagement) {
  auto c = conn();
  struct Flow {
    Period period;
    stats::PatientFlow expected;
  };
  const Flow flows[] = {
      {days("2026-03-01", "2026-03-31"), {0, 1}},  // Alice (5), seen before
      {days("2026-01-01", "2026-03-31"), {0, 3}},  // Alice, Bruno (7 on 31 Dec), Chloé
      {days("2025-01-01", "2025-12-31"), {3, 0}},  // first year: all new
      {kAll, {3, 0}},                              // no range: every patient with a completed session
      {days("2024-01-01", "2024-12-31"), {0, 0}},
  };
  for (const auto& f : flows) EXPECT_EQ(ok(stats::patient_flow_stats(*c, f.period)), f.expected);

  struct Engagement {
    Period period;
    stats::PatientEngagement expected;
  };
  const Engagement engagements[] = {
      // Counting sessions (not cancelled): Alice 7, Bruno 4 (9 cancelled), Chloé
      // 4; Emma none; Denis deleted.
      {kAll, {4, 1, 3, 0, 3, 1, 0, 0}},
      // March: Alice 5, 6, 15; Bruno 10 (9 cancelled); Chloé 13.
      {days("2026-03-01", "2026-03-31"), {3, 0, 3, 2, 0, 0, 0, 0}},
      // 10 March: Bruno's cancellation only.
      {days("2026-03-10", "2026-03-10"), {1, 1, 0, 0, 0, 0, 0, 0}},
      // An inverted range selects nothing.
      {days("2026-03-31", "2026-03-01"), {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& e : engagements) EXPECT_EQ(ok(stats::patient_engagement(*c, e.period)), e.expected);
}

TEST_F(Golden, TherapyDurations) {
  auto c = conn();
  auto rows = ok(stats::therapy_duration_rows(*c));
  // Alice 2025-02-10 10:00 to 2026-03-02 10:00: 385 days, 5 sessions. Bruno
  // 31 Dec 23:30 to 1 Jan 00:00: 0 days, 3 sessions (16 counts, its start is
  // unreadable). Chloé 2025-11-03 to 2026-02-16: 105 days, 3 sessions.
  EXPECT_EQ(stats::summarize_therapy_durations(rows, std::nullopt, std::nullopt),
            (stats::TherapyDurationStats{3, 490.0 / 3, 0, 385, 105.0, 11.0 / 3, 3, 5, 3.0}));
  // Up to 31 January: Bruno's therapy only (the others end later).
  EXPECT_EQ(stats::summarize_therapy_durations(rows, std::nullopt, std::string("2026-01-31")),
            (stats::TherapyDurationStats{1, 0.0, 0, 0, 0.0, 3.0, 3, 3, 3.0}));
  EXPECT_EQ(stats::summarize_therapy_durations(rows, std::string("2026-04-01"), std::nullopt),
            stats::TherapyDurationStats{});
}

TEST_F(Golden, ModalityStatusAndNoShow) {
  auto c = conn();
  // March: in person 6, 9 (no modality), 10; remote 5, 13, 15.
  EXPECT_EQ(ok(stats::session_modality_stats(*c, "2026-03-01", "2026-03-31")),
            (std::vector<stats::CategoryCount>{{"in_person", 3, 50.0}, {"remote", 3, 50.0}}));
  // Completed 5; to do 10, 15; cancelled or no-show 6, 9, 13.
  EXPECT_EQ(
      ok(stats::session_status_stats(*c, "2026-03-01", "2026-03-31")),
      (std::vector<stats::StatusGroupCount>{
          {"cancelled_no_show", 3, 3.0 / 6 * 100}, {"to_do", 2, 2.0 / 6 * 100}, {"completed", 1, 1.0 / 6 * 100}}));
  EXPECT_TRUE(ok(stats::session_modality_stats(*c, "2026-03-31", "2026-03-01")).empty());
  // March 2026: no-shows 6 and 13 among 5, 6, 13; February: 12 and 17
  // completed; March 2025: nothing.
  EXPECT_EQ(
      ok(stats::no_show_stats(*c, stats::local_today())),
      (stats::NoShowStats{
          {"Mars 2026", 2.0 / 3 * 100, 2, 3}, {"Février 2026", 0.0, 0, 2}, {"Mars 2025", 0.0, 0, 0}, std::nullopt}));
  // January's previous month is December of the year before.
  EXPECT_EQ(ok(stats::no_show_stats(*c, "2026-01-20")).previous_month, (stats::NoShowRate{"Décembre 2025", 0.0, 0, 1}));
}

TEST_F(Golden, UnknownCurrencyFailsTheWholeFigure) {
  session({alice, "2026-03-04T10h00", "completed", "paid", "paid", "remote", seance, "usd", 1000, 10.0, {}, {}});
  auto c = conn();
  auto r = stats::financial_summary(*c, days("2026-03-01", "2026-03-31"), kAll);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Internal error: [session_stats] unknown currency: usd");
}

}  // namespace
