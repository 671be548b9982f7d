#pragma once
// A fresh practice database for service and command tests: a keyed file in
// its own temporary folder, opened with its pool at the current schema, and
// a few plain-SQL helpers for rows that other areas own (tariffs, sessions).
#include <cstdint>
#include <optional>
#include <string>

#include "database/handle.h"
#include "database/pool.h"
#include "support/temp_dir.h"

namespace tolvarin::test {

class PracticeDb {
 public:
  PracticeDb();
  PracticeDb(const PracticeDb&) = delete;
  PracticeDb& operator=(const PracticeDb&) = delete;

  const db::DatabaseHandle& handle() const { return handle_; }
  // The same file opened again with its own pool, as each unlock opens it:
  // for a test that locks (the teardown closes the session's pool) and
  // unlocks again, while handle() stays open for the test's own reads.
  db::DatabaseHandle open_again() const;
  // One connection of the pool (fails the test when none comes).
  db::PooledConnection connection() const;

  // A tariff row; returns its id.
  std::int64_t add_tariff(const std::string& label, bool active = true);

  struct SessionRow {
    std::int64_t patient_id = 0;
    std::string date_start;  // "2026-03-01T14h30"
    std::optional<std::string> billing_status = "pending";
    std::string status = "completed";
  };
  // A session row; returns its id.
  std::int64_t add_session(const SessionRow& s);

 private:
  TempDir dir_;
  db::DatabaseHandle handle_;
  int next_legacy_ = 0;
};

}  // namespace tolvarin::test
