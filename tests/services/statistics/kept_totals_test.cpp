// The statistics read kept totals that every write keeps in step. Here a
// practice takes a few thousand random writes of every kind that changes
// what the figures read (sessions created, changed one by one or many at a
// time, billed, deleted; patients soft-deleted, brought back, added,
// removed and merged into another; tariffs re-priced and the default
// changed; transactions rolled back), and after each batch every statistic
// is asked for over a set of periods and compared with the same figure
// computed in full from the sessions; so are the patient lists, whose
// session counts, latest starts and uses of the allowance come from the
// same totals.
#include <date/date.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database/record_row.h"
#include "database/stats_totals.h"
#include "services/patients/patient_lists.h"
#include "services/statistics/statistics.h"
#include "support/practice_db.h"
#include "support/statistics_reference.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/local_time.h"
#include "util/time_format.h"

namespace {

using namespace tolvarin;
using stats::Period;
namespace ref = test::stats_reference;

// Starts as writers and imports leave them, read ones and unreadable ones.
const std::vector<std::optional<std::string>> kStarts = {
    "2026-03-02T10h00", "2026-03-15T23h59", "2026-03-16T00h00", "2026-02-28T09h30",
    "2026-01-01T00h00", "2025-12-31T23h30", "2025-06-30T08h00", "2025-03-03T10h00",
    "2026-03-09T18h45", "2026-04-01T10h00", "2026-03-01 14:30", "2026-03-01T14:30:00+01:00",
    "2026-02-10",       "2026-02-30T10h00", "pas une date",     "-2026-03-01T10h00",
    std::nullopt};
// "completed" stands twice, so a draw gives it two times in six. An empty optional is bound as
// NULL, which puts sessions without a status among the rows.
const std::vector<std::optional<std::string>> kStatuses = {"completed", "completed", "to_do",
                                                           "cancelled", "no_show",   std::nullopt};
const std::vector<std::optional<std::string>> kPayments = {"paid", "unpaid", std::nullopt};
const std::vector<std::optional<std::string>> kModalities = {"in_person", "remote", std::nullopt};
// EUR fills two of the four places and so comes up in half the draws. MGA is the one currency here
// whose amounts are not multiplied by 100 for the minor columns.
const std::vector<std::string> kCurrencies = {"EUR", "EUR", "CHF", "MGA"};
// Only "invoiced" and "paid" count as billed in the per-year check of compare_patient_lists;
// "pending" and NULL must leave that count alone.
const std::vector<std::optional<std::string>> kBillings = {"invoiced", "paid", "pending", std::nullopt};

// Patients with equal names come in no defined order: compared by id, as
// the records' text.
template <class R>
std::string by_id(std::vector<R> records) {
  // The records are taken by value, so sorting leaves the caller's list in its own order.
  // compare_patient_lists needs that, since it later compares the same list unsorted.
  std::sort(records.begin(), records.end(), [](const R& a, const R& b) { return a.id < b.id; });
  return json::compact(json::encode(records));
}

// Rows of a statement, each as one text of its quoted cells.
std::vector<std::string> lines(db::Connection& c, const std::string& select) {
  // The select must name its one column "line". A failed query is recorded as a test failure and
  // then gives an empty list, so two queries failing alike still cannot pass.
  auto rows = c.query_all(select, {}, [](const db::Row& r) { return r.text("line"); });
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  return rows.value_or(std::vector<std::string>{});
}

// Holds the database, the fixed time and the random source for one test. GoogleTest builds a new
// fixture for each test, so ids and counters start afresh. Writers go through sql() and remember
// the ids they insert; batch() groups writes in a transaction; compare() reads what was committed.
struct Practice : ::testing::Test {
  test::PracticeDb db;
  util::ScopedLocalZone zone{"Europe/Paris"};
  // Time stands at 09:00 UTC on 15 March 2026, so the year taken from the clock in
  // compare_patient_lists is 2026, whenever the test is run.
  util::ScopedClock clock{
      std::make_shared<util::ManualClock>(date::sys_days(date::year(2026) / 3 / 15) + std::chrono::hours(9))};
  // A fixed seed makes a failing run repeatable with the same standard library; the distributions
  // may draw differently in another one. Adding or removing a draw anywhere shifts every later
  // choice.
  std::mt19937 random{20260315};
  // Ids are added and never taken out, even when their row is deleted or its insert rolled back. A
  // pick may therefore name a missing row: an update or delete then touches nothing, and a session
  // pointing to a missing patient or tariff is refused by the foreign key.
  std::vector<std::int64_t> patients, tariffs, sessions;
  // One counter serves patients, tariffs and sessions, and a rollback does not wind it back, so no
  // number is handed out twice within a test.
  int legacy = 0;

  template <class T>
  const T& pick(const std::vector<T>& from) {
    // Both bounds are inclusive, hence size() - 1. The list must not be empty: the subtraction
    // would wrap round to the largest size_t, so callers check first.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(random); }
  template <class T>
  std::optional<T> maybe(double p, T value) {
    // The value is worked out by the caller before the draw, so only its presence is random here.
    return chance(p) ? std::optional<T>(value) : std::nullopt;
  }

  // A statement that the foreign keys may refuse (a session naming a patient
  // that was removed, a patient or tariff that sessions still name): refused
  // writes leave the totals as they were, which the comparison checks too.
  // Nothing else may refuse a write.
  bool sql(db::Connection& c, const std::string& statement, db::Params params = {}) {
    // True means the statement ran, not that it changed a row: an update of a deleted id also
    // succeeds. The add functions read last_insert_rowid() only on true, because a refused insert
    // would leave the id of an earlier row there.
    auto r = c.execute(statement, params);
    if (!r) {
      EXPECT_NE(r.error().message.find("FOREIGN KEY"), std::string::npos) << r.error().message;
    }
    return r.has_value();
  }

  // All patients get the same name, so name order cannot tell them apart; this is why the lists
  // are put in id order by by_id before they are compared with the reference.
  void add_patient(db::Connection& c) {
    if (sql(c,
            "INSERT INTO patient (legacy_id, first_name, last_name, mutuelle_sessions, created_at, updated_at) "
            "VALUES (?1, 'P', 'RANDOM', 2, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
            {"p-" + std::to_string(++legacy)})) {
      patients.push_back(c.last_insert_rowid());
    }
  }

  void add_tariff(db::Connection& c) {
    const std::string currency = pick(kCurrencies);
    const bool minor = chance(0.7);
    // Gives 40, 50, 60, 70 or 80. With 60, amount_minor is 6000 for EUR or CHF and 60 for MGA, or
    // NULL in three cases out of ten. The plain amount is left out by a separate draw, so a tariff
    // may have either amount, both or neither.
    const int amount = 40 + static_cast<int>(random() % 5) * 10;
    if (sql(c,
            "INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, is_cancellation, "
            "is_default, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, 0, '2025-01-01T00:00:00+00:00')",
            {"t-" + std::to_string(++legacy), maybe(0.9, std::string("Tarif")), maybe(0.9, double(amount)),
             minor ? db::Param(std::int64_t(amount) * (currency == "MGA" ? 1 : 100)) : db::Param(nullptr), currency,
             chance(0.2)})) {
      tariffs.push_back(c.last_insert_rowid());
    }
  }

  std::optional<std::int64_t> some_tariff() {
    // No tariff is a valid answer, bound as NULL. The empty check comes first because pick()
    // cannot take an empty list.
    if (tariffs.empty() || chance(0.15)) return std::nullopt;
    return pick(tariffs);
  }
  std::optional<std::int64_t> some_patient() {
    if (patients.empty() || chance(0.05)) return std::nullopt;
    return pick(patients);
  }

  // Parameters are bound by number, not by column order: ?13, the billing status, comes last in
  // the list but is written between payment status and tariff. Keep the numbers in step when
  // adding a column.
  void add_session(db::Connection& c) {
    const std::string currency = pick(kCurrencies);
    const std::int64_t f = currency == "MGA" ? 1 : 100;
    // Gives 50, 55, 60 or 65. The billed amounts are 5 lower than the tariff amounts, so reading
    // the wrong one changes the figure: for 60 EUR, 5500 billed against 6000 from the tariff. Each
    // of the four amount columns is filled or left NULL by its own draw.
    const std::int64_t amount = 50 + static_cast<std::int64_t>(random() % 4) * 5;
    if (sql(c,
            "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
            "payment_status, billing_status, tariff_id, currency, billed_amount_minor, billed_amount, "
            "tariff_amount_minor, tariff_amount, created_at, updated_at) VALUES (?1, ?2, ?3, 50, ?4, 'follow_up', "
            "?5, ?6, ?13, ?7, ?8, ?9, ?10, ?11, ?12, '2025-01-01T00:00:00+00:00', "
            "'2025-01-01T00:00:00+00:00')",
            {"s-" + std::to_string(++legacy), some_patient(), pick(kStarts), pick(kModalities), pick(kStatuses),
             pick(kPayments), some_tariff(), currency, maybe(0.2, (amount - 5) * f), maybe(0.25, double(amount - 5)),
             maybe(0.5, amount * f), maybe(0.6, double(amount)), pick(kBillings)})) {
      sessions.push_back(c.last_insert_rowid());
    }
  }

  void change_session(db::Connection& c) {
    if (sessions.empty()) return;
    const std::int64_t id = pick(sessions);
    // Values 0 to 8 each have a case; 9 falls to the default, so one change in ten is a delete.
    switch (random() % 10) {
      case 0:
        sql(c, "UPDATE session SET status = ?1 WHERE id = ?2", {pick(kStatuses), id});
        break;
      case 8:
        sql(c, "UPDATE session SET billing_status = ?1 WHERE id = ?2", {pick(kBillings), id});
        break;
      case 1:
        sql(c, "UPDATE session SET payment_status = ?1 WHERE id = ?2", {pick(kPayments), id});
        break;
      case 2:
        sql(c, "UPDATE session SET date_start = ?1 WHERE id = ?2", {pick(kStarts), id});
        break;
      case 3:
        sql(c, "UPDATE session SET patient_id = ?1 WHERE id = ?2", {some_patient(), id});
        break;
      case 4:
        // The amounts held on the session are cleared with the change, so those of the previous
        // tariff do not stay beside the new one.
        sql(c, "UPDATE session SET tariff_id = ?1, tariff_amount_minor = NULL, tariff_amount = NULL WHERE id = ?2",
            {some_tariff(), id});
        break;
      case 5:
        if (chance(0.5)) {
          // Only the currency changes; stored amounts stay as they are. A billed minor amount of
          // 5500 moved from EUR to MGA remains 5500.
          sql(c, "UPDATE session SET currency = ?1 WHERE id = ?2", {pick(kCurrencies), id});
        } else {
          // The two amounts are drawn apart, so the session may end with both, one or neither, and
          // 4500 is written whatever its currency.
          sql(c, "UPDATE session SET billed_amount_minor = ?1, billed_amount = ?2 WHERE id = ?3",
              {maybe(0.5, std::int64_t(4500)), maybe(0.5, 45.0), id});
        }
        break;
      case 6:
        sql(c, "UPDATE session SET modality = ?1, email_status = 'sent' WHERE id = ?2", {pick(kModalities), id});
        break;
      case 7:
        // Every column a figure reads, written with the values it already has.
        sql(c,
            "UPDATE session SET patient_id = patient_id, date_start = date_start, status = status, "
            "payment_status = payment_status, billed_amount = billed_amount WHERE id = ?1",
            {id});
        break;
      default:
        sql(c, "DELETE FROM session WHERE id = ?1", {id});
        break;
    }
  }

  // Many rows in one statement, as the bulk changes and imports write.
  void change_many(db::Connection& c) {
    // With no session yet, a list holding 0 stands in, since pick() needs an element. The result
    // must be copied: pick() returns a reference into a temporary list that is gone after this
    // line.
    const auto low = pick(sessions.empty() ? std::vector<std::int64_t>{0} : sessions);
    switch (random() % 4) {
      case 0:
        // BETWEEN includes both ends, so up to 26 rows change: from 40, ids 40 to 65. Gaps left by
        // deleted sessions make it fewer.
        sql(c, "UPDATE session SET payment_status = 'paid' WHERE id BETWEEN ?1 AND ?1 + 25", {low});
        break;
      case 1:
        // Touches about one session in seven, spread over the whole table rather than side by
        // side: from id 10, the rows 3, 10, 17 and so on.
        sql(c, "UPDATE session SET status = 'completed', modality = 'remote' WHERE id % 7 = ?1 % 7", {low});
        break;
      case 2:
        sql(c,
            "UPDATE session SET billing_status = 'pending', billed_amount = NULL, billed_amount_minor = NULL "
            "WHERE id BETWEEN ?1 AND ?1 + 10",
            {low});
        break;
      default:
        sql(c, "DELETE FROM session WHERE id BETWEEN ?1 AND ?1 + 5", {low});
        break;
    }
  }

  void change_patient_or_tariff(db::Connection& c) {
    // Cases 0 to 5 and 7 are written out; 6 alone reaches the default and adds a tariff.
    switch (random() % 8) {
      case 0:
        if (!patients.empty()) {
          sql(c, "UPDATE patient SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = ?1", {pick(patients)});
        }
        break;
      case 7:
        // A merge: every session of one patient goes to another, and the
        // first is deleted.
        if (!patients.empty()) {
          const std::int64_t from = pick(patients);
          const std::int64_t into = pick(patients);
          sql(c, "UPDATE session SET patient_id = ?1 WHERE patient_id = ?2", {into, from});
          // Both picks can be the same patient. The update above then rewrites equal values, and
          // the patient must not be marked as deleted.
          if (from != into) {
            sql(c, "UPDATE patient SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = ?1", {from});
          }
        }
        break;
      case 1:
        if (!patients.empty()) sql(c, "UPDATE patient SET deleted_at = NULL WHERE id = ?1", {pick(patients)});
        break;
      case 2:
        add_patient(c);
        break;
      case 3:
        // Refused while the patient has sessions.
        if (!patients.empty()) sql(c, "DELETE FROM patient WHERE id = ?1", {pick(patients)});
        break;
      case 4:
        if (!tariffs.empty()) {
          sql(c, "UPDATE tariff SET amount = ?1, amount_minor = ?2 WHERE id = ?3",
              {maybe(0.8, 75.0), maybe(0.6, std::int64_t(7500)), pick(tariffs)});
        }
        break;
      case 5:
        if (!tariffs.empty()) {
          // The old default is cleared before the new one is set; the other way round would clear
          // both. If the picked id was lost in a rollback, the second update matches nothing and
          // no tariff is the default.
          sql(c, "UPDATE tariff SET is_default = 0 WHERE is_default = 1");
          sql(c, "UPDATE tariff SET is_default = 1 WHERE id = ?1", {pick(tariffs)});
        }
        break;
      default:
        add_tariff(c);
        break;
    }
  }

  void one_write(db::Connection& c) {
    // Out of 20, 8 add a session, 7 change one, 2 change many and 3 touch patients or tariffs.
    // Additions must stay well ahead of deletions for the practice to grow past the 500 sessions
    // checked at the end of the test.
    const int kind = static_cast<int>(random() % 20);
    if (kind < 8) {
      add_session(c);
    } else if (kind < 15) {
      change_session(c);
    } else if (kind < 17) {
      change_many(c);
    } else {
      change_patient_or_tariff(c);
    }
  }

  // A batch of writes in one transaction, sometimes rolled back whole.
  void batch() {
    auto c = db.connection();
    // Immediate takes SQLite's write lock at once instead of at the first write. Every write of
    // the batch must use this same connection to be part of the transaction.
    auto tx = c->transaction(db::TransactionMode::Immediate);
    // A failed ASSERT leaves only batch(), not the test; the HasFailure() check in the test's loop
    // is what stops the run.
    ASSERT_TRUE(tx.has_value());
    const int writes = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < writes; ++i) one_write(*c);
    if (chance(0.1)) {
      ASSERT_TRUE(tx->rollback().has_value());
    } else {
      ASSERT_TRUE(tx->commit().has_value());
    }
  }

  // The per-patient totals the lists read, and both lists, against the same
  // computed from the sessions.
  void compare_patient_lists(db::Connection& c, const std::vector<patients::PatientListItem>& listed) {
    // Patients at zero sessions are left out because GROUP BY gives no row for them. quote() keeps
    // a NULL start visible, where joining a bare NULL would make the whole line NULL. MAX compares
    // starts as text, so for a patient with "2026-04-01T10h00" and "pas une date" the latest is
    // "pas une date".
    EXPECT_EQ(lines(c, "SELECT quote(x.patient_id) || '|' || quote(x.last_start) AS line FROM " +
                           std::string(db::kStatsPatientTable) + " x WHERE x.sessions > 0 ORDER BY 1"),
              lines(c,
                    "SELECT quote(patient_id) || '|' || quote(MAX(date_start)) AS line FROM session WHERE "
                    "patient_id IS NOT NULL GROUP BY patient_id ORDER BY 1"));
    // The year is just the first four characters of the start, readable or not:
    // "-2026-03-01T10h00" counts under "-202". Sessions with a NULL start have no year and are
    // left out.
    EXPECT_EQ(lines(c, "SELECT quote(patient_id) || '|' || quote(year) || '|' || billed AS line FROM " +
                           std::string(db::kStatsPatientYearTable) + " WHERE billed != 0 ORDER BY 1"),
              lines(c,
                    "SELECT quote(patient_id) || '|' || quote(substr(date_start, 1, 4)) || '|' || COUNT(*) AS line "
                    "FROM session WHERE patient_id IS NOT NULL AND substr(date_start, 1, 4) IS NOT NULL AND "
                    "billing_status IN ('invoiced', 'paid') GROUP BY patient_id, substr(date_start, 1, 4) "
                    "ORDER BY 1"));

    auto all_full = ref::patient_list(c);
    ASSERT_TRUE(all_full.has_value()) << all_full.error().display();
    EXPECT_EQ(by_id(listed), by_id(*all_full));
    auto all_written = patients::write_patient_list(c);
    ASSERT_TRUE(all_written.has_value()) << all_written.error().display();
    // No sorting here: the written answer must match the queried list in order as well as content.
    EXPECT_EQ(json::compact(json::encode(all_written->answer)), json::compact(json::encode(listed)));

    // The reference takes the year as an argument while the query takes none, so the year is read
    // from the same fixed clock.
    const std::string year = util::format_utc_date(util::now()).substr(0, 4);
    auto remaining = patients::query_patients_with_remaining_mutuelle(c);
    ASSERT_TRUE(remaining.has_value()) << remaining.error().display();
    auto remaining_full = ref::patients_with_remaining_mutuelle(c, year);
    ASSERT_TRUE(remaining_full.has_value()) << remaining_full.error().display();
    EXPECT_EQ(by_id(*remaining), by_id(*remaining_full));
    auto remaining_written = patients::write_patients_with_remaining_mutuelle(c);
    ASSERT_TRUE(remaining_written.has_value()) << remaining_written.error().display();
    EXPECT_EQ(json::compact(json::encode(remaining_written->answer)), json::compact(json::encode(*remaining)));
  }

  // Every statistic, over every kind of period, against the full
  // computation.
  void compare(const std::string& when) {
    SCOPED_TRACE(when);
    auto c = db.connection();
    // In order: no bounds, an open end, one month, two whole years, a single day, and a period
    // whose start lies after its end.
    const std::vector<Period> periods = {
        {},
        {std::string("2026-03-01"), std::nullopt},
        {std::string("2026-03-01"), std::string("2026-03-31")},
        {std::string("2025-01-01"), std::string("2026-12-31")},
        {std::string("2026-03-15"), std::string("2026-03-15")},
        {std::string("2026-04-01"), std::string("2026-03-01")},
    };
    const std::vector<Period> comparisons = {{},
                                             {std::string("2026-02-01"), std::string("2026-02-28")},
                                             {std::string("2025-01-01"), std::string("2025-12-31")}};
    // 15 March 2026 is a Sunday and the 16th a Monday, with starts at 23h59 and 00h00 on either
    // side of that midnight. 1 January is a Thursday, so its week reaches back into 2025, where a
    // start at 23h30 on 31 December lies.
    for (const auto& today : {"2026-03-15", "2026-03-16", "2026-01-01"}) {
      const auto week = stats::week_of(today);
      EXPECT_EQ(stats::dashboard_stats(*c, week, today, false, true),
                ref::dashboard_stats(*c, week, today, false, true))
          << today;
      EXPECT_EQ(stats::no_show_stats(*c, today), ref::no_show_stats(*c, today)) << today;
    }
    EXPECT_EQ(stats::latest_activity_date(*c), ref::latest_activity_date(*c));
    // The patient list's session counts come from the same totals.
    const auto listed = patients::query_patient_list(*c);
    // Stops this comparison here, as the loop and compare_patient_lists below read the list.
    ASSERT_TRUE(listed.has_value());
    for (const auto& patient : *listed) {
      EXPECT_EQ(
          static_cast<std::int64_t>(patient.session_count),
          c->query_value<std::int64_t>("SELECT COUNT(*) FROM session WHERE patient_id = ?1", {patient.id}).value())
          << patient.id;
    }
    compare_patient_lists(*c, *listed);
    // These rows do not depend on a period, so they are read once and summarised for each one
    // below.
    const auto therapies = stats::therapy_duration_rows(*c);
    const auto therapies_in_full = ref::therapy_duration_rows(*c);
    ASSERT_EQ(therapies.has_value(), therapies_in_full.has_value());
    for (const auto& p : periods) {
      if (therapies) {
        // Both sides go through the same summarising function; what is put to the test is the rows
        // it is given.
        EXPECT_EQ(stats::summarize_therapy_durations(*therapies, p.from, p.to),
                  stats::summarize_therapy_durations(*therapies_in_full, p.from, p.to));
      }
    }
    for (std::size_t i = 0; i < periods.size(); ++i) {
      const Period& p = periods[i];
      SCOPED_TRACE("period " + std::to_string(i));
      for (const auto& k : comparisons) {
        // Whole results are compared, errors included: if both sides fail, the errors must be
        // equal too. Six periods by three comparisons make 18 pairs, and the buckets repeat each
        // for every granularity.
        EXPECT_EQ(stats::financial_summary(*c, p, k), ref::financial_summary(*c, p, k));
        for (std::string_view g : stats::kGranularities) {
          EXPECT_EQ(stats::revenue_buckets(*c, p, g, k), ref::revenue_buckets(*c, p, g, k)) << g;
        }
      }
      EXPECT_EQ(stats::revenue_by_tariff(*c, p), ref::revenue_by_tariff(*c, p));
      EXPECT_EQ(stats::patient_flow_stats(*c, p), ref::patient_flow_stats(*c, p));
      EXPECT_EQ(stats::patient_engagement(*c, p), ref::patient_engagement(*c, p));
      // These two take plain dates, so the periods with an open side are skipped; four of the six
      // remain.
      if (p.from && p.to) {
        EXPECT_EQ(stats::session_modality_stats(*c, *p.from, *p.to), ref::session_modality_stats(*c, *p.from, *p.to));
        EXPECT_EQ(stats::session_status_stats(*c, *p.from, *p.to), ref::session_status_stats(*c, *p.from, *p.to));
      }
    }
  }
};

TEST_F(Practice, EveryStatisticEqualsTheFullComputationAfterRandomWrites) {
  {
    auto c = db.connection();
    // Added outside any rolled-back batch, so the patient and tariff lists are never empty once
    // the random writes begin.
    for (int i = 0; i < 12; ++i) add_patient(*c);
    for (int i = 0; i < 5; ++i) add_tariff(*c);
    ASSERT_TRUE(c->execute("UPDATE tariff SET is_default = 1 WHERE id = ?1", {tariffs.front()}).has_value());
  }
  // Batches hold 1 to 12 writes, 6.5 on average, so about 3250 in all. A comparison after every
  // 25th batch makes 20.
  constexpr int kBatches = 500;
  for (int b = 1; b <= kBatches; ++b) {
    batch();
    if (b % 25 == 0) compare("after batch " + std::to_string(b));
    // Ends at the first failing batch or comparison, so later output does not bury the first
    // difference.
    if (HasFailure()) return;
  }
  auto c = db.connection();
  // Makes sure the comparisons ran on a practice of real size; on a nearly empty table equal
  // figures would prove little.
  EXPECT_GT(c->query_value<std::int64_t>("SELECT COUNT(*) FROM session").value_or(0), 500);
}

TEST_F(Practice, AnUnknownCurrencyFailsTheFigureAsTheFullComputationDoes) {
  auto c = db.connection();
  add_patient(*c);
  // The table accepts 'usd', so the insert must succeed and the failure appears only when a figure
  // is read. The session is completed, paid and billed.
  ASSERT_TRUE(c->execute("INSERT INTO session (legacy_id, patient_id, date_start, status, payment_status, "
                         "currency, billed_amount_minor) VALUES ('x', ?1, '2026-03-02T10h00', 'completed', 'paid', "
                         "'usd', 100)",
                         {patients.front()})
                  .has_value());
  const auto expected = ref::financial_summary(*c, {}, {});
  // Without this check, two successful results that happen to be equal would satisfy the
  // comparison below, and the failing path would go untested.
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(stats::financial_summary(*c, {}, {}), expected);
  EXPECT_EQ(stats::revenue_buckets(*c, {}, "year", {}), ref::revenue_buckets(*c, {}, "year", {}));
  EXPECT_EQ(stats::revenue_by_tariff(*c, {}), ref::revenue_by_tariff(*c, {}));
}

}  // namespace
