// The activity statistics at the size of a busy practice's history (the
// practice of practice.h at 5,000 patients and 100,000 sessions; run it with
// TOLVARIN_BENCH_SESSIONS=30000 and =300000 for the other sizes). Each
// command is measured as the interface calls it (through the dispatcher, the
// guard and the blocking pool) beside the raw SQL it runs: the same
// statements, captured with their bound values as the service runs them,
// each prepared plainly and stepped to the end on one connection. The
// figures read the kept totals, so from one size to the next they should
// grow with the days and patients of the practice, not with its sessions.
//
// Goals: every command under 50 ms at every size (and at most twice its raw
// SQL); the dashboard's two commands together under 150 ms.
#include "services/statistics/statistics.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "practice.h"
#include "runtime/app_state.h"
#include "support/command_runner.h"

namespace {

using namespace tolvarin;
using app::Json;

// Built on the first call and kept for the whole process. The benchmark library may enter a
// function several times while it settles the iteration count, so the practice must not be rebuilt
// for each entry.
bench::Practice& practice() {
  static bench::Practice p(100000);
  return p;
}

// The practice as the commands see it: an application state holding its database handle, and a
// runner that calls commands by name against that state.
struct Stats {
  std::shared_ptr<app::AppState> state;
  std::unique_ptr<test::CommandRunner> runner;
  std::string year, last_year;

  Stats() {
    auto& p = practice();
    app::AppStateInit init;
    init.db_path = "/bench/quenterra.db3";
    state = std::make_shared<app::AppState>(std::move(init));
    // The state gets the practice's own handle, so the commands read the same database that
    // captured_sql and run_raw reach through pooled_connection.
    state->database.store(p.handle);
    runner = std::make_unique<test::CommandRunner>(state, std::make_shared<test::NoEvents>());
    // The date ranges of the cases are built from the practice's year rather than from the clock.
    year = std::to_string(p.year);
    last_year = std::to_string(p.year - 1);
  }
};

// The constructor calls practice(), so the practice is complete before this object is. Statics are
// destroyed in reverse order, which releases the runner and the state before the practice they
// use.
Stats& stats_env() {
  static Stats s;
  return s;
}

// One measured command: its payload and the service call its closure makes.
struct Case {
  // A label rather than a bare command: what follows the slash tells apart several ranges of one
  // command, and command_name cuts it off before the call.
  std::string command;
  std::function<Json()> payload;
  // Run by captured_sql to learn the SQL, never timed itself. It does not read the payload, so its
  // arguments must be kept in step with it by hand, or the two benchmarks of a case would measure
  // different work.
  std::function<void(db::Connection&)> service;
};

Json range(const std::string& from, const std::string& to) { return Json{{"dateFrom", from}, {"dateTo", to}}; }

stats::Period period(const std::string& from, const std::string& to) { return {from, to}; }

// The closures outlive this function, so they hold the year strings, the month helpers and the
// week by value. With a year of "2025", march() gives "2025-03-01" and the yearly comparison runs
// from "2024-01-01" to "2024-12-31".
std::vector<Case> cases() {
  auto& s = stats_env();
  const std::string y = s.year, ly = s.last_year;
  const auto march = [y] { return y + "-03-01"; };
  const auto march_end = [y] { return y + "-03-31"; };
  // Computed once, when the cases are built, while the closure below asks for today's date anew at
  // each run.
  const stats::WeekBounds week = stats::week_of(stats::local_today());
  return {
      {"get_dashboard_stats", [] { return Json::object(); },
       [week](db::Connection& c) { (void)stats::dashboard_stats(c, week, stats::local_today(), false, false); }},
      {"get_latest_activity_date", [] { return Json::object(); },
       [](db::Connection& c) { (void)stats::latest_activity_date(c); }},
      {"get_financial_summary/month",
       [=] {
         return Json{{"dateFrom", march()},
                     {"dateTo", march_end()},
                     {"comparisonFrom", y + "-02-01"},
                     {"comparisonTo", y + "-02-28"}};
       },
       [=](db::Connection& c) {
         (void)stats::financial_summary(c, period(march(), march_end()), period(y + "-02-01", y + "-02-28"));
       }},
      {"get_financial_summary/year",
       [=] {
         return Json{{"dateFrom", y + "-01-01"},
                     {"dateTo", y + "-12-31"},
                     {"comparisonFrom", ly + "-01-01"},
                     {"comparisonTo", ly + "-12-31"}};
       },
       [=](db::Connection& c) {
         (void)stats::financial_summary(c, period(y + "-01-01", y + "-12-31"), period(ly + "-01-01", ly + "-12-31"));
       }},
      {"get_financial_summary/all", [] { return Json::object(); },
       [](db::Connection& c) { (void)stats::financial_summary(c, {}, {}); }},
      {"get_revenue_buckets/month",
       [=] {
         return Json{{"dateFrom", march()},
                     {"dateTo", march_end()},
                     {"granularity", "month"},
                     {"comparisonFrom", y + "-02-01"},
                     {"comparisonTo", y + "-02-28"}};
       },
       [=](db::Connection& c) {
         (void)stats::revenue_buckets(c, period(march(), march_end()), "month", period(y + "-02-01", y + "-02-28"));
       }},
      {"get_revenue_buckets/year",
       [=] {
         return Json{{"dateFrom", y + "-01-01"},
                     {"dateTo", y + "-12-31"},
                     {"granularity", "year"},
                     {"comparisonFrom", ly + "-01-01"},
                     {"comparisonTo", ly + "-12-31"}};
       },
       [=](db::Connection& c) {
         (void)stats::revenue_buckets(c, period(y + "-01-01", y + "-12-31"), "year",
                                      period(ly + "-01-01", ly + "-12-31"));
       }},
      {"get_revenue_buckets/all",
       [] {
         // No dates at all: the matching service call passes two empty periods and repeats only
         // the granularity.
         return Json{{"granularity", "month"}};
       },
       [](db::Connection& c) { (void)stats::revenue_buckets(c, {}, "month", {}); }},
      {"get_revenue_by_tariff/month", [=] { return range(march(), march_end()); },
       [=](db::Connection& c) { (void)stats::revenue_by_tariff(c, period(march(), march_end())); }},
      {"get_revenue_by_tariff/all", [] { return Json::object(); },
       [](db::Connection& c) { (void)stats::revenue_by_tariff(c, {}); }},
      {"get_patient_flow/month", [=] { return range(march(), march_end()); },
       [=](db::Connection& c) { (void)stats::patient_flow_stats(c, period(march(), march_end())); }},
      {"get_patient_flow/all", [] { return Json::object(); },
       [](db::Connection& c) { (void)stats::patient_flow_stats(c, {}); }},
      {"get_patient_engagement/month", [=] { return range(march(), march_end()); },
       [=](db::Connection& c) { (void)stats::patient_engagement(c, period(march(), march_end())); }},
      {"get_patient_engagement/all", [] { return Json::object(); },
       [](db::Connection& c) { (void)stats::patient_engagement(c, {}); }},
      {"get_therapy_duration_stats", [] { return Json::object(); },
       [](db::Connection& c) { (void)stats::therapy_duration_rows(c); }},
      {"get_session_modality_stats", [=] { return range(march(), march_end()); },
       [=](db::Connection& c) { (void)stats::session_modality_stats(c, march(), march_end()); }},
      {"get_session_status_stats", [=] { return range(march(), march_end()); },
       [=](db::Connection& c) { (void)stats::session_status_stats(c, march(), march_end()); }},
      {"get_no_show_stats", [] { return Json::object(); },
       [](db::Connection& c) { (void)stats::no_show_stats(c, stats::local_today()); }},
      {"get_patient_billing_summary",
       [] {
         // The same patient number stands in the service call below; change both together.
         return Json{{"patientId", 42}};
       },
       [=](db::Connection& c) { (void)stats::patient_billing_summary(c, 42, y + "-01-01", y + "-12-31"); }},
  };
}

// "get_patient_flow/month" becomes "get_patient_flow". Without a slash, find returns npos and
// substr keeps the whole label.
std::string command_name(const std::string& label) { return label.substr(0, label.find('/')); }

void run_command(benchmark::State& state, const Case& k) {
  auto& s = stats_env();
  // The payload and the name are made before the loop, so building them is not part of the
  // measured time.
  const Json payload = k.payload();
  const std::string name = command_name(k.command);
  for (auto _ : state) {
    auto answer = s.runner->call(name, payload);
    if (!answer) {
      // A refused command ends this benchmark with the error's text as its message, so a quick
      // refusal is not reported as a fast answer.
      state.SkipWithError(answer.error().dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}

// The statements the service runs, with their bound values written in.
std::vector<std::string> captured_sql(const Case& k) {
  // The trace belongs to one connection, so the service has to run on this very one for its
  // statements to be seen.
  auto conn = db::pooled_connection(practice().handle);
  if (!conn) std::abort();
  std::vector<std::string> out;
  auto* raw = (*conn)->raw();
  sqlite3_trace_v2(
      raw, SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* stmt, void*) -> int {
        // The expanded text has the bound values in place of the parameters: "id = ?" bound to 42
        // is kept as "id = 42", so run_raw need not bind anything. It is null when SQLite lacks
        // the memory or the result would exceed its length limit.
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
        if (text) static_cast<std::vector<std::string>*>(ctx)->push_back(text);
        // The text comes from SQLite's allocator and must go back to it; push_back has already
        // copied it into a string. Freeing null does nothing.
        sqlite3_free(text);
        return 0;
      },
      &out);
  k.service(conn->get());
  // The callback writes through a pointer to the local vector, so the trace must come off before
  // this function returns and the connection serves someone else.
  sqlite3_trace_v2(raw, 0, nullptr, nullptr);
  return out;
}

void run_raw(benchmark::State& state, const Case& k) {
  // Captured before the loop and therefore untimed. A statement the service runs twice is listed
  // twice, and so is replayed twice.
  const auto statements = captured_sql(k);
  auto conn = db::pooled_connection(practice().handle);
  if (!conn) std::abort();
  sqlite3* raw = (*conn)->raw();
  for (auto _ : state) {
    for (const auto& sql : statements) {
      sqlite3_stmt* stmt = nullptr;
      // Prepared afresh in each iteration, so parsing and planning count in the raw figure along
      // with the stepping. On failure the statement stays null, and there is nothing to finalize
      // before returning.
      if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(raw));
        return;
      }
      while (sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
      // Finalized before the next statement starts, so no read is left open on the connection.
      sqlite3_finalize(stmt);
    }
  }
  // The number of statements in one pass, not a sum over the iterations.
  state.counters["statements"] = static_cast<double>(statements.size());
}

// The two calls run one after the other within an iteration, so the reported time is their sum.
void BM_DashboardTogether(benchmark::State& state) {
  auto& s = stats_env();
  for (auto _ : state) {
    auto a = s.runner->call("get_dashboard_stats");
    auto b = s.runner->call("get_recent_patients", Json{{"limit", 5}});
    if (!a || !b) {
      state.SkipWithError("a dashboard command failed");
      break;
    }
  }
}

// The initializer runs before main, so the benchmarks are registered by the time the library looks
// for them. Calling cases() also builds the practice at that point, even when a filter then
// selects few benchmarks.
const bool kRegistered = [] {
  for (const auto& k : cases()) {
    // The case is captured by copy because the vector it comes from is gone once the loop ends,
    // long before the benchmark runs.
    benchmark::RegisterBenchmark(("command/" + k.command).c_str(), [k](benchmark::State& st) {
      run_command(st, k);
    })->Unit(benchmark::kMillisecond);
    // The shared label after the prefix pairs the two results, as in "command/get_no_show_stats"
    // and "raw_sql/get_no_show_stats".
    benchmark::RegisterBenchmark(("raw_sql/" + k.command).c_str(), [k](benchmark::State& st) {
      run_raw(st, k);
    })->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("dashboard/get_dashboard_stats+get_recent_patients", BM_DashboardTogether)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
