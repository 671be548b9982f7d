#include "support/practice_db.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "database/open.h"
#include "util/random.h"

namespace tolvarin::test {

PracticeDb::PracticeDb() {
  // The test's own pool gathers no planner statistics: the first gathering
  // creates their table, a schema change that would land at a random moment
  // of the test, under the very statement it checks. The pools the program
  // opens (open_again) gather them as always.
  db::PoolConfig config;
  config.background_upkeep = false;
  auto h = db::open_pool_with_key(dir_ / "quenterra.db3", util::random_secret<32>(), config);
  if (!h) {
    ADD_FAILURE() << h.error().display();
    std::abort();
  }
  handle_ = std::move(*h);
}

db::DatabaseHandle PracticeDb::open_again() const {
  auto h = db::open_pool_with_key(handle_.path, handle_.master_key);
  if (!h) {
    ADD_FAILURE() << h.error().display();
    std::abort();
  }
  return std::move(*h);
}

db::PooledConnection PracticeDb::connection() const {
  auto c = db::pooled_connection(handle_);
  if (!c) {
    ADD_FAILURE() << c.error().display();
    std::abort();
  }
  return std::move(*c);
}

std::int64_t PracticeDb::add_tariff(const std::string& label, bool active) {
  auto conn = connection();
  auto r = conn->execute(
      "INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, created_at) "
      "VALUES (?1, ?2, 60, 6000, 'EUR', ?3, '2026-01-01T00:00:00+00:00')",
      {"tariff-" + std::to_string(++next_legacy_), label, active});
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return conn->last_insert_rowid();
}

std::int64_t PracticeDb::add_session(const SessionRow& s) {
  auto conn = connection();
  auto r = conn->execute(
      "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
      "payment_status, billing_status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 50, 'in_person', 'follow_up', ?4, 'unpaid', ?5, ?6, ?6)",
      {"session-" + std::to_string(++next_legacy_), s.patient_id, s.date_start, s.status, s.billing_status,
       "2026-01-01T00:00:00+00:00"});
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return conn->last_insert_rowid();
}

}  // namespace tolvarin::test
