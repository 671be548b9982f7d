// The patient register at a large practice's scale (bench/practice.h, by
// default 5,000 patients with 300,000 sessions): the three patient lists,
// each as the command runs it (one pooled connection, the answer written as
// JSON) and as the plain SQL that gives the same answer on a connection of
// our own ("raw_sql"); then one patient's read and the writes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "first_minute.h"
#include "practice.h"
#include "raw_sql.h"
#include "services/patients/patient_lists.h"
#include "services/patients/patient_register.h"
#include "support/statistics_reference.h"
#include "util/json.h"

namespace {

using namespace tolvarin;
using bench::Plain;

// Built on the first call and shared by every benchmark until the program ends. That first call
// comes from the comparison in main, so the cost of building it falls in no timed loop.
bench::Practice& practice() {
  static bench::Practice p;
  return p;
}

// The plain SQL runs here, on a connection apart from the pool the commands use. Building it calls
// practice() first, so the practice is also destroyed after it.
bench::RawRunner& raw() {
  static bench::RawRunner r(practice().raw_connection());
  return r;
}

// The plain SQL of get_all_patients.
std::vector<Plain> all_patients_plain() {
  // Counts and last dates come from the totals tables, not from the sessions. The LEFT JOINs keep
  // a patient who has no totals row, with 0 sessions and a null last date. The remaining number is
  // left raw and can fall below zero: 10 covered and 12 billed gives -2. Any change to what the
  // command answers must be made here too, or the two timings no longer measure the same work.
  return {
      {"SELECT p.id, p.first_name, p.last_name, p.preferred_first_name, p.default_tariff_id, p.email, p.phone, "
       "p.created_at, (p.portal_patient_id IS NOT NULL) AS has_portal_space, "
       "COALESCE(x.sessions, 0) AS session_count, x.last_start AS last_session_date, "
       "COALESCE(p.mutuelle_sessions, 0) - COALESCE(y.billed, 0) AS remaining_mutuelle_raw "
       "FROM patient p LEFT JOIN stats_patient_totals x ON x.patient_id = p.id "
       "LEFT JOIN stats_patient_year_totals y ON y.patient_id = p.id AND y.year = strftime('%Y', 'now') "
       "WHERE p.deleted_at IS NULL ORDER BY p.last_name ASC, p.first_name ASC",
       {}}};
}

// The plain SQL of get_patients_with_remaining_mutuelle.
std::vector<Plain> remaining_plain() {
  // A patient is listed only while the year's billed count is strictly below the covered one: with
  // 4 covered, 3 billed is listed and 4 is not. A zero or null mutuelle_sessions drops out. The
  // year is bound as text, the form strftime gives it in the query above.
  return {
      {"SELECT p.id, p.first_name, p.last_name, p.preferred_first_name, p.email, p.mutuelle_sessions, "
       "COALESCE(y.billed, 0) AS invoiced_this_year FROM patient p "
       "LEFT JOIN stats_patient_year_totals y ON y.patient_id = p.id AND y.year = ?1 "
       "WHERE p.deleted_at IS NULL AND p.mutuelle_sessions > 0 AND COALESCE(y.billed, 0) < p.mutuelle_sessions "
       "ORDER BY p.last_name ASC, p.first_name ASC",
       {std::to_string(bench::current_year())}}};
}

// Prints whether each command's answer is, byte for byte, the answer
// computed from the sessions; false when one is not.
bool answers_equal_those_from_the_sessions() {
  // The reference answers are computed on this separate connection, while the commands read
  // through the practice's handle as they do when timed.
  auto conn = practice().raw_connection();
  auto all = bench::read_on(practice().handle, [](db::Connection& c) { return patients::write_patient_list(c); });
  auto all_full = test::stats_reference::patient_list(conn);
  // Worked out once and handed to the reference as text; the command is given no year and finds
  // its own.
  const std::string year = std::to_string(bench::current_year());
  auto remaining = bench::read_on(
      practice().handle, [](db::Connection& c) { return patients::write_patients_with_remaining_mutuelle(c); });
  auto remaining_full = test::stats_reference::patients_with_remaining_mutuelle(conn, year);
  // All four reads must have succeeded before any is dereferenced below.
  if (!all || !all_full || !remaining || !remaining_full) bench::die("the answers to compare");
  // The answers as the bridge sends them, against the full computation's
  // records as the commands answered them before (a value, then its text).
  const std::string a = json::compact(json::encode(all->answer));
  const std::string a_full = json::compact(json::encode(*all_full));
  const std::string r = json::compact(json::encode(remaining->answer));
  const std::string r_full = json::compact(json::encode(*remaining_full));
  // Goes to stderr so that it stays out of the benchmark results on stdout. Both lines are printed
  // before the verdict, so one difference does not hide the other.
  std::fprintf(stderr, "answers: get_all_patients %lld records, %zu bytes, %s the one computed from the sessions\n",
               static_cast<long long>(all->count), a.size(), a == a_full ? "equal to" : "DIFFERENT FROM");
  std::fprintf(stderr,
               "answers: get_patients_with_remaining_mutuelle %lld records, %zu bytes, %s the one computed from the "
               "sessions\n",
               static_cast<long long>(remaining->count), r.size(), r == r_full ? "equal to" : "DIFFERENT FROM");
  // One differing byte in either answer is enough for false, and main then ends with status 1
  // without timing anything.
  return a == a_full && r == r_full;
}

// For queries that return records: each pass reads them on a pooled connection and then turns them
// into JSON text, both inside the timed loop. `query` must return a result that holds either the
// records or an error.
template <class Query>
void list_command(benchmark::State& state, Query query, bool cold = false) {
  auto& p = practice();
  for (auto _ : state) {
    // Done before every pass, not once, because the read that follows fills the page cache again.
    if (cold) bench::write_elsewhere(state, raw());
    auto list = bench::read_on(p.handle, query);
    if (!list) {
      // SkipWithError only marks the run as failed and does not leave the loop, so the break is
      // needed before the missing list is used.
      state.SkipWithError(list.error().display().c_str());
      break;
    }
    std::string answer = json::compact(json::encode(*list));
    benchmark::DoNotOptimize(answer);
  }
}

// As the command answers: the rows written straight to the answer's text.
template <class Write>
void written_command(benchmark::State& state, Write write, bool cold = false) {
  // Unlike list_command there is no encoding step here: `write` already gives the finished answer,
  // so the read alone covers the whole work.
  auto& p = practice();
  for (auto _ : state) {
    if (cold) bench::write_elsewhere(state, raw());
    auto written = bench::read_on(p.handle, write);
    if (!written) {
      state.SkipWithError(written.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(written);
  }
}

// Uses the same write_patient_list that main compares with the sessions, so the answer timed is
// one already checked.
void BM_GetAllPatients_command(benchmark::State& state) {
  written_command(state, [](db::Connection& c) { return patients::write_patient_list(c); });
}
BENCHMARK(BM_GetAllPatients_command)->Name("get_all_patients/command")->Apply([](auto* b) { bench::with_min(b); });

// The counterpart of the command above: the gap between the two is what the command adds to its
// SQL.
void BM_GetAllPatients_raw_sql(benchmark::State& state) { bench::run_raw(state, raw(), all_patients_plain()); }
BENCHMARK(BM_GetAllPatients_raw_sql)->Name("get_all_patients/raw_sql")->Apply([](auto* b) { bench::with_min(b); });

// Right after a save through another connection (an empty page cache).
void BM_GetAllPatients_cold(benchmark::State& state) {
  // The final true asks for a save through raw() before each pass. SQLite drops a connection's
  // cached pages once another connection has changed the database, so the pooled one has to read
  // them again.
  written_command(
      state, [](db::Connection& c) { return patients::write_patient_list(c); }, true);
}
BENCHMARK(BM_GetAllPatients_cold)->Name("get_all_patients/command_after_a_save_elsewhere")->Apply([](auto* b) {
  bench::with_min(b);
});

// The records alone (as the name search reads them): the statement and the
// records' reading, no answer written.
void BM_GetAllPatients_rows(benchmark::State& state) {
  // Set against get_all_patients/command, this separates the cost of reading from that of writing
  // the answer.
  auto& p = practice();
  for (auto _ : state) {
    auto list = bench::read_on(p.handle, [](db::Connection& c) { return patients::query_patient_list(c); });
    if (!list) {
      state.SkipWithError(list.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_GetAllPatients_rows)->Name("get_all_patients/records_read")->Apply([](auto* b) { bench::with_min(b); });

// The records (read once) written as JSON: as a value, then its text.
void BM_GetAllPatients_answer_json(benchmark::State& state) {
  // Read once, before the loop, so that only the JSON work is timed.
  auto list = bench::read_on(practice().handle, [](db::Connection& c) { return patients::query_patient_list(c); });
  if (!list) {
    state.SkipWithError(list.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    std::string answer = json::compact(json::encode(*list));
    benchmark::DoNotOptimize(answer);
  }
  // Encodes once more after the loop, where the time no longer counts, to report the answer's
  // size.
  state.counters["bytes"] = static_cast<double>(json::compact(json::encode(*list)).size());
}
BENCHMARK(BM_GetAllPatients_answer_json)->Name("get_all_patients/answer_json")->Apply([](auto* b) {
  bench::with_min(b);
});

// The same records written straight to their text.
void BM_GetAllPatients_answer_text(benchmark::State& state) {
  // Starts from the same records as answer_json, so the difference between the two is the cost of
  // building a JSON value before its text.
  auto list = bench::read_on(practice().handle, [](db::Connection& c) { return patients::query_patient_list(c); });
  if (!list) {
    state.SkipWithError(list.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    std::string answer = json::write_text(*list);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_GetAllPatients_answer_text)->Name("get_all_patients/answer_text")->Apply([](auto* b) {
  bench::with_min(b);
});

// Goes through list_command because this query returns records, not a written answer. The 5 must
// stay equal to the limit bound in the plain SQL below.
void BM_GetRecentPatients_command(benchmark::State& state) {
  list_command(state, [](db::Connection& c) { return patients::query_recent_patients(c, 5); });
}
BENCHMARK(BM_GetRecentPatients_command)->Name("get_recent_patients/command")->Apply([](auto* b) {
  bench::with_min(b);
});

void BM_GetRecentPatients_raw_sql(benchmark::State& state) {
  // Here the last date is looked up in the sessions for each patient, not taken from the totals.
  // NULLS LAST puts patients without a session after all the others, so they appear only when
  // fewer than five have one.
  bench::run_raw(state, raw(),
                 {{"SELECT p.id, p.first_name, p.last_name, "
                   "(SELECT MAX(s.date_start) FROM session s WHERE s.patient_id = p.id) AS last_session_date "
                   "FROM patient p WHERE p.deleted_at IS NULL "
                   "ORDER BY last_session_date DESC NULLS LAST, p.last_name ASC LIMIT ?1",
                   {std::int64_t{5}}}});
}
BENCHMARK(BM_GetRecentPatients_raw_sql)->Name("get_recent_patients/raw_sql")->Apply([](auto* b) {
  bench::with_min(b);
});

void BM_GetPatientsWithRemainingMutuelle_command(benchmark::State& state) {
  written_command(state, [](db::Connection& c) { return patients::write_patients_with_remaining_mutuelle(c); });
}
BENCHMARK(BM_GetPatientsWithRemainingMutuelle_command)
    ->Name("get_patients_with_remaining_mutuelle/command")
    ->Apply([](auto* b) { bench::with_min(b); });

void BM_GetPatientsWithRemainingMutuelle_raw_sql(benchmark::State& state) {
  // The statement comes from the function that the first-minute report also uses, so both time the
  // same SQL.
  bench::run_raw(state, raw(), remaining_plain());
}
BENCHMARK(BM_GetPatientsWithRemainingMutuelle_raw_sql)
    ->Name("get_patients_with_remaining_mutuelle/raw_sql")
    ->Apply([](auto* b) { bench::with_min(b); });

// Reads a different patient on each pass, so the result does not rest on a single row that stays
// in the cache.
void BM_GetPatient(benchmark::State& state) {
  auto& r = practice();
  std::int64_t id = 2;
  for (auto _ : state) {
    auto p = bench::read_on(r.handle, [&](db::Connection& c) { return patients::get_patient(c, id); });
    if (!p) state.SkipWithError(p.error().display().c_str());
    benchmark::DoNotOptimize(p);
    // Steps through 1 to r.patients and wraps: with 5,000 patients, 5000 % 5000 + 1 gives 1.
    id = id % r.patients + 1;
    // From 49 the line above gives 50, which this one moves on to 51; from 4999 it gives 5000,
    // moved on to 1. It relies on the deleted patients being the multiples of 50.
    if (id % 50 == 0) id = id % r.patients + 1;  // skip the deleted ones
  }
}
BENCHMARK(BM_GetPatient)->Name("get_patient/command")->Unit(benchmark::kMicrosecond);

// One pass is three separate writes, and the time reported is their sum. Each pass deletes the
// patient it created, by the id that the creation returned.
void BM_CreateUpdateDeletePatient(benchmark::State& state) {
  auto& r = practice();
  patients::NormalizedPatient p;
  p.first_name = "Bench";
  p.last_name = "MARK";
  p.mutuelle_sessions = 3;
  for (auto _ : state) {
    // One timestamp serves the three writes of a pass; formatting it is part of the time measured.
    const std::string now = util::format_rfc3339_utc_offset(util::now());
    auto created = bench::write_on(r.handle, [&](db::Connection& c) { return patients::create_patient(c, p, now); });
    if (!created) {
      // Without a created patient there is no id to update or delete, so the loop has to stop
      // here.
      state.SkipWithError(created.error().display().c_str());
      break;
    }
    auto updated =
        bench::write_on(r.handle, [&](db::Connection& c) { return patients::update_patient(c, created->id, p, now); });
    auto deleted =
        bench::write_on(r.handle, [&](db::Connection& c) { return patients::delete_patient(c, created->id, now); });
    if (!updated || !deleted) state.SkipWithError("update or delete failed");
  }
}
BENCHMARK(BM_CreateUpdateDeletePatient)->Name("create_update_delete_patient/command")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv first, so that whatever is left is unknown and ends
  // the run with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Comes before any timing, since a fast but wrong answer would be worth nothing. It also builds
  // the shared practice.
  if (!answers_equal_those_from_the_sessions()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Only the variable's presence counts: set to any value, even an empty one or 0, it skips this
  // report.
  if (!std::getenv("TOLVARIN_BENCH_SKIP_FIRST_MINUTE")) {
    // Each entry pairs a command's name with a function that runs it once and with the plain SQL
    // of the same answer. The function returns false and fills `error` when the read fails.
    bench::report_first_minute(practice(), {{"get_all_patients",
                                             [](std::string& error) {
                                               auto list = bench::read_on(practice().handle, [](db::Connection& c) {
                                                 return patients::write_patient_list(c);
                                               });
                                               if (!list) {
                                                 // The message is copied out because `list`, which
                                                 // holds the error, ends with this call.
                                                 error = list.error().display();
                                                 return false;
                                               }
                                               benchmark::DoNotOptimize(list);
                                               return true;
                                             },
                                             all_patients_plain()},
                                            {"get_patients_with_remaining_mutuelle",
                                             [](std::string& error) {
                                               auto list = bench::read_on(practice().handle, [](db::Connection& c) {
                                                 return patients::write_patients_with_remaining_mutuelle(c);
                                               });
                                               if (!list) {
                                                 error = list.error().display();
                                                 return false;
                                               }
                                               benchmark::DoNotOptimize(list);
                                               return true;
                                             },
                                             remaining_plain()}});
  }
  // Held until main returns, so the raw handle passed below stays valid during the report. If the
  // pool gives no connection, a null handle is passed in its place.
  auto pooled = db::pooled_connection(practice().handle);
  bench::report_memory({{"the pooled connection", pooled ? (*pooled)->raw() : nullptr},
                        {"the plain-SQL connection", raw().connection().raw()}});
  return 0;
}
