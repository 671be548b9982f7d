/*
 * Tests seed tables through one-line insert helpers that return the new row's id, run a scan or an
 * import on the same database, then query single values or compare text dumps taken before and
 * after. The helpers all reach the database through the fixture's db member, and each takes a
 * connection for the length of its own call. Seeding has to come before the import that should
 * find the rows, and a dump shows an import's writes only after its commit.
 */
#pragma once
// A practice database for the import tests, with the clock pinned at
// 2026-03-10T12:00:00Z, plain-SQL helpers for the rows other areas own, the
// imports run as their commands run them (inside one IMMEDIATE transaction),
// and a snapshot of every stored row to show what an import changed.
#include <date/date.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "database/pool.h"
#include "services/imports/booking_import.h"
#include "services/imports/booking_scan.h"
#include "services/imports/transaction_import.h"
#include "support/practice_db.h"
#include "util/clock.h"

namespace tolvarin::test {

// Adding 12h to a whole UTC day gives noon. Tests compare written timestamps and "upcoming" rows
// against this instant, so moving it changes their expected values.
inline util::SystemTime import_now() {
  using namespace std::chrono_literals;
  return date::sys_days(date::year(2026) / 3 / 10) + 12h;
}

// Every row of every table but the planner's statistics, table by table in
// name order, rows in storage order, one line each.
inline std::string dump_rows(db::Connection& conn) {
  sqlite3* raw = conn.raw();
  std::string out;
  auto each_row = [&](const std::string& query, auto&& on_row) {
    sqlite3_stmt* st = nullptr;
    // If the statement cannot be prepared, st stays null: the step loop then ends at once and
    // finalizing null does nothing, so the test fails with the query text rather than crashing.
    EXPECT_EQ(sqlite3_prepare_v2(raw, query.c_str(), -1, &st, nullptr), SQLITE_OK) << query;
    while (sqlite3_step(st) == SQLITE_ROW) on_row(st);
    sqlite3_finalize(st);
  };
  // A table without rowid is read in the order of its key, its storage order.
  std::vector<std::pair<std::string, bool>> tables;
  // The wr column is 1 for tables declared WITHOUT ROWID. The type filter leaves out views and
  // virtual tables.
  each_row(
      "SELECT name, wr FROM pragma_table_list WHERE schema = 'main' AND type = 'table' AND name NOT LIKE "
      "'sqlite_stat%' AND name != 'sqlite_schema' ORDER BY name",
      [&](sqlite3_stmt* st) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int(st, 1) != 0);
      });
  for (const auto& [table, without_rowid] : tables) {
    out += "== " + table + "\n";
    // Tables without rowid have no such column to sort by, so naming it there would make the query
    // fail.
    each_row("SELECT * FROM \"" + table + "\"" + (without_rowid ? "" : " ORDER BY rowid"), [&](sqlite3_stmt* st) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // SQLite returns a null pointer for an SQL NULL, which must not be appended as a string. A
        // row holding 1, NULL and 'a' becomes "1|NULL|a|".
        const unsigned char* text = sqlite3_column_text(st, i);
        out += text ? reinterpret_cast<const char*>(text) : "NULL";
        out += '|';
      }
      out += '\n';
    });
  }
  return out;
}

struct ImportFixture : ::testing::Test {
  PracticeDb db;
  util::ScopedClock clock{std::make_shared<util::ManualClock>(import_now())};
  // One counter serves every kind of row, so keys never repeat within a test: after three tariffs
  // the first patient gets "patient-4".
  int legacy = 0;

  // The row id is read on the connection that ran the statement, because SQLite keeps it per
  // connection. It means something only after an insert; callers that update or delete ignore it.
  std::int64_t sql(const std::string& statement, db::Params params = {}) {
    auto conn = db.connection();
    auto r = conn->execute(statement, params);
    EXPECT_TRUE(r.has_value()) << statement << ": " << (r ? "" : r.error().message);
    return conn->last_insert_rowid();
  }
  template <class T>
  T value(const std::string& query, db::Params params = {}) {
    auto conn = db.connection();
    auto r = conn->query_value<T>(query, params);
    EXPECT_TRUE(r.has_value()) << query << ": " << (r ? "" : r.error().message);
    // A failed read is recorded as a test failure and yields 0 or an empty string, so the test
    // runs on.
    return r ? *r : T{};
  }

  std::int64_t add_patient(const std::string& first, const std::string& last,
                           std::optional<std::string> birth = std::nullopt,
                           std::optional<std::string> email = std::nullopt,
                           std::optional<std::string> phone = std::nullopt) {
    return sql(
        "INSERT INTO patient (legacy_id, first_name, last_name, birth_date, email, phone, mutuelle_sessions, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, '2025-01-01T00:00:00+00:00', "
        "'2025-01-01T00:00:00+00:00')",
        {"patient-" + std::to_string(++legacy), first, last, birth, email, phone});
  }
  // The amount is given in minor units and stored both ways: 6000 becomes 60.0 in amount and 6000
  // in amount_minor.
  std::int64_t add_tariff(const std::string& label, std::int64_t amount_minor, bool cancellation = false,
                          bool is_default = false, bool active = true) {
    return sql(
        "INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, is_cancellation, "
        "is_default, created_at) VALUES (?1, ?2, ?3, ?4, 'EUR', ?5, ?6, ?7, '2025-01-01T00:00:00+00:00')",
        {"tariff-" + std::to_string(++legacy), label, static_cast<double>(amount_minor) / 100, amount_minor, active,
         cancellation, is_default});
  }
  // The billing argument sets billing_status only; payment_status is 'unpaid' for every seeded
  // session.
  std::int64_t add_session(std::int64_t patient, const std::string& start, const std::string& status = "completed",
                           const std::string& billing = "pending", const std::string& motive = "follow_up") {
    return sql(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, billing_status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 50, 'in_person', ?4, ?5, 'unpaid', ?6, '2025-01-01T00:00:00+00:00', "
        "'2025-01-01T00:00:00+00:00')",
        {"session-" + std::to_string(++legacy), patient, start, motive, status, billing});
  }
  // The local id is text, so a link can hold either an integer key turned into a string or an
  // older legacy_id.
  void link(const std::string& kind, const std::string& local_id, const std::string& external_id) {
    sql("INSERT INTO external_mapping (legacy_id, local_id, external_id, source, entity_type, created_at) "
        "VALUES (?1, ?2, ?3, 'doctolib', ?4, '2025-01-01T00:00:00')",
        {"link-" + std::to_string(++legacy), local_id, external_id, kind});
  }

  // Every row of every table (planner statistics aside), one line per row.
  std::string snapshot() {
    auto conn = db.connection();
    return dump_rows(*conn);
  }

  // The appointment import as its command runs it.
  CommandResult<imports::DoctolibImportResult> import_bookings(const imports::DoctolibImportInput& input,
                                                               const std::string& request_id = "request-1") {
    auto conn = db.connection();
    auto tx = conn->transaction(db::TransactionMode::Immediate);
    EXPECT_TRUE(tx.has_value());
    auto r = imports::run_booking_import(*conn, input, request_id);
    // Rows rejected one by one are reported inside a successful result and still commit; only an
    // error of the whole call skips the commit.
    if (r) {
      EXPECT_TRUE(tx->commit().has_value());
    }
    return r;
  }
  CommandResult<imports::DoctolibScanResult> scan_bookings(const std::string& csv) {
    auto conn = db.connection();
    return imports::scan_booking_csv(*conn, csv);
  }
  CommandResult<imports::TransactionImportResult> import_transactions(const imports::TransactionImportInput& input) {
    auto conn = db.connection();
    auto tx = conn->transaction(db::TransactionMode::Immediate);
    EXPECT_TRUE(tx.has_value());
    // The import time is passed in as text here, and must stay equal to the instant import_now()
    // returns.
    auto r = imports::run_transaction_import(*conn, input, "2026-03-10T12:00:00+00:00");
    if (r) {
      EXPECT_TRUE(tx->commit().has_value());
    }
    return r;
  }
};

}  // namespace tolvarin::test
