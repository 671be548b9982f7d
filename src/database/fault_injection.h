#pragma once
// Fault injection for tests: one connection made to fail its N-th step, a
// step being a prepare, a statement step or an exec of the SQL layer. The
// failing step returns the library's I/O error ("disk I/O error") without
// reaching the database, and every other step runs as usual, so a test can
// walk a write through each of its steps in turn and check that a failure at
// any of them leaves the database as it was. Rollbacks are never failed.
//
//   auto plan = std::make_shared<db::FaultPlan>(db::FaultPlan{.fail_at = 3});
//   db::arm_fault(conn, plan);       // counted from here
//   ... run the write ...
//   if (plan->fired) ...             // the third step failed
//   db::arm_fault(conn, nullptr);    // disarmed
#include <cstdint>
#include <memory>

#include "database/sqlite.h"

namespace tolvarin::db {

struct FaultPlan {
  std::int64_t fail_at = 0;  // 1 = the next step; 0 = never
  std::int64_t steps = 0;    // steps taken since the plan was armed
  bool fired = false;        // whether the step `fail_at` was reached
};

// Arms `conn` with `plan` (counters reset), or disarms it with nullptr. The
// plan stays with the connection (also while it sits idle in a pool).
void arm_fault(Connection& conn, std::shared_ptr<FaultPlan> plan);

}  // namespace tolvarin::db
