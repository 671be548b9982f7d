#pragma once
// The plain SQL a command is compared with: statements prepared once on a
// connection of our own to the benchmark's file (keyed and set up as the
// pool's are, so with the same page cache), bound, stepped to the end with
// every column of every row read, and nothing else built.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "database/sqlite.h"

namespace tolvarin::bench {

struct Plain {
  using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;
  std::string sql;
  std::vector<Value> values;
};

class RawRunner {
 public:
  explicit RawRunner(db::Connection conn) : conn_(std::move(conn)) {}
  ~RawRunner() {
    for (auto& [sql, st] : prepared_) sqlite3_finalize(st);
  }
  RawRunner(const RawRunner&) = delete;
  RawRunner& operator=(const RawRunner&) = delete;

  // Runs the statements in order; false (with the library's text in
  // `error`) when one fails.
  bool run(const std::vector<Plain>& statements, std::string& error) {
    for (const Plain& p : statements) {
      sqlite3_stmt*& st = prepared_[p.sql];
      if (!st &&
          sqlite3_prepare_v3(conn_.raw(), p.sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(conn_.raw());
        return false;
      }
      sqlite3_reset(st);
      for (std::size_t i = 0; i < p.values.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        if (const auto* n = std::get_if<std::int64_t>(&p.values[i])) {
          sqlite3_bind_int64(st, at, *n);
        } else if (const auto* t = std::get_if<std::string>(&p.values[i])) {
          sqlite3_bind_text(st, at, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
        } else {
          sqlite3_bind_null(st, at);
        }
      }
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          benchmark::DoNotOptimize(sqlite3_column_type(st, c) == SQLITE_TEXT ? sqlite3_column_text(st, c) : nullptr);
          benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
        }
      }
      if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(conn_.raw());
        sqlite3_reset(st);
        return false;
      }
    }
    return true;
  }

  db::Connection& connection() { return conn_; }

 private:
  db::Connection conn_;
  std::map<std::string, sqlite3_stmt*> prepared_;
};

// The fastest of the repetitions (--benchmark_repetitions=N) next to their
// mean: on a machine shared with other work the minimum shows the cost
// itself, the mean the cost as it was felt.
inline benchmark::internal::Benchmark* with_min(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMillisecond)->ComputeStatistics("min", [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
  });
}

inline void run_raw(benchmark::State& state, RawRunner& runner, const std::vector<Plain>& statements) {
  std::string error;
  for (auto _ : state) {
    if (!runner.run(statements, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}

// A commit through another connection than the command's. Every other
// connection then finds the file changed and starts its next read with an
// empty page cache: the command that follows runs cold, as a list does
// after a save made elsewhere (another command, a background worker).
inline void write_elsewhere(benchmark::State& state, RawRunner& runner) {
  state.PauseTiming();
  std::string error;
  if (!runner.run(
          {{"UPDATE tariff SET invoice_label = CAST(random() AS TEXT) WHERE id = (SELECT MIN(id) FROM tariff)", {}}},
          error)) {
    state.SkipWithError(error.c_str());
  }
  state.ResumeTiming();
}

// What the process holds once the benchmarks ran: its resident memory at
// its peak, the database library's heap, and the page cache of the given
// connections.
inline void report_memory(std::initializer_list<std::pair<const char*, sqlite3*>> connections) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "memory: peak resident %.1f MiB; database heap now %.1f MiB, peak %.1f MiB\n",
               static_cast<double>(usage.ru_maxrss) / 1024.0, static_cast<double>(sqlite3_memory_used()) / 1048576.0,
               static_cast<double>(sqlite3_memory_highwater(0)) / 1048576.0);
  for (const auto& [name, db] : connections) {
    int used = 0;
    int highwater = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
    std::fprintf(stderr, "memory: page cache of %s %.1f MiB\n", name, static_cast<double>(used) / 1048576.0);
  }
}

}  // namespace tolvarin::bench
