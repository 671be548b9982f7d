// A worker's stop cutting its database work short: the statement or the
// wait for the write lock under way ends at once, and the connection is left
// as it was for its next user and its last close.
#include "database/interrupt_on_stop.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include "support/temp_dir.h"

namespace {

using namespace tolvarin;
using namespace std::chrono_literals;

TEST(InterruptOnStop, AStopCutsTheWorkUnderWayShortAndLeavesTheConnectionAsBefore) {
  test::TempDir dir;
  const auto path = dir / "t.db";
  std::optional<db::Connection> other(std::move(db::Connection::open(path).value()));
  ASSERT_TRUE(other->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x)"));
  std::optional<db::Connection> conn(std::move(db::Connection::open(path).value()));
  conn->set_busy_timeout(60000);

  struct Case {
    const char* name;
    bool hold_the_lock;  // the work is a wait for the write lock another connection keeps
  };
  for (const Case& c : {Case{"a statement that never ends", false}, Case{"a wait for the write lock", true}}) {
    SCOPED_TRACE(c.name);
    std::optional<db::Transaction> held;
    if (c.hold_the_lock) held.emplace(std::move(other->transaction().value()));
    std::stop_source stop;
    const db::InterruptOnStop cut_short(*conn, stop.get_token());
    auto stopper = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    if (c.hold_the_lock) {
      auto tx = conn->transaction();
      ASSERT_FALSE(tx.has_value());
      EXPECT_EQ(tx.error().primary_code(), SQLITE_INTERRUPT);
    } else {
      auto r = conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().primary_code(), SQLITE_INTERRUPT);
    }
  }

  // A stop that comes once the last statement is over.
  {
    std::stop_source stop;
    const db::InterruptOnStop cut_short(*conn, stop.get_token());
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1)"));
    stop.request_stop();
  }
  other.reset();
  // The last close still takes the write-ahead log with it.
  conn.reset();
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

}  // namespace
