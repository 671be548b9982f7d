// The SQL layer every subsystem writes through: numbered parameters, rows by
// column name with strict typing, the no-row outcome, transactions and batches.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "database/command_errors.h"
#include "database/fault_injection.h"
#include "database/sqlite.h"
#include "support/temp_dir.h"
#include "util/command_error.h"

namespace {

using namespace tolvarin;
using db::Connection;
using db::Row;
using db::SqlError;

Connection memory_db() {
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(c.has_value());
  auto r = c->exec(R"sql(
    CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB, n NUMERIC);
  )sql");
  EXPECT_TRUE(r.has_value());
  return std::move(*c);
}

std::int64_t count_rows_helper(Connection& c) { return c.query_value<std::int64_t>("SELECT COUNT(*) FROM t").value(); }

TEST(SqlLayer, BindsEveryKindOfValueAndReadsThemBackByName) {
  auto c = memory_db();
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
  std::optional<std::string> absent;
  std::optional<std::int64_t> present = 7;
  auto n = c.execute("INSERT INTO t (i, r, s, b, n) VALUES (?1, ?2, ?3, ?4, ?5)",
                     {std::int64_t{1} << 40, 2.5, std::string("séance"), bytes, absent});
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(*n, 1);
  const auto id = c.last_insert_rowid();
  ASSERT_TRUE(c.execute("INSERT INTO t (i, s, b) VALUES (?1, ?2, ?3)", {present, "x", std::vector<std::uint8_t>{}})
                  .has_value());

  struct Out {
    std::int64_t i;
    double r;
    std::string s;
    std::vector<std::uint8_t> b;
    std::optional<double> n;
  };
  auto row = c.query_row("SELECT i, r, s, b, n FROM t WHERE id = ?1", {id}, [](const Row& r) -> db::SqlResult<Out> {
    auto i = r.int64("i");
    auto d = r.real("r");
    auto s = r.text("s");
    auto b = r.blob("b");
    auto n = r.opt_real("n");
    if (!i || !d || !s || !b || !n) return std::unexpected(SqlError{});
    return Out{*i, *d, *s, *b, *n};
  });
  ASSERT_TRUE(row.has_value()) << row.error().message;
  EXPECT_EQ(row->i, std::int64_t{1} << 40);
  EXPECT_EQ(row->r, 2.5);
  EXPECT_EQ(row->s, "séance");
  EXPECT_EQ(row->b, bytes);
  EXPECT_FALSE(row->n.has_value());

  // An empty blob is stored as a blob, not as NULL; a bool binds as 0/1.
  auto empty = c.query_value<std::vector<std::uint8_t>>("SELECT b FROM t WHERE i = ?1", {7});
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT ?1 + ?2", {true, false}).value(), 1);
}

TEST(SqlLayer, GettersAreStrictAboutStorageClassesAndNames) {
  auto c = memory_db();
  ASSERT_TRUE(c.execute("INSERT INTO t (i, r, s) VALUES (60, 1.5, 'text')").has_value());
  auto check = [&](auto&& get, std::string_view expected) {
    auto r = c.query_row("SELECT i, r, s, b FROM t", {}, get);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, expected);
    EXPECT_FALSE(r.error().is_no_row());
  };
  check([](const Row& r) { return r.int64("r"); }, "invalid column type Real at index: 1, name: r");
  check([](const Row& r) { return r.text("i"); }, "invalid column type Integer at index: 0, name: i");
  check([](const Row& r) { return r.int64("b"); }, "invalid column type Null at index: 3, name: b");
  check([](const Row& r) { return r.opt_int64("s"); }, "invalid column type Text at index: 2, name: s");
  check([](const Row& r) { return r.text("missing"); }, "invalid column name: missing");

  // A real getter takes an integer cell (amounts written as 60 by older code).
  EXPECT_EQ(c.query_row("SELECT i FROM t", {}, [](const Row& r) { return r.real("i"); }).value(), 60.0);
  // Names match case-insensitively when no exact match exists.
  EXPECT_EQ(c.query_row("SELECT s AS Label FROM t", {}, [](const Row& r) { return r.text("label"); }).value(), "text");
}

TEST(SqlLayer, NoRowIsItsOwnOutcomeAndBecomesNotFound) {
  auto c = memory_db();
  auto r = c.query_row("SELECT i FROM t WHERE id = ?1", {42}, [](const Row& row) { return row.int64("i"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_no_row());
  const auto e = db::command_error(r.error());
  EXPECT_EQ(e.kind(), CommandError::Kind::NotFound);
  EXPECT_EQ(e.message(), "Resource not found");

  auto opt = c.query_optional("SELECT i FROM t WHERE id = ?1", {42}, [](const Row& row) { return row.int64("i"); });
  ASSERT_TRUE(opt.has_value());
  EXPECT_FALSE(opt->has_value());

  // Any other failure is Database with the library's text alone.
  auto bad = c.execute("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad.has_value());
  const auto d = db::command_error(bad.error());
  EXPECT_EQ(d.kind(), CommandError::Kind::Database);
  EXPECT_EQ(d.message(), "no such table: nowhere");
}

TEST(SqlLayer, ParameterCountMustMatch) {
  auto c = memory_db();
  auto r = c.execute("INSERT INTO t (i, s) VALUES (?1, ?2)", {1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SqlError::Kind::InvalidParameter);
  EXPECT_EQ(count_rows_helper(c), 0);
}

TEST(SqlLayer, QueryAllMapsEveryRowInOrderAndStopsAtTheFirstFailure) {
  auto c = memory_db();
  ASSERT_TRUE(c.exec("INSERT INTO t (i, s) VALUES (1, 'a'), (2, 'b'), (NULL, 'c');").has_value());
  auto two = c.query_all("SELECT i FROM t WHERE i IS NOT NULL ORDER BY i", {}, [](const Row& r) { return r.int64("i"); });
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (std::vector<std::int64_t>{1, 2}));
  auto all = c.query_all("SELECT i FROM t ORDER BY id", {}, [](const Row& r) { return r.int64("i"); });
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind, SqlError::Kind::InvalidColumnType);
}

TEST(SqlLayer, CachedStatementsAreReusedCleanly) {
  auto c = memory_db();
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(c.execute("INSERT INTO t (i) VALUES (?1)", {k}).has_value());
  }
  // The same text comes back from the cache with no stale binding or row.
  auto st1 = c.prepare_cached("SELECT COUNT(*) FROM t WHERE i >= ?1");
  ASSERT_TRUE(st1.has_value());
  sqlite3_stmt* raw = st1->raw();
  EXPECT_EQ(st1->query_value<std::int64_t>({1}).value(), 2);
  { auto moved = std::move(*st1); }
  auto st2 = c.prepare_cached("SELECT COUNT(*) FROM t WHERE i >= ?1");
  ASSERT_TRUE(st2.has_value());
  EXPECT_EQ(st2->raw(), raw);
  EXPECT_EQ(st2->query_value<std::int64_t>({0}).value(), 3);
}

TEST(SqlLayer, TransactionRollsBackUnlessCommitted) {
  auto c = memory_db();
  {
    auto tx = c.transaction();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->execute("INSERT INTO t (i) VALUES (1)").has_value());
    EXPECT_TRUE(c.in_transaction());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count_rows_helper(c), 0);
  {
    auto tx = c.transaction(db::TransactionMode::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->execute("INSERT INTO t (i) VALUES (1)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_FALSE(tx->commit().has_value());  // only once
  }
  EXPECT_EQ(count_rows_helper(c), 1);
  {
    auto tx = c.transaction();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->execute("INSERT INTO t (i) VALUES (2)").has_value());
    ASSERT_TRUE(tx->rollback().has_value());
  }
  EXPECT_EQ(count_rows_helper(c), 1);
}

// A service keeps its writes whole with a transaction of its own; a command
// runs it inside its own. The inner one is then a savepoint: dropped, it
// undoes only its own work; committed, its work joins the outer transaction,
// which alone decides.
TEST(SqlLayer, ATransactionInsideAnotherIsASavepointOfIt) {
  const auto values = [](Connection& c) {
    return c.query_all("SELECT i FROM t ORDER BY i", {}, [](const Row& r) { return r.get<std::int64_t>(0); }).value();
  };
  auto c = memory_db();
  {
    auto outer = c.transaction(db::TransactionMode::Immediate);
    ASSERT_TRUE(outer.has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t (i) VALUES (1)").has_value());
    {
      auto dropped = c.transaction(db::TransactionMode::Immediate);
      ASSERT_TRUE(dropped.has_value());
      ASSERT_TRUE(c.execute("INSERT INTO t (i) VALUES (2)").has_value());
    }
    EXPECT_TRUE(c.in_transaction());
    EXPECT_EQ(values(c), (std::vector<std::int64_t>{1}));
    {
      auto kept = c.transaction();
      ASSERT_TRUE(kept.has_value());
      ASSERT_TRUE(c.execute("INSERT INTO t (i) VALUES (3)").has_value());
      ASSERT_TRUE(kept->commit().has_value());
    }
    EXPECT_TRUE(c.in_transaction());
    ASSERT_TRUE(outer->commit().has_value());
  }
  EXPECT_EQ(values(c), (std::vector<std::int64_t>{1, 3}));
  {
    auto outer = c.transaction();
    ASSERT_TRUE(outer.has_value());
    auto inner = c.transaction();
    ASSERT_TRUE(inner.has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t (i) VALUES (4)").has_value());
    ASSERT_TRUE(inner->commit().has_value());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(values(c), (std::vector<std::int64_t>{1, 3})) << "the outer rollback takes the inner work with it";
}

// The fault injection the write tests walk with: the N-th step (a prepare, a
// statement step or an exec) fails with the library's I/O error, the others
// run, and a rollback is never the one failed.
// Two connections on one file in WAL mode, as the pool's: one is the
// program's own background writer, the other a command that reads, then
// writes. The writer holds the write lock for a short while from another
// thread. A transaction that took the lock at its start waits and goes
// through; a deferred one that has read is refused at once, busy time-out or
// not, since waiting could not save its read.
TEST(SqlLayer, ATransactionWaitsForAnotherWriterUnlessItReadFirstWithoutTheLock) {
  test::TempDir dir;
  const auto open = [&] {
    auto c = Connection::open(dir / "w.db");
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(c->exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t (i INTEGER)").has_value());
    c->set_busy_timeout(5000);
    return std::move(*c);
  };
  auto worker = open();
  auto command = open();
  struct Case {
    const char* name;
    std::optional<db::TransactionMode> mode;  // nullopt: the default
    bool goes_through;
  };
  for (const Case& c : {Case{"default", std::nullopt, true}, Case{"immediate", db::TransactionMode::Immediate, true},
                        Case{"deferred", db::TransactionMode::Deferred, false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> holding = false;
    std::thread background([&] {
      auto tx = worker.transaction(db::TransactionMode::Immediate);
      ASSERT_TRUE(tx.has_value());
      ASSERT_TRUE(worker.execute("INSERT INTO t (i) VALUES (0)").has_value());
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(tx->commit().has_value());
    });
    while (!holding) std::this_thread::yield();
    auto tx = c.mode ? command.transaction(*c.mode) : command.transaction();
    std::optional<SqlError> refused;
    if (tx) {
      auto seen = command.query_value<std::int64_t>("SELECT COUNT(*) FROM t");
      auto written = seen ? command.execute("INSERT INTO t (i) VALUES (1)") : std::unexpected(seen.error());
      if (written) {
        auto committed = tx->commit();
        if (!committed) refused = committed.error();
      } else {
        refused = written.error();
      }
    } else {
      refused = tx.error();
    }
    background.join();
    if (c.goes_through) {
      EXPECT_FALSE(refused.has_value()) << refused->message;
    } else {
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->primary_code(), SQLITE_BUSY);
    }
  }
}

// Writers that follow one another without a pause, each on a connection of
// its own to one file: SQLite's lock goes to whoever looks first, so a
// waiter looking every millisecond or few would lose to a writer that takes
// the lock again the moment it lets it go, and fail once its time-out is
// spent. Taking turns in the order they asked, none of them is ever refused,
// however short its time-out.
TEST(SqlLayer, WritersFollowingOneAnotherEachGetTheirTurn) {
  test::TempDir dir;
  {
    auto c = Connection::open(dir / "turns.db");
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (writer INTEGER, n INTEGER)").has_value());
  }
  constexpr int kWriters = 4;
  constexpr int kTransactions = 300;
  std::atomic<int> refused = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto c = Connection::open(dir / "turns.db");
      ASSERT_TRUE(c.has_value());
      c->set_busy_timeout(200);
      for (int n = 0; n < kTransactions; ++n) {
        auto tx = c->transaction();
        if (!tx || !c->execute("INSERT INTO t (writer, n) VALUES (?1, ?2)", {w, n}) || !tx->commit()) ++refused;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(refused.load(), 0);
  auto c = Connection::open(dir / "turns.db");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->query_value<std::int64_t>("SELECT COUNT(*) FROM t").value(), kWriters * kTransactions);
}

TEST(SqlLayer, AnArmedConnectionFailsExactlyItsNthStep) {
  auto c = memory_db();
  auto plan = std::make_shared<db::FaultPlan>(db::FaultPlan{3, 0, false});
  db::arm_fault(c, plan);
  ASSERT_TRUE(c.exec("BEGIN").has_value());  // step 1
  // Step 2 prepares the insert, step 3 would run it.
  auto failed = c.execute("INSERT INTO t (i) VALUES (1)");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().primary_code(), SQLITE_IOERR);
  EXPECT_EQ(failed.error().message, "disk I/O error");
  EXPECT_TRUE(plan->fired);
  EXPECT_EQ(plan->steps, 3);
  EXPECT_TRUE(c.execute("INSERT INTO t (i) VALUES (2)").has_value());  // steps 4 and 5
  ASSERT_TRUE(c.exec("ROLLBACK").has_value());                         // not counted, never failed
  EXPECT_EQ(plan->steps, 5);
  db::arm_fault(c, nullptr);
  EXPECT_EQ(count_rows_helper(c), 0);
}

TEST(SqlLayer, AStatementIsInterruptedOnceItsFlagIsSetAndOnlyWhileTheGuardLives) {
  auto c = memory_db();
  constexpr const char* kLong =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200000) SELECT COUNT(*) FROM n";
  std::atomic<bool> flag{false};
  {
    db::InterruptWhenSet guard(c, flag);
    EXPECT_EQ(c.query_value<std::int64_t>(kLong).value_or(-1), 200000);  // not set: runs to its end
    flag = true;
    auto stopped = c.query_value<std::int64_t>(kLong);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code, SQLITE_INTERRUPT);
  }
  // The guard is gone: the flag no longer matters to the connection.
  EXPECT_EQ(c.query_value<std::int64_t>(kLong).value_or(-1), 200000);
}

TEST(SqlLayer, BatchFailureNamesTheFailingStatementAndKeepsEarlierOnes) {
  auto c = memory_db();
  auto r = c.exec("INSERT INTO t (i) VALUES (1);\nINSERT INTO t (nope) VALUES (2);\nINSERT INTO t (i) VALUES (3);");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "table t has no column named nope");
  EXPECT_NE(r.error().sql.find("nope"), std::string::npos);
  EXPECT_EQ(r.error().message.find("INSERT"), std::string::npos);  // the SQL never enters the message
  EXPECT_EQ(count_rows_helper(c), 1);
}

// A virtual table whose connection is refused with SQLITE_SCHEMA a given
// number of times, as the full-text tables are while another connection
// changes the schema under them.
struct RefusingTable {
  sqlite3_vtab base{};
};
struct RefusingCursor {
  sqlite3_vtab_cursor base{};
  int row = 0;
};
std::atomic<int> connections_to_refuse{0};

int refusing_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  if (connections_to_refuse.fetch_sub(1) > 0) return SQLITE_SCHEMA;
  if (int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(v INTEGER)"); rc != SQLITE_OK) return rc;
  *out = &(new RefusingTable)->base;
  return SQLITE_OK;
}
int refusing_disconnect(sqlite3_vtab* t) {
  delete reinterpret_cast<RefusingTable*>(t);
  return SQLITE_OK;
}
int refusing_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  info->estimatedCost = 1;
  return SQLITE_OK;
}
int refusing_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = &(new RefusingCursor)->base;
  return SQLITE_OK;
}
int refusing_close(sqlite3_vtab_cursor* c) {
  delete reinterpret_cast<RefusingCursor*>(c);
  return SQLITE_OK;
}
int refusing_filter(sqlite3_vtab_cursor* c, int, const char*, int, sqlite3_value**) {
  reinterpret_cast<RefusingCursor*>(c)->row = 0;
  return SQLITE_OK;
}
int refusing_next(sqlite3_vtab_cursor* c) {
  ++reinterpret_cast<RefusingCursor*>(c)->row;
  return SQLITE_OK;
}
int refusing_eof(sqlite3_vtab_cursor* c) { return reinterpret_cast<RefusingCursor*>(c)->row >= 1; }
int refusing_column(sqlite3_vtab_cursor*, sqlite3_context* ctx, int) {
  sqlite3_result_int(ctx, 7);
  return SQLITE_OK;
}
int refusing_rowid(sqlite3_vtab_cursor* c, sqlite3_int64* id) {
  *id = reinterpret_cast<RefusingCursor*>(c)->row;
  return SQLITE_OK;
}
const sqlite3_module& refusing_module() {
  static const sqlite3_module module = [] {
    sqlite3_module m{};
    m.xCreate = refusing_connect;
    m.xConnect = refusing_connect;
    m.xBestIndex = refusing_best_index;
    m.xDisconnect = refusing_disconnect;
    m.xDestroy = refusing_disconnect;
    m.xOpen = refusing_open;
    m.xClose = refusing_close;
    m.xFilter = refusing_filter;
    m.xNext = refusing_next;
    m.xEof = refusing_eof;
    m.xColumn = refusing_column;
    m.xRowid = refusing_rowid;
    return m;
  }();
  return module;
}

Connection connection_with_refusing_table(const std::filesystem::path& file) {
  auto c = Connection::open(file);
  EXPECT_TRUE(c.has_value());
  EXPECT_EQ(sqlite3_create_module(c->raw(), "refusing", &refusing_module(), nullptr), SQLITE_OK);
  return std::move(*c);
}

// A database file in `dir` holding the virtual table `v`, connected fine once.
std::filesystem::path file_with_refusing_table(const test::TempDir& dir) {
  const auto file = dir / "v.db";
  connections_to_refuse = 0;
  auto creator = connection_with_refusing_table(file);
  EXPECT_TRUE(creator.exec("CREATE VIRTUAL TABLE v USING refusing").has_value());
  return file;
}

TEST(SqlLayer, AStatementMeetingASchemaChangeIsPreparedAgainOnce) {
  test::TempDir dir;
  const auto file = file_with_refusing_table(dir);
  // The library prepares twice by itself; this layer prepares again once
  // (twice more), and only once: a fourth refusal is the caller's.
  struct Case {
    const char* how;
    int refusals;
    bool answers;
  };
  const Case cases[] = {{"query", 2, true}, {"exec", 2, true}, {"prepare", 2, true}, {"query", 4, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.how) + " refused " + std::to_string(k.refusals) + " times");
    auto c = connection_with_refusing_table(file);
    connections_to_refuse = k.refusals;
    std::expected<void, SqlError> outcome;
    if (std::string_view(k.how) == "query") {
      auto v = c.query_value<std::int64_t>("SELECT v FROM v");
      if (v) EXPECT_EQ(*v, 7);
      else outcome = std::unexpected(v.error());
    } else if (std::string_view(k.how) == "exec") {
      outcome = c.exec("SELECT v FROM v");
    } else {
      auto st = c.prepare("SELECT v FROM v");
      if (!st) outcome = std::unexpected(st.error());
    }
    EXPECT_EQ(outcome.has_value(), k.answers);
    if (!outcome) {
      EXPECT_EQ(outcome.error().code & 0xff, SQLITE_SCHEMA);
      EXPECT_EQ(outcome.error().message, "vtable constructor failed: v");
    }
    connections_to_refuse = 0;
  }
}

TEST(SqlLayer, AStatementWhoseSchemaWentStaleRunsAgainAtItsFirstStep) {
  test::TempDir dir;
  const auto file = file_with_refusing_table(dir);
  auto c = connection_with_refusing_table(file);
  auto st = c.prepare("SELECT v FROM v");
  ASSERT_TRUE(st.has_value());
  {
    auto other = Connection::open(file);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->exec("CREATE TABLE later (a)").has_value());
  }
  // Its step prepares it again, and that is refused as many times as the
  // library itself tries.
  connections_to_refuse = 2;
  auto row = st->step();
  ASSERT_TRUE(row.has_value()) << row.error().message;
  EXPECT_TRUE(*row);
  connections_to_refuse = 0;
}

TEST(SqlLayer, OpeningRefusesPathsSqliteCannotTakeAndCreatesNothing) {
  test::TempDir dir;
  auto nul = Connection::open(dir.path().string() + std::string("/a\0b", 4));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, SqlError::Kind::InvalidPath);
  auto bad = Connection::open(dir / "\xff\xfe.db3");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, SqlError::Kind::InvalidPath);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
