// The session register at the size of a busy practice's history: 5,000
// patients and 100,000 sessions over two years. Measures the session list
// (default page, name search, filters, patient sort, a deep page) and the
// creation of one session with all its rules, each on one pooled connection
// as the commands run them. The practice is the one of practice_fixture.h.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/pool.h"
#include "practice_fixture.h"
#include "services/sessions/session_input.h"
#include "services/sessions/session_list.h"
#include "services/sessions/session_register.h"
#include "services/sessions/session_rules.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/local_time.h"
#include "util/random.h"
#include "util/time_format.h"

namespace {

using namespace tolvarin;

using bench::kPatients;
using bench::practice;

void run_list(benchmark::State& state, const sessions::SessionListQuery& q) {
  auto& p = practice();
  for (auto _ : state) {
    auto page = sessions::list_sessions(*db::pooled_connection(p.handle).value(), q);
    if (!page) {
      state.SkipWithError(page.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}

void BM_ListDefaultPage(benchmark::State& state) { run_list(state, {}); }
BENCHMARK(BM_ListDefaultPage)->Unit(benchmark::kMillisecond);

void BM_ListNameSearch(benchmark::State& state) {
  sessions::SessionListQuery q;
  q.search = "elodie";
  run_list(state, q);
}
BENCHMARK(BM_ListNameSearch)->Unit(benchmark::kMillisecond);

void BM_ListFiltersOneMonth(benchmark::State& state) {
  sessions::SessionListQuery q;
  const std::string y = std::to_string(practice().year);
  q.date_from = y + "-03-01T00:00:00.000Z";
  q.date_to = y + "-03-31T23:59:59.999Z";
  q.status = "completed";
  q.payment_status = "unpaid";
  q.email_status = "not_sent";
  run_list(state, q);
}
BENCHMARK(BM_ListFiltersOneMonth)->Unit(benchmark::kMillisecond);

void BM_ListAgendaMonth(benchmark::State& state) {
  // The agenda asks for a month at a time, 500 rows (served as 100), ascending.
  sessions::SessionListQuery q;
  const std::string y = std::to_string(practice().year);
  q.date_from = y + "-06-01T00:00:00.000Z";
  q.date_to = y + "-06-30T23:59:59.999Z";
  q.page_size = 500;
  q.sort_order = "asc";
  run_list(state, q);
}
BENCHMARK(BM_ListAgendaMonth)->Unit(benchmark::kMillisecond);

void BM_ListSortByPatient(benchmark::State& state) {
  sessions::SessionListQuery q;
  q.sort_by = "patient";
  q.sort_order = "asc";
  run_list(state, q);
}
BENCHMARK(BM_ListSortByPatient)->Unit(benchmark::kMillisecond);

void BM_ListRemainingMutuelle(benchmark::State& state) {
  sessions::SessionListQuery q;
  q.has_remaining_mutuelle_slots = true;
  run_list(state, q);
}
BENCHMARK(BM_ListRemainingMutuelle)->Unit(benchmark::kMillisecond);

void BM_ListDeepPage(benchmark::State& state) {
  sessions::SessionListQuery q;
  q.page = 1000;
  q.page_size = 50;
  run_list(state, q);
}
BENCHMARK(BM_ListDeepPage)->Unit(benchmark::kMillisecond);

void BM_ListOnePatient(benchmark::State& state) {
  sessions::SessionListQuery q;
  q.patient_id = 42;
  run_list(state, q);
}
BENCHMARK(BM_ListOnePatient)->Unit(benchmark::kMillisecond);

void BM_CreateSession(benchmark::State& state) {
  auto& p = practice();
  util::ScopedLocalZone paris("Europe/Paris");
  // Planned sessions one after the other, in years that hold none yet (the
  // library runs this function several times: the slots carry on).
  static int slot = 0;
  for (auto _ : state) {
    const int hour = slot % 10;
    const int day = slot / 10;
    ++slot;
    char date[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02dh00", p.year + 3 + day / 336, 1 + (day / 28) % 12,
                  1 + day % 28, 8 + hour);
    sessions::CreateSessionInput in;
    in.patient_id = 1 + slot % kPatients;
    in.date_start = date;
    in.duration_min = 50;
    in.modality = "in_person";
    in.motive = "follow_up";
    in.status = "to_do";
    in.payment_status = "paid";
    in.tariff_id = p.tariff_id;
    in.payment_method = "Carte bancaire";
    auto checked = sessions::check_session_fields(in);
    if (!checked || !sessions::validate_session_rules(checked->status, checked->date_start, checked->duration_min)) {
      state.SkipWithError("rules refused the benchmark's session");
      break;
    }
    auto created = sessions::create_session(*db::pooled_connection(p.handle).value(), *checked,
                                            util::format_rfc3339_utc_offset(util::now()));
    if (!created) {
      state.SkipWithError(created.error().display().c_str());
      break;
    }
  }
}
BENCHMARK(BM_CreateSession)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
