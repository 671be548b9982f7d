// The statistics totals at opening: made from the sessions when a file lacks
// them or holds them to another definition, left alone when they are up to
// date, and the same whether made at once or kept up by the writes.
#include "database/stats_totals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/open.h"
#include "database/pool.h"
#include "db_fixture.h"

namespace {

using namespace tolvarin;

using test::open_ok;

// Every row of the tables that holds something (a row that writes
// brought back to nothing counts as no row).
std::vector<std::string> totals(db::Connection& c) {
  std::vector<std::string> out;
  const std::pair<std::string_view, std::string_view> tables[] = {
      {db::kStatsDayTable, "sessions > 0"},
      {db::kStatsTariffTable, "paid + cancelled_unpriced + no_show_unpriced > 0"},
      {db::kStatsPatientTable, "sessions > 0 OR first_time IS NOT NULL OR last_start IS NOT NULL"},
      {db::kStatsPatientYearTable, "billed != 0"}};
  for (const auto& [table, holds] : tables) {
    std::string line("'");
    line.append(table).append("'");
    for (const auto& column : test::column_names(c, std::string(table))) line += " || '|' || quote(" + column + ")";
    auto rows = c.query_all(
        "SELECT " + line + " AS line FROM " + std::string(table) + " WHERE " + std::string(holds) + " ORDER BY line",
        {}, [](const db::Row& r) { return r.text("line"); });
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
    for (auto& row : rows.value_or(std::vector<std::string>{})) out.push_back(std::move(row));
  }
  return out;
}

// A few patients and sessions written through the triggers, then changed.
void write_practice(db::Connection& c) {
  ASSERT_TRUE(c.exec(R"sql(
    INSERT INTO tariff (id, legacy_id, label, amount, amount_minor, currency, is_active, created_at)
      VALUES (100, 't1', 'Séance', 60, NULL, 'EUR', 1, '2025-01-01');
    INSERT INTO patient (id, legacy_id, first_name, last_name, created_at, updated_at)
      VALUES (1, 'p1', 'A', 'A', '2025-01-01', '2025-01-01'), (2, 'p2', 'B', 'B', '2025-01-01', '2025-01-01');
    INSERT INTO session (legacy_id, patient_id, date_start, status, payment_status, modality, tariff_id, currency,
                         billed_amount_minor, billing_status) VALUES
      ('s1', 1, '2026-03-02T10h00', 'completed', 'paid', 'remote', 100, 'EUR', 5000, 'paid'),
      ('s2', 1, '2026-03-09T10h00', 'completed', 'paid', NULL, 100, 'EUR', NULL, 'invoiced'),
      ('s3', 2, '2026-03-09T11h00', 'no_show', NULL, 'in_person', 100, 'CHF', NULL, 'pending'),
      ('s4', 2, 'pas une date', 'cancelled', 'unpaid', NULL, NULL, 'EUR', 3000, 'invoiced'),
      ('s5', NULL, '2026-03-10T09h00', 'to_do', 'unpaid', NULL, NULL, 'EUR', NULL, 'paid'),
      ('s6', 1, '2025-12-30T10h00', 'completed', 'paid', NULL, 100, 'EUR', NULL, 'paid');
    UPDATE session SET date_start = '2026-04-01T10h00' WHERE legacy_id = 's2';
    UPDATE session SET billing_status = 'paid' WHERE legacy_id = 's3';
    UPDATE session SET date_start = '2026-01-05T10h00' WHERE legacy_id = 's6';
    UPDATE patient SET deleted_at = '2026-03-20' WHERE id = 2;
    DELETE FROM session WHERE legacy_id = 's1';
  )sql")
                  .has_value());
}

TEST(StatsTotals, TotalsMadeAtOnceEqualThoseTheWritesKept) {
  test::KeyedDb db;
  std::vector<std::string> kept;
  {
    auto h = open_ok(db);
    auto c = db::pooled_connection(h).value();
    write_practice(*c);
    kept = totals(*c);
    ASSERT_FALSE(kept.empty());
    ASSERT_TRUE(db::drop_statistics_totals(*c).has_value());
  }
  auto h = open_ok(db);
  auto c = db::pooled_connection(h).value();
  EXPECT_EQ(totals(*c), kept);
}

TEST(StatsTotals, OpeningMakesThemAgainOnlyWhenMissingOrMadeOtherwise) {
  struct Case {
    const char* name;
    const char* change;  // what an earlier build (or a damaged file) left
    bool made_again;
  };
  const Case cases[] = {
      {"up to date", "", false},
      {"no totals at all",
       "DROP TABLE stats_day_totals; DROP TABLE stats_tariff_totals; "
       "DROP TABLE stats_patient_totals; DROP TABLE stats_patient_year_totals; DROP TABLE stats_totals_meta;",
       true},
      {"another definition", "UPDATE stats_totals_meta SET definition = 'earlier';", true},
      {"a trigger missing", "DROP TRIGGER stats_totals_patient_update;", true},
      {"no definition", "DELETE FROM stats_totals_meta;", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::KeyedDb db;
    std::vector<std::string> right;
    {
      auto h = open_ok(db);
      auto c = db::pooled_connection(h).value();
      write_practice(*c);
      right = totals(*c);
      // A figure that no longer matches the sessions shows whether the
      // opening made the totals again.
      ASSERT_TRUE(c->exec("UPDATE stats_day_totals SET sessions = sessions + 7").has_value());
      ASSERT_TRUE(c->exec(k.change).has_value());
    }
    auto h = open_ok(db);
    auto c = db::pooled_connection(h).value();
    EXPECT_EQ(totals(*c) == right, k.made_again);
    EXPECT_EQ(c->query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'").value(), 8);
  }
}

}  // namespace
