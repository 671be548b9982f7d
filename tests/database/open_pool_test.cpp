// Opening the practice database: the key check, the pool of keyed
// connections, its checkout time-out and recycling, and the search function
// on every connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "database/master_key.h"
#include "database/migrations.h"
#include "database/open.h"
#include "database/pool.h"
#include "db_fixture.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/random.h"
#include "util/search_text.h"

namespace {

using namespace tolvarin;
using namespace std::chrono_literals;
using test::KeyedDb;

db::PoolConfig quick_pool() {
  db::PoolConfig c;
  c.connection_timeout = 300ms;
  return c;
}

using test::open_ok;

TEST(OpenDatabase, NewFileGetsEightKeyedConnectionsAndTheFullSchema) {
  KeyedDb db;
  auto handle = open_ok(db);
  EXPECT_EQ(handle.path, db.path);
  EXPECT_EQ(handle.master_key, db.key);
  const auto state = handle.pool->state();
  EXPECT_EQ(state.connections, 8u);
  EXPECT_EQ(state.idle, 8u);

  // All eight out at once, each keyed, WAL, foreign keys on, at version 36.
  std::vector<db::PooledConnection> out;
  for (int i = 0; i < 8; ++i) {
    auto c = db::pooled_connection(handle);
    ASSERT_TRUE(c.has_value()) << c.error().display();
    EXPECT_EQ((*c)->query_value<int>("PRAGMA user_version").value(), db::kSchemaVersion);
    EXPECT_EQ((*c)->query_value<int>("PRAGMA foreign_keys").value(), 1);
    EXPECT_EQ((*c)->query_value<std::string>("PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ((*c)->query_value<int>("PRAGMA cache_size").value(), -db::kConnectionCacheKiB);
    out.push_back(std::move(*c));
  }
  EXPECT_EQ(handle.pool->state().idle, 0u);
  out.clear();
  EXPECT_EQ(handle.pool->state().idle, 8u);
  EXPECT_TRUE(std::filesystem::exists(db.path.string() + "-wal"));
}

TEST(OpenDatabase, WrongKeyFailsAtTheCheckConnectionQuietly) {
  KeyedDb db;
  { auto h = open_ok(db); }
  const auto wrong = util::random_secret<32>();
  testing::internal::CaptureStderr();
  auto h = db::open_pool_with_key(db.path, wrong);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind(), db::DbError::Kind::Sqlite);  // not Pool: no pool was built
  EXPECT_EQ(h.error().display(), "sqlite error: file is not a database");
  EXPECT_EQ(err, "");  // SQLCipher's own log stays silent
}

TEST(OpenDatabase, PasswordRoadUnsealsTheKeyFileOrReportsItsText) {
  KeyedDb db;
  {
    auto missing = db::open_pool_with_password(db.path, "secret");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), db::DbError::Kind::Io);
  }
  ASSERT_TRUE(db::write_master_key_file(db.path, db.key, "correct horse").has_value());
  auto wrong = db::open_pool_with_password(db.path, "wrong horse");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "io error: invalid password");
  EXPECT_FALSE(std::filesystem::exists(db.path)) << "nothing is created before the key is known";

  auto opened = db::open_pool_with_password(db.path, "correct horse");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->master_key, db.key);
}

TEST(OpenDatabase, UpToDateFileOpensWithoutWritingAnything) {
  KeyedDb db;
  { auto h = open_ok(db); }
  const auto before = test::read_file(db.path);
  {
    auto h = open_ok(db);
    auto c = db::pooled_connection(h);
    ASSERT_TRUE(c.has_value());
  }
  EXPECT_EQ(test::read_file(db.path), before);
}

TEST(OpenDatabase, CustomizerDebugTextNeverShowsTheKey) {
  const auto key = util::random_secret<32>();
  auto text = db::key_text(key);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(std::string(text.view()), util::to_hex(key.span()));
  db::SqlCipherConnectionCustomizer customizer(text);
  const auto debug = customizer.debug_text();
  EXPECT_NE(debug.find("SqlCipherConnectionCustomizer"), std::string::npos);
  EXPECT_EQ(debug.find(std::string(text.view())), std::string::npos);
  EXPECT_EQ(debug.find(std::string(text.view()).substr(0, 8)), std::string::npos);
}

TEST(OpenDatabase, SaltFilePathSitsBesideTheDatabase) {
  EXPECT_EQ(db::salt_file_path("/data/app/quenterra.db3"), std::filesystem::path("/data/app/quenterra.db3.salt"));
  EXPECT_EQ(db::salt_file_path("quenterra.db3"), std::filesystem::path("quenterra.db3.salt"));
  EXPECT_EQ(db::salt_file_path(std::string("/data/\xff.db3")), std::filesystem::path(std::string("/data/\xff.salt")));
}

TEST(OpenDatabase, MissingFolderOrBadPathIsAnSqliteError) {
  test::TempDir dir;
  const auto key = util::random_secret<32>();
  auto h = db::open_pool_with_key(dir / "missing" / "quenterra.db3", key);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().display(), "sqlite error: unable to open database file");
  auto bad = db::open_pool_with_key(dir / "\xff.db3", key);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), db::DbError::Kind::Sqlite);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// --- normalize_search in SQL ------------------------------------------------

TEST(SearchFunction, RegisteredOnEveryPooledConnectionIncludingReplacementsWhichSyncEveryCommit) {
  KeyedDb db;
  util::ManualClock* clock_raw = nullptr;
  auto clock = std::make_shared<util::ManualClock>(util::SystemTime(std::chrono::hours(24 * 365 * 55)));
  clock_raw = clock.get();
  util::ScopedClock scoped(clock);
  auto handle = open_ok(db);

  auto check_all = [&] {
    std::vector<db::PooledConnection> out;
    for (int i = 0; i < 8; ++i) {
      auto c = db::pooled_connection(handle);
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ((*c)->query_value<std::string>("SELECT normalize_search(?1)", {"Élodie MÜLLER"}).value(),
                "elodie muller");
      // Every commit waits for the -wal to reach the disk (2 = FULL), on
      // replacements too: an acknowledged write survives a power cut.
      EXPECT_EQ((*c)->query_value<int>("PRAGMA synchronous").value(), 2);
      out.push_back(std::move(*c));
    }
  };
  check_all();

  // Mark the current connections, let them outlive the idle time-out, and
  // run the housekeeping pass: every one is replaced by a fresh connection.
  {
    std::vector<db::PooledConnection> out;
    for (int i = 0; i < 8; ++i) {
      auto c = db::pooled_connection(handle);
      ASSERT_TRUE(c.has_value());
      ASSERT_TRUE((*c)->exec("CREATE TEMP TABLE marker (x)").has_value());
      out.push_back(std::move(*c));
    }
  }
  clock_raw->advance(601s);
  handle.pool->run_housekeeping();
  EXPECT_EQ(handle.pool->state().connections, 8u);
  EXPECT_EQ(handle.pool->state().idle, 8u);
  {
    std::vector<db::PooledConnection> out;
    for (int i = 0; i < 8; ++i) {
      auto c = db::pooled_connection(handle);
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ((*c)->query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_temp_master").value(), 0)
          << "connection was not replaced";
      out.push_back(std::move(*c));
    }
  }
  check_all();
}

TEST(SearchFunction, FailsOnEveryNonTextArgument) {
  KeyedDb db;
  auto conn = db.connect();
  struct Case {
    const char* sql;
    const char* message;
  };
  for (const Case& c : {Case{"SELECT normalize_search(NULL)", "Invalid function parameter type Null at index 0"},
                        Case{"SELECT normalize_search(42)", "Invalid function parameter type Integer at index 0"},
                        Case{"SELECT normalize_search(4.2)", "Invalid function parameter type Real at index 0"},
                        Case{"SELECT normalize_search(x'00ff')", "Invalid function parameter type Blob at index 0"},
                        Case{"SELECT normalize_search(CAST(x'41ff' AS TEXT))",
                             "Conversion error from type Text at index: 0, invalid utf-8 sequence"}}) {
    auto r = conn.query_value<std::string>(c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT_FUNCTION) << c.sql;
  }
  EXPECT_EQ(conn.query_value<std::string>("SELECT normalize_search('')").value(), "");
  // A concatenation with a NULL operand is NULL too: callers wrap in COALESCE.
  EXPECT_FALSE(conn.query_value<std::string>("SELECT normalize_search('a' || NULL)").has_value());
  EXPECT_EQ(conn.query_value<std::string>("SELECT normalize_search(COALESCE(NULL, ''))").value(), "");
  // Usable where the patient searches use it.
  ASSERT_TRUE(conn.exec("CREATE TABLE p (first_name TEXT, last_name TEXT);"
                        "INSERT INTO p VALUES ('Élodie', 'MARTIN'), ('Noël', 'Bernard');")
                  .has_value());
  EXPECT_EQ(conn.query_value<std::string>(
                    "SELECT last_name FROM p WHERE normalize_search(first_name || ' ' || last_name) LIKE ?1",
                    {"%" + util::normalize_search("NOEL") + "%"})
                .value(),
            "Bernard");
}

// --- The pool ----------------------------------------------------------------

TEST(ConnectionPool, NinthCheckoutWaitsForAReturnOrTimesOut) {
  KeyedDb db;
  auto handle = open_ok(db, quick_pool());
  std::vector<db::PooledConnection> out;
  for (int i = 0; i < 8; ++i) out.push_back(std::move(db::pooled_connection(handle).value()));

  const auto started = std::chrono::steady_clock::now();
  auto ninth = db::pooled_connection(handle);
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error().display(), "connection pool error: timed out waiting for connection");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  // A waiting checkout succeeds as soon as a connection comes back.
  auto waiter = std::async(std::launch::async, [&] { return handle.pool->get(10s); });
  out.pop_back();
  auto got = waiter.get();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(handle.pool->state().connections, 8u);
}

TEST(ConnectionPool, ConnectionLeftInATransactionComesBackClean) {
  KeyedDb db;
  db::PoolConfig one = quick_pool();
  one.max_size = 1;
  auto handle = open_ok(db, one);
  {
    auto c = db::pooled_connection(handle);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->exec("BEGIN; INSERT INTO app_settings (key, value) VALUES ('k', 'v');").has_value());
  }
  auto c = db::pooled_connection(handle);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE((*c)->in_transaction());
  EXPECT_FALSE((*c)->query_optional("SELECT value FROM app_settings WHERE key = 'k'", {},
                                    [](const db::Row& r) { return r.text("value"); })
                   .value()
                   .has_value());
}

TEST(ConnectionPool, BuildGivesUpAfterTheTimeOutWithTheLastError) {
  std::atomic<int> attempts = 0;
  auto pool = db::ConnectionPool::build(
      [&]() -> db::SqlResult<db::Connection> {
        ++attempts;
        db::SqlError e;
        e.message = "disk I/O error";
        return std::unexpected(e);
      },
      quick_pool());
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().display(), "connection pool error: timed out waiting for connection: disk I/O error");
  EXPECT_GT(attempts.load(), 1);  // retried until the time-out
}

TEST(ConnectionPool, ExpiredConnectionsAreReplacedAtCheckout) {
  auto clock = std::make_shared<util::ManualClock>(util::SystemTime(std::chrono::hours(24 * 365 * 55)));
  util::ScopedClock scoped(clock);
  std::atomic<int> opened = 0;
  db::PoolConfig config = quick_pool();
  config.max_size = 2;
  auto pool = db::ConnectionPool::build(
      [&]() -> db::SqlResult<db::Connection> {
        ++opened;
        return db::Connection::open(":memory:");
      },
      config);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(opened.load(), 2);
  { auto c = (*pool)->get(); }
  EXPECT_EQ(opened.load(), 2);

  // Past its lifetime (though recently used), a connection is closed at
  // checkout and a fresh one is handed out instead.
  for (int i = 0; i < 6; ++i) {
    clock->advance(301s);
    auto c = (*pool)->get();
    ASSERT_TRUE(c.has_value());
  }
  EXPECT_EQ(opened.load(), 3);
  // The other one sat idle past the idle time-out and was closed on the way;
  // the housekeeping pass fills the pool up again.
  EXPECT_EQ((*pool)->state().connections, 1u);
  (*pool)->run_housekeeping();
  EXPECT_EQ((*pool)->state().connections, 2u);
  EXPECT_EQ(opened.load(), 4);
}

// Waits (at most a safety net's time) until `done` holds.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A pool of private in-memory databases, each knowing its place in the
// order of opening (table `opened`).
db::DbResult<std::shared_ptr<db::ConnectionPool>> numbered_pool(std::atomic<int>& opened, db::PoolHooks hooks,
                                                                std::size_t size = 2) {
  db::PoolConfig config = quick_pool();
  config.max_size = size;
  return db::ConnectionPool::build(
      [&opened]() -> db::SqlResult<db::Connection> {
        auto c = db::Connection::open(":memory:");
        if (!c) return c;
        const int n = ++opened;
        if (auto r = c->exec("CREATE TABLE t (x); CREATE TABLE opened AS SELECT " + std::to_string(n) + " AS n"); !r) {
          return std::unexpected(r.error());
        }
        return c;
      },
      config, std::move(hooks));
}

TEST(ConnectionPool, UpkeepRunsOnThePoolsThreadWhenAskedAndAfterALargeWrite) {
  std::atomic<int> runs = 0;
  std::atomic<bool> on_caller_thread = false;
  const auto caller = std::this_thread::get_id();
  db::PoolHooks hooks;
  hooks.maintain = [&](db::Connection&, const std::atomic<bool>&) {
    if (std::this_thread::get_id() == caller) on_caller_thread = true;
    ++runs;
    return false;
  };
  hooks.large_write_rows = 100;
  std::atomic<int> opened = 0;
  auto pool = numbered_pool(opened, hooks);
  ASSERT_TRUE(pool.has_value());
  auto write = [&](int rows) {
    auto c = (*pool)->get();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(rows) + ") INSERT INTO t SELECT i FROM n"));
  };
  write(99);
  write(99);  // rows are counted per checkout, not summed over them
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs.load(), 0);
  write(100);
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  (*pool)->request_maintenance();
  ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
  EXPECT_FALSE(on_caller_thread.load());
}

TEST(ConnectionPool, UpkeepThatChangedWhatConnectionsReadRenewsEveryConnection) {
  db::PoolHooks hooks;
  std::atomic<int> runs = 0;
  hooks.maintain = [&](db::Connection&, const std::atomic<bool>&) { return ++runs == 1; };
  std::atomic<int> opened = 0;
  auto pool = numbered_pool(opened, hooks);
  ASSERT_TRUE(pool.has_value());
  const auto number = [](db::PooledConnection& c) {
    return c->query_value<std::int64_t>("SELECT n FROM opened").value();
  };
  {
    // One connection is in use while the upkeep runs: it is replaced once
    // it comes back, the idle one at once.
    auto in_use = (*pool)->get();
    ASSERT_TRUE(in_use.has_value());
    (*pool)->request_maintenance();
    ASSERT_TRUE(eventually([&] { return runs.load() == 1 && opened.load() == 3; }));
  }
  auto a = (*pool)->get();
  auto b = (*pool)->get();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_GT(number(*a), 2);
  EXPECT_GT(number(*b), 2);
  EXPECT_EQ(opened.load(), 4);
}

TEST(ConnectionPool, CloseWaitsForTheConnectionsInUseThenLendsNoMore) {
  KeyedDb db;
  auto handle = open_ok(db, quick_pool());
  std::optional<db::PooledConnection> in_use(std::move(db::pooled_connection(handle).value()));
  auto closing = std::async(std::launch::async, [&] { handle.pool->close(); });
  // Once the close has begun, nothing more is lent...
  ASSERT_TRUE(eventually([&] {
    auto c = handle.pool->get(10ms);
    return !c && c.error().display() == "connection pool error: connection pool closed";
  }));
  // ... while the connection in use finishes its work.
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE((*in_use)->execute("INSERT INTO app_settings (key, value) VALUES ('k', 'kept')").has_value());
  in_use.reset();
  ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(handle.pool->state().connections, 0u);
  EXPECT_FALSE(db::pooled_connection(handle).has_value());
  handle.pool->close();  // again: nothing to do

  auto c = db.connect();
  EXPECT_EQ(c.query_value<std::string>("SELECT value FROM app_settings WHERE key = 'k'").value(), "kept");
}

// The upkeep busy in a statement that never ends, or waiting (longer than
// the safety net) for a lock another connection keeps: either way the close
// cuts it short, and so does retiring the pool (the lock's way), which keeps
// the pool lending and starts no upkeep afterwards.
TEST(ConnectionPool, CloseAndRetireCutTheUpkeepShort) {
  test::TempDir dir;
  auto holder = db::Connection::open(dir / "held.db");
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x)"));
  struct Case {
    const char* name;
    const char* sql;
    bool hold_the_lock;
    int ends_with;
  };
  for (const bool retire : {false, true}) {
    for (const Case& c :
         {Case{"endless", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n",
               false, SQLITE_INTERRUPT},
          Case{"waiting", "INSERT INTO t VALUES (1)", true, SQLITE_BUSY}}) {
      SCOPED_TRACE(std::string(retire ? "retire, " : "close, ") + c.name);
      std::optional<db::Transaction> held;
      if (c.hold_the_lock) held.emplace(std::move(holder->transaction().value()));
      db::PoolHooks hooks;
      std::atomic<int> started = 0;
      std::atomic<int> ended_with = 0;
      std::atomic<bool> saw_closing = false;
      hooks.maintain = [&](db::Connection& conn, const std::atomic<bool>& closing) {
        ++started;
        auto r = conn.exec(c.sql);
        ended_with = r ? SQLITE_OK : r.error().primary_code();
        saw_closing = closing.load();
        return false;
      };
      db::PoolConfig config = quick_pool();
      config.max_size = 1;
      auto pool = db::ConnectionPool::build(
          [&]() -> db::SqlResult<db::Connection> {
            auto conn = db::Connection::open(dir / "held.db");
            if (conn) conn->set_busy_timeout(60000);
            return conn;
          },
          config, hooks);
      ASSERT_TRUE(pool.has_value());
      (*pool)->request_maintenance();
      ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
      std::this_thread::sleep_for(20ms);  // well inside its work
      if (retire) {
        (*pool)->retire();
        ASSERT_TRUE(eventually([&] { return ended_with.load() != 0; }));
        held.reset();
        {
          // Still lending; no upkeep starts any more.
          auto lent = (*pool)->get();
          ASSERT_TRUE(lent.has_value()) << lent.error().display();
          EXPECT_TRUE((*lent)->exec("INSERT INTO t VALUES (2)"));
        }
        (*pool)->request_maintenance();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(started.load(), 1);
      } else {
        auto closing = std::async(std::launch::async, [&] { (*pool)->close(); });
        ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);  // safety net only
        EXPECT_EQ((*pool)->state().connections, 0u);
      }
      EXPECT_EQ(ended_with.load(), c.ends_with);
      EXPECT_TRUE(saw_closing.load());
    }
  }
}

// The lock retires the session's pool without waiting for its users: a
// command that passed the guard goes on borrowing from it, and the pool
// ends (every connection closed, the last one taking the write-ahead log
// with it) once the last share and the last connection lent are let go.
TEST(ConnectionPool, ARetiredPoolLendsToItsHoldersAndEndsWithTheLastOfThem) {
  KeyedDb db;
  auto handle = open_ok(db, quick_pool());
  std::optional<db::PooledConnection> in_use(std::move(db::pooled_connection(handle).value()));
  std::optional<db::PoolHandle> command = handle.pool_handle();
  const db::PoolEnd end = handle.pool->end_watch();
  handle.pool->retire();
  handle.pool.reset();  // the state's share

  {
    auto more = db::pooled_connection(*command);
    ASSERT_TRUE(more.has_value()) << more.error().display();
    EXPECT_TRUE((*more)->execute("INSERT INTO app_settings (key, value) VALUES ('a', 'by the command')"));
  }
  command.reset();
  EXPECT_FALSE(end.ended());
  EXPECT_TRUE((*in_use)->execute("INSERT INTO app_settings (key, value) VALUES ('b', 'by the last user')"));
  in_use.reset();
  ASSERT_TRUE(end.wait_for(30s));  // a hang bound only
  EXPECT_FALSE(std::filesystem::exists(db.path.string() + "-wal"));

  auto c = db.connect();
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM app_settings WHERE key IN ('a', 'b')").value(), 2);
  EXPECT_TRUE(db::PoolEnd().ended());
}

TEST(ConnectionPool, DroppingThePoolDoesNotWaitForItsHousekeeper) {
  KeyedDb db;
  db::PoolConfig slow = quick_pool();
  slow.housekeeping_interval = std::chrono::hours(1);
  const auto started = std::chrono::steady_clock::now();
  { auto handle = open_ok(db, slow); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The last connection closed and checkpointed: no WAL content is left.
  EXPECT_FALSE(std::filesystem::exists(db.path.string() + "-wal") &&
               std::filesystem::file_size(db.path.string() + "-wal") > 0);
}

// --- Planner statistics ----------------------------------------------------

// Sessions for one patient, written in one statement.
void add_sessions(db::Connection& c, int first, int count) {
  ASSERT_TRUE(
      c.exec("INSERT OR IGNORE INTO patient (id, legacy_id, first_name, last_name, created_at, updated_at) "
             "VALUES (1, 'p1', 'Élodie', 'Roux', 'x', 'x')"));
  ASSERT_TRUE(c.exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n " +
                     "WHERE i < " + std::to_string(first + count - 1) +
                     ") INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, "
                     "status, payment_status, currency, created_at, updated_at) SELECT 's' || i, 1, "
                     "printf('2026-01-01T%02dh00', i % 24), 50, 'remote', 'follow_up', 'completed', 'unpaid', "
                     "'EUR', 'x', 'x' FROM n"));
}

// The session count the planner's statistics hold for every index of the
// session table that has all its rows (0 while one has none, or without any
// statistics): the refresh goes one index at a time.
std::int64_t analyzed_sessions(db::Connection& c) {
  auto has_table = c.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'");
  if (!has_table || *has_table == 0) return 0;
  auto counts = c.query_all(
      "SELECT COALESCE((SELECT CAST(s.stat AS INTEGER) FROM sqlite_stat1 s WHERE s.idx = i.name), 0) AS n "
      "FROM pragma_index_list('session') i WHERE i.partial = 0",
      {}, [](const db::Row& r) { return r.int64("n"); });
  if (!counts || counts->empty()) return 0;
  return *std::min_element(counts->begin(), counts->end());
}

TEST(PlannerStatistics, GatheredInTheBackgroundAfterOpeningAFileThatHasNone) {
  KeyedDb db;
  {
    auto h = open_ok(db);
    add_sessions(*db::pooled_connection(h).value(), 1, 300);
  }
  {
    // As a file from an earlier build: no statistics at all.
    auto c = db.connect();
    ASSERT_TRUE(c.exec("DROP TABLE IF EXISTS sqlite_stat1"));
  }
  auto h = open_ok(db);
  EXPECT_TRUE(eventually([&] { return analyzed_sessions(*db::pooled_connection(h).value()) == 300; }));
}

TEST(PlannerStatistics, RefreshedWhenALargeWriteComesBackOrAtTheNextOpening) {
  KeyedDb db;
  auto h = open_ok(db);
  // A thousand rows through one connection: gathered once it comes back.
  add_sessions(*db::pooled_connection(h).value(), 1, 1000);
  EXPECT_TRUE(eventually([&] { return analyzed_sessions(*db::pooled_connection(h).value()) == 1000; }));

  // Many times as many (the library's tenfold test goes by an estimate of
  // the size), written outside the pool: gathered at the next opening.
  {
    auto c = db.connect();
    add_sessions(c, 1001, 30000);
  }
  h.pool->close();
  h = open_ok(db);
  EXPECT_TRUE(eventually([&] { return analyzed_sessions(*db::pooled_connection(h).value()) == 31000; }));
}

// Each index is its own short write, and the next one waits its turn: a
// writer holding the lock meanwhile makes the refresh wait, not fail.
TEST(PlannerStatistics, AnalysesOneIndexAtATimeAndStopsWhenAsked) {
  KeyedDb db;
  { auto h = open_ok(db); }
  auto c = db.connect();
  add_sessions(c, 1, 500);
  ASSERT_TRUE(c.exec("DROP TABLE IF EXISTS sqlite_stat1"));
  const std::atomic<bool> stop = true;
  auto none = db::refresh_planner_statistics(c, stop);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(*none);
  EXPECT_EQ(analyzed_sessions(c), 0);

  std::vector<std::string> statements;
  sqlite3_trace_v2(
      c.raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* seen, void* stmt, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql && std::string_view(sql).starts_with("ANALYZE")) {
          static_cast<std::vector<std::string>*>(seen)->push_back(sql);
        }
        return 0;
      },
      &statements);
  const std::atomic<bool> go_on = false;
  auto gathered = db::refresh_planner_statistics(c, go_on);
  sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(gathered.has_value()) << gathered.error().message;
  EXPECT_TRUE(*gathered);
  EXPECT_EQ(analyzed_sessions(c), 500);
  // One statement per index of each table due, never the whole file at once.
  EXPECT_GT(statements.size(), 10u);
  EXPECT_EQ(std::count(statements.begin(), statements.end(), std::string("ANALYZE \"main\".\"idx_session_list_date\"")),
            1);
  EXPECT_EQ(std::count(statements.begin(), statements.end(), std::string("ANALYZE")), 0);
  // Nothing left to do: looked at, not gathered again.
  auto again = db::refresh_planner_statistics(c, go_on);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

}  // namespace
