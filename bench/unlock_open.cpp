// The database side of unlocking, without the password's key derivation:
// keying and checking one connection, filling the pool of eight keyed
// connections, and the migration check on a file that is already current.
// Also: a first-run creation (all migrations) and one checkout.
//
// Then the whole unlock_database command as the practitioner runs it
// (password, opening, the session's services) on a practice of 1,000 and of
// 300,000 sessions whose file has no planner statistics (as an earlier
// build left it): the goal is an unlock at 300,000 no slower than 1.2 times
// the unlock at 1,000, and no refusal in 20 lock and unlock cycles (nor of
// a session written right after each unlock). Last, the statistics of the
// large file gathered from none, as the pool's upkeep does it in the
// background: its longest step is the longest a command's write waits.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "database/master_key.h"
#include "database/migrations.h"
#include "database/open.h"
#include "database/pool.h"
#include "practice.h"
#include "runtime/app_state.h"
#include "runtime/session.h"
#include "runtime/session_start.h"
#include "support/command_runner.h"
#include "support/temp_dir.h"
#include "util/hex.h"
#include "util/random.h"

namespace {

using namespace tolvarin;

// One up-to-date database file shared by the benchmarks that only open it.
struct CurrentDatabase {
  test::TempDir dir;
  std::filesystem::path path = dir / "quenterra.db3";
  util::Key32 key = util::random_secret<32>();
  util::SecretBytes hex = db::key_text(key);
  CurrentDatabase() {
    auto h = db::open_pool_with_key(path, key);
    if (!h) std::abort();
  }
};

CurrentDatabase& current() {
  static CurrentDatabase db;
  return db;
}

db::ConnectionPool::Opener keyed_opener(const CurrentDatabase& db) {
  return [&db]() -> db::SqlResult<db::Connection> {
    auto conn = db::Connection::open(db.path);
    if (!conn) return conn;
    if (auto r = db::configure_connection(*conn, db.hex.view()); !r) return std::unexpected(r.error());
    return conn;
  };
}

// The whole opening of an existing, current file: what unlock waits for
// once the master key is known.
void BM_OpenCurrentDatabase(benchmark::State& state) {
  auto& db = current();
  for (auto _ : state) {
    auto h = db::open_pool_with_key(db.path, db.key);
    if (!h) state.SkipWithError(h.error().display().c_str());
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_OpenCurrentDatabase)->Unit(benchmark::kMillisecond);

void BM_CheckConnection(benchmark::State& state) {
  auto& db = current();
  for (auto _ : state) {
    auto r = db::open_check_connection(db.path, db.hex.view());
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
}
BENCHMARK(BM_CheckConnection)->Unit(benchmark::kMillisecond);

void BM_FillPoolOfEight(benchmark::State& state) {
  auto& db = current();
  for (auto _ : state) {
    auto pool = db::ConnectionPool::build(keyed_opener(db));
    if (!pool) state.SkipWithError(pool.error().display().c_str());
    benchmark::DoNotOptimize(pool);
  }
}
BENCHMARK(BM_FillPoolOfEight)->Unit(benchmark::kMillisecond);

void BM_MigrationCheckOnCurrentFile(benchmark::State& state) {
  auto& db = current();
  auto conn = keyed_opener(db)();
  if (!conn) {
    state.SkipWithError(conn.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = db::run_migrations(*conn);
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
}
BENCHMARK(BM_MigrationCheckOnCurrentFile)->Unit(benchmark::kMicrosecond);

void BM_CheckoutAndReturn(benchmark::State& state) {
  auto& db = current();
  auto h = db::open_pool_with_key(db.path, db.key);
  if (!h) {
    state.SkipWithError(h.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto c = db::pooled_connection(*h);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CheckoutAndReturn)->Unit(benchmark::kMicrosecond);

// First run: a new file through all 36 migrations.
void BM_CreateNewDatabase(benchmark::State& state) {
  const auto key = util::random_secret<32>();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<test::TempDir>();
    state.ResumeTiming();
    auto h = db::open_pool_with_key(*dir / "quenterra.db3", key);
    if (!h) state.SkipWithError(h.error().display().c_str());
    state.PauseTiming();
    h = std::unexpected(db::DbError::pool("done"));
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateNewDatabase)->Unit(benchmark::kMillisecond);

constexpr const char* kPassword = "Mot-De-Passe-Du-Cabinet-2026";

// A practice behind the real command table, locked, with its master-key
// file; unlocked with its password. Outside services point at a closed port.
struct UnlockablePractice {
  explicit UnlockablePractice(int sessions) : practice(sessions) {
    practice.handle.pool->close();
    practice.handle = db::DatabaseHandle{};
    if (auto w = db::write_master_key_file(practice.path, practice.key, kPassword); !w) bench::die(w.error());
    app::AppStateInit init;
    init.db_path = practice.path;
    init.keys_dir = practice.dir / "keys";
    state = std::make_shared<app::AppState>(std::move(init));
    runner = std::make_unique<test::CommandRunner>(state, events);
    // One unlock to settle the data folder (signing keys, backup metadata);
    // automatic backups off, so that no backup runs behind the timings.
    if (!unlock()) bench::die("first unlock");
    if (!runner->call("set_backup_config",
                      {{"autoEnabled", false}, {"intervalHours", 24}, {"cloudAutoEnabled", false}}))
      bench::die("backup config");
    if (!lock()) bench::die("first lock");
  }

  bool unlock() { return answered(runner->call("unlock_database", {{"password", kPassword}})); }
  // The unlock's own work once the key is known (no key derivation, no
  // command around it): the opening and the start of the session's services.
  bool open_and_start() {
    auto opened = db::open_pool_with_key(practice.path, practice.key);
    if (!opened) return false;
    state->database.store(std::move(*opened));
    return app::start_session_services(events, *state, "bench").has_value();
  }
  bool lock() { return answered(runner->call("lock_database")); }
  static bool answered(const app::Answer& a) {
    if (!a) std::fprintf(stderr, "refused: %s\n", a.error().dump().c_str());
    return a.has_value();
  }
  bool create_session(int n) {
    char date[32];
    std::snprintf(date, sizeof date, "2031-%02d-%02dT%02dh00", 1 + n % 12, 1 + n % 28, 8 + n % 10);
    return answered(runner->call("create_session", {{"input",
                                                     {{"patient_id", 1},
                                                      {"date_start", date},
                                                      {"duration_min", 45},
                                                      {"modality", "in_person"},
                                                      {"motive", "follow_up"},
                                                      {"status", "to_do"},
                                                      {"payment_status", "unpaid"},
                                                      {"tariff_id", practice.tariff_id},
                                                      {"payment_method", nullptr}}}}));
  }
  // While locked: the file as an earlier build left it.
  void drop_statistics() const {
    auto c = practice.raw_connection();
    bench::check(c.exec("DROP TABLE IF EXISTS sqlite_stat1"), "drop statistics");
  }

  test::ScopedEnv hub{"TOLVARIN_MODEL_HUB_URL", "http://127.0.0.1:9"};
  test::ScopedEnv backups{"TOLVARIN_BACKUP_URL", "http://127.0.0.1:9"};
  bench::Practice practice;
  test::ScopedEnv appdata{"APPDATA", practice.dir.path().string()};
  test::ScopedEnv home{"HOME", practice.dir.path().string()};
  test::ScopedEnv tmp{"TMPDIR", practice.dir.path().string()};
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<app::AppHandle> events = std::make_shared<test::NoEvents>();
  std::unique_ptr<test::CommandRunner> runner;
};

UnlockablePractice& unlockable(int sessions) {
  static std::map<int, std::unique_ptr<UnlockablePractice>> made;
  auto& p = made[sessions];
  if (!p) p = std::make_unique<UnlockablePractice>(sessions);
  return *p;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One cycle: lock (reported, not part of the unlock), the file's statistics
// dropped, unlock (timed), then a session written at once; then the same
// without the password's key derivation (the opening and the start of the
// session's services, timed). Refusals of any step are counted.
struct Cycle {
  double lock_ms = 0;
  double unlock_ms = 0;
  double opening_ms = 0;  // the same without the key derivation
  int refusals = 0;
};
Cycle cycle(UnlockablePractice& p, int n) {
  using Ms = std::chrono::duration<double, std::milli>;
  Cycle c;
  const auto locking = std::chrono::steady_clock::now();
  if (!p.lock()) ++c.refusals;
  c.lock_ms = Ms(std::chrono::steady_clock::now() - locking).count();
  p.drop_statistics();
  const auto unlocking = std::chrono::steady_clock::now();
  if (!p.unlock()) ++c.refusals;
  c.unlock_ms = Ms(std::chrono::steady_clock::now() - unlocking).count();
  if (!p.create_session(n)) ++c.refusals;
  // Once more without the password: lock, then the unlock's own work.
  if (!p.lock()) ++c.refusals;
  p.drop_statistics();
  const auto opening = std::chrono::steady_clock::now();
  if (!p.open_and_start()) ++c.refusals;
  c.opening_ms = Ms(std::chrono::steady_clock::now() - opening).count();
  return c;
}

// The two practices take turns, so that both meet the machine's load alike
// (the password's key derivation alone varies by a factor of three on a
// loaded machine); medians and minimums of the unlock and their ratios
// (goal: at most 1.2), medians of the lock, and every refusal (goal: none). Each iteration
// is one cycle of each practice: 20 iterations are 20 lock and unlock
// cycles on the large one.
void BM_UnlockLargeAgainstSmallPractice(benchmark::State& state) {
  auto& small = unlockable(1000);
  auto& large = unlockable(static_cast<int>(state.range(0)));
  std::vector<double> small_unlock, large_unlock, small_lock, large_lock, small_opening, large_opening;
  int refusals = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    const Cycle s = cycle(small, n);
    const Cycle l = cycle(large, n);
    small_unlock.push_back(s.unlock_ms);
    large_unlock.push_back(l.unlock_ms);
    small_opening.push_back(s.opening_ms);
    large_opening.push_back(l.opening_ms);
    small_lock.push_back(s.lock_ms);
    large_lock.push_back(l.lock_ms);
    refusals += s.refusals + l.refusals;
    state.SetIterationTime(l.unlock_ms / 1000.0);
  }
  state.counters["unlock_1k_ms"] = median(small_unlock);
  state.counters["unlock_large_ms"] = median(large_unlock);
  state.counters["ratio"] = median(large_unlock) / std::max(median(small_unlock), 1e-9);
  // The fastest of each: what is left once the machine's load is least.
  const double small_min = *std::min_element(small_unlock.begin(), small_unlock.end());
  const double large_min = *std::min_element(large_unlock.begin(), large_unlock.end());
  state.counters["unlock_1k_min_ms"] = small_min;
  state.counters["unlock_large_min_ms"] = large_min;
  state.counters["ratio_of_min"] = large_min / std::max(small_min, 1e-9);
  state.counters["opening_1k_ms"] = median(small_opening);
  state.counters["opening_large_ms"] = median(large_opening);
  state.counters["lock_1k_ms"] = median(small_lock);
  state.counters["lock_large_ms"] = median(large_lock);
  state.counters["refusals"] = refusals;
}
BENCHMARK(BM_UnlockLargeAgainstSmallPractice)
    ->Arg(300000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The planner's statistics of the 300,000-session file gathered anew, as the
// pool's upkeep does after such an unlock: the whole refresh, its number of
// steps, and its longest step (the longest a command's write can wait for
// it).
void BM_PlannerStatisticsFromNone(benchmark::State& state) {
  auto& p = unlockable(static_cast<int>(state.range(0)));
  double steps = 0;
  double longest_ms = 0;
  struct Seen {
    double steps = 0;
    double longest_ms = 0;
  } seen;
  for (auto _ : state) {
    state.PauseTiming();
    p.drop_statistics();
    auto c = p.practice.raw_connection();
    seen = {};
    sqlite3_trace_v2(
        c.raw(), SQLITE_TRACE_PROFILE,
        [](unsigned, void* ctx, void* stmt, void* ns) {
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (sql == nullptr || std::string_view(sql).rfind("ANALYZE", 0) != 0) return 0;
          auto* s = static_cast<Seen*>(ctx);
          s->steps += 1;
          s->longest_ms = std::max(s->longest_ms, static_cast<double>(*static_cast<sqlite3_int64*>(ns)) / 1e6);
          return 0;
        },
        &seen);
    const std::atomic<bool> go_on = false;
    state.ResumeTiming();
    auto r = db::refresh_planner_statistics(c, go_on);
    state.PauseTiming();
    if (!r) state.SkipWithError(r.error().message.c_str());
    steps = seen.steps;
    longest_ms = std::max(longest_ms, seen.longest_ms);
    state.ResumeTiming();
  }
  state.counters["steps"] = steps;
  state.counters["longest_step_ms"] = longest_ms;
}
BENCHMARK(BM_PlannerStatisticsFromNone)->Arg(300000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
