// The database side of unlocking, without the password's key derivation:
// keying and checking one connection, filling the pool of eight keyed
// connections, and the migration check on a file that is already current.
// Also: a first-run creation (all migrations) and one checkout.
#include <benchmark/benchmark.h>

#include <memory>

#include "database/migrations.h"
#include "database/open.h"
#include "database/pool.h"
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

}  // namespace

BENCHMARK_MAIN();
