// The agenda's week at a practice's scale: 100,000 sessions by default
// (TOLVARIN_BENCH_SESSIONS changes it, bench/practice.h), 2,000 external
// events around today and a conflict for every tenth event. One iteration is
// everything the week view asks the core for, as the commands run it, each
// answer written as JSON: every page of the week's sessions, the week's
// external events and both conflict lists. The goal is under 50 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "practice.h"
#include "raw_sql.h"
#include "services/calendar_sync/store.h"
#include "services/sessions/session_list.h"
#include "util/json.h"
#include "util/record.h"

namespace {

using namespace tolvarin;

// Fills the calendar tables in one transaction, so no event or conflict stays unless the commit at
// the end succeeds. The ids event-0 to event-1999 are fixed, which is why this runs once per
// database.
void add_calendar(bench::Practice& made) {
  auto conn = db::pooled_connection(made.handle);
  bench::check(conn, "connection");
  auto tx = (*conn)->transaction();
  bench::check(tx, "begin");
  const auto now = std::chrono::floor<std::chrono::seconds>(util::now());
  for (int i = 0; i < 2000; ++i) {
    // Every three hours from 100 days back to 150 days ahead.
    const auto start = now + std::chrono::hours(3 * i - 2400);
    const std::string id = "event-" + std::to_string(i);
    // ?1 serves as both id and uid. Every fortieth event is flagged all-day but still ends 45
    // minutes after its start.
    bench::check((*conn)->execute("INSERT INTO external_calendar_events (id, agenda_id, uid, summary, dtstart, dtend, "
                                  "all_day, agenda_name, synced_at) VALUES (?1, 'perso', ?1, 'Rendez-vous', ?2, ?3, "
                                  "?4, 'Perso', ?5)",
                                  {id, util::format_rfc3339_seconds(start),
                                   util::format_rfc3339_seconds(start + std::chrono::minutes(45)), i % 40 == 0 ? 1 : 0,
                                   util::now_text()}),
                 "event");
    if (i % 10 == 0) {
      // Conflicts alternate between the two lists read later: event-10 is open, event-20 ignored.
      // Session ids are taken to run from 1 to made.sessions; with 100,000 sessions event-10 meets
      // session 371 and event-1990 session 73631, with no repeats.
      bench::check((*conn)->execute("INSERT OR IGNORE INTO calendar_conflicts (session_id, external_event_id, "
                                    "ignored, created_at, updated_at) VALUES (?1, ?2, ?3, 'x', 'x')",
                                    {1 + (i * 37) % made.sessions, id, i % 20 == 0 ? 1 : 0}),
                   "conflict");
    }
  }
  bench::check(tx->commit(), "commit");
}

// The library may call the benchmark function several times while it settles the iteration count.
// The static locals build the database and add the calendar on the first call only, in that order,
// outside the timed loop.
bench::Practice& practice() {
  static bench::Practice p;
  static const bool filled = (add_calendar(p), true);
  (void)filled;
  return p;
}

void BM_WeekView(benchmark::State& state) {
  auto& p = practice();
  const auto today = std::chrono::floor<std::chrono::days>(util::now());
  // c_encoding() counts from Sunday as 0, so (n + 6) % 7 is the number of days since Monday: 0 on
  // a Monday, 2 on a Wednesday, 6 on a Sunday. The date is the UTC one.
  const auto monday =
      today - std::chrono::days((std::chrono::weekday(std::chrono::sys_days(today.time_since_epoch())).c_encoding() + 6) % 7);
  const std::string first = util::format_utc_date(monday);
  const std::string last = util::format_utc_date(monday + std::chrono::days(6));
  std::size_t sessions = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    // Reset for each iteration, so the counters report one week and not the sum over all
    // iterations.
    sessions = 0;
    // Pages count from 1. With 250 sessions the third page brings the sum to the total and ends
    // the loop without a fourth request; the test for an empty page ends it even if the total is
    // never reached.
    for (std::uint32_t page = 1;; ++page) {
      sessions::SessionListQuery q;
      q.date_from = first + "T00:00:00.000Z";
      q.date_to = last + "T23:59:59.999Z";
      q.sort_by = "date";
      q.sort_order = "asc";
      q.page = page;
      q.page_size = 100;
      auto listed = bench::read_on(p.handle, [&](db::Connection& c) { return sessions::list_sessions(c, q); });
      if (!listed) {
        state.SkipWithError(listed.error().display().c_str());
        return;
      }
      std::string answer = json::compact(listed->to_json());
      // Keeps the compiler from dropping the JSON text, which nothing else reads.
      benchmark::DoNotOptimize(answer);
      sessions += listed->items.size();
      if (listed->items.empty() || sessions >= static_cast<std::size_t>(listed->total)) break;
    }
    auto found = bench::read_on(p.handle, [&](db::Connection& c) {
      return calendar_sync::list_external_events(c, first + "T00:00:00.000Z", last + "T23:59:59.999Z");
    });
    bench::check(found, "events");
    events = found->size();
    std::string answer = json::compact(json::encode(*found));
    benchmark::DoNotOptimize(answer);
    for (bool ignored : {false, true}) {
      auto conflicts = bench::read_on(
          p.handle, [&](db::Connection& c) { return calendar_sync::list_calendar_conflicts(c, ignored); });
      bench::check(conflicts, "conflicts");
      std::string listed = json::compact(json::encode(*conflicts));
      benchmark::DoNotOptimize(listed);
    }
  }
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["events"] = static_cast<double>(events);
}

}  // namespace

int main(int argc, char** argv) {
  // The final 0 leaves a value already set in the environment alone. This has to come before the
  // benchmarks run, as the first call of practice() builds the database.
  setenv("TOLVARIN_BENCH_SESSIONS", "100000", 0);
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the flags it knows; whatever is left is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::with_min(benchmark::RegisterBenchmark("agenda/week_view/commands", BM_WeekView));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
