// The session register at the size of a busy practice's history: 5,000
// patients and 100,000 sessions over two years. Measures the session list
// (default page, name search, filters, patient sort, a deep page) and the
// creation of one session with all its rules, each on one pooled connection
// as the commands run them.
//
// The database's query planner statistics are gathered (ANALYZE) after the
// fill, as a file that has seen PRAGMA optimize would have them; with
// NO_ANALYZE set in the environment the run shows the plans of a file without
// statistics.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/open.h"
#include "database/pool.h"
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

constexpr int kPatients = 5000;
constexpr int kSessions = 100000;

struct Practice {
  test::TempDir dir;
  db::DatabaseHandle handle;
  int year = 0;
  std::int64_t tariff_id = 0;

  Practice() {
    auto h = db::open_pool_with_key(dir / "quenterra.db3", util::random_secret<32>());
    if (!h) {
      std::fprintf(stderr, "%s\n", h.error().display().c_str());
      std::abort();
    }
    handle = std::move(*h);
    auto conn = db::pooled_connection(handle);
    if (!conn) std::abort();
    auto tx = (*conn)->transaction();
    if (!tx) std::abort();
    year = std::stoi(util::format_utc_date(util::now()).substr(0, 4));
    if (!(*conn)->execute("INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, "
                          "is_cancellation, is_default, created_at) VALUES ('t1', 'Séance', 60, 6000, 'EUR', 1, 0, 1, "
                          "'2024-01-01T00:00:00+00:00')")) {
      std::abort();
    }
    tariff_id = (*conn)->last_insert_rowid();
    static const char* const kFirst[] = {"Élodie", "Marc", "Louise", "Jean", "Anaïs", "Paul", "Zoé", "Hugo"};
    static const char* const kLast[] = {"ROUX", "DURAND", "PETIT", "ÉMILE", "MARTIN", "BERNARD", "LEFÈVRE", "MOREAU"};
    for (int i = 0; i < kPatients; ++i) {
      const std::string n = std::to_string(i);
      auto r = (*conn)->execute(
          "INSERT INTO patient (legacy_id, first_name, last_name, mutuelle_sessions, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
          {"patient-" + n, std::string(kFirst[i % 8]) + n, std::string(kLast[(i / 8) % 8]) + n, i % 13,
           "2024-01-01T00:00:00+00:00"});
      if (!r) std::abort();
    }
    static const char* const kBilling[] = {"pending", "invoiced", "paid", "pending"};
    static const char* const kStatus[] = {"completed", "to_do", "cancelled", "no_show"};
    static const char* const kModality[] = {"in_person", "remote"};
    for (int i = 0; i < kSessions; ++i) {
      const int y = year - (i % 2);
      const int month = 1 + (i / 7) % 12;
      const int day = 1 + (i / 3) % 28;
      char date[32];
      std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02dh%02d", y, month, day, 8 + i % 12, (i % 4) * 15);
      auto r = (*conn)->execute(
          "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
          "payment_status, billing_status, email_status, tariff_id, tariff_amount, tariff_amount_minor, currency, "
          "created_at, updated_at) "
          "VALUES (?1, ?2, ?3, 50, ?4, 'follow_up', ?5, ?6, ?7, ?8, ?10, 60, 6000, 'EUR', ?9, ?9)",
          {"session-" + std::to_string(i), 1 + (i * 31) % kPatients, std::string(date), kModality[i % 2],
           kStatus[i % 4], i % 3 == 0 ? "paid" : "unpaid", kBilling[(i / 4) % 4],
           i % 5 == 0 ? db::Param("sent") : db::Param(nullptr), "2024-01-01T00:00:00+00:00", tariff_id});
      if (!r) std::abort();
    }
    if (!tx->commit()) std::abort();
    if (!std::getenv("NO_ANALYZE") && !(*conn)->exec("ANALYZE")) std::abort();
  }
};

Practice& practice() {
  static Practice p;
  return p;
}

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
