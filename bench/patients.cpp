// The patient register at the size of a busy practice's history: 5,000
// patients and 100,000 sessions. Measures the three lists, one patient's
// read and the writes, each on one pooled connection as the commands run
// them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "database/open.h"
#include "database/pool.h"
#include "services/patients/patient_lists.h"
#include "services/patients/patient_register.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/time_format.h"

namespace {

using namespace tolvarin;

constexpr int kPatients = 5000;
constexpr int kSessions = 100000;

struct Register {
  test::TempDir dir;
  db::DatabaseHandle handle;

  Register() {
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
    const int year = std::stoi(util::format_utc_date(util::now()).substr(0, 4));
    for (int i = 0; i < kPatients; ++i) {
      const std::string n = std::to_string(i);
      auto r = (*conn)->execute(
          "INSERT INTO patient (legacy_id, first_name, last_name, email, mutuelle_sessions, created_at, updated_at, "
          "deleted_at, portal_patient_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8)",
          {"patient-" + n, "Prénom" + n, "NOM" + std::to_string((i * 7919) % kPatients), n + "@example.fr", i % 13,
           "2024-01-01T00:00:00+00:00", i % 50 == 0 ? db::Param("2025-01-01T00:00:00+00:00") : db::Param(nullptr),
           i % 9 == 0 ? db::Param("portal-" + n) : db::Param(nullptr)});
      if (!r) std::abort();
    }
    static const char* const kBilling[] = {"pending", "invoiced", "paid", "pending"};
    static const char* const kStatus[] = {"completed", "to_do", "cancelled", "no_show"};
    for (int i = 0; i < kSessions; ++i) {
      // Spread over two years, about 20 sessions a patient.
      const int y = year - (i % 2);
      const int month = 1 + (i / 7) % 12;
      const int day = 1 + (i / 3) % 28;
      char date[32];
      std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02dh%02d", y, month, day, 8 + i % 10, (i % 4) * 15);
      auto r = (*conn)->execute(
          "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
          "payment_status, billing_status, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, 50, 'in_person', 'follow_up', ?4, 'unpaid', ?5, ?6, ?6)",
          {"session-" + std::to_string(i), 1 + (i * 31) % kPatients, std::string(date), kStatus[i % 4],
           kBilling[(i / 4) % 4], "2024-01-01T00:00:00+00:00"});
      if (!r) std::abort();
    }
    if (!tx->commit()) std::abort();
    if (!(*conn)->exec("ANALYZE")) std::abort();
  }
};

Register& practice() {
  static Register r;
  return r;
}

void BM_GetAllPatients(benchmark::State& state) {
  auto& r = practice();
  for (auto _ : state) {
    auto list = patients::query_patient_list(*db::pooled_connection(r.handle).value());
    if (!list) state.SkipWithError(list.error().display().c_str());
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_GetAllPatients)->Unit(benchmark::kMillisecond);

void BM_GetRecentPatients(benchmark::State& state) {
  auto& r = practice();
  for (auto _ : state) {
    auto list = patients::query_recent_patients(*db::pooled_connection(r.handle).value(), 5);
    if (!list) state.SkipWithError(list.error().display().c_str());
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_GetRecentPatients)->Unit(benchmark::kMillisecond);

void BM_GetPatientsWithRemainingMutuelle(benchmark::State& state) {
  auto& r = practice();
  for (auto _ : state) {
    auto list = patients::query_patients_with_remaining_mutuelle(*db::pooled_connection(r.handle).value());
    if (!list) state.SkipWithError(list.error().display().c_str());
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_GetPatientsWithRemainingMutuelle)->Unit(benchmark::kMillisecond);

void BM_GetPatient(benchmark::State& state) {
  auto& r = practice();
  std::int64_t id = 2;
  for (auto _ : state) {
    auto p = patients::get_patient(*db::pooled_connection(r.handle).value(), id);
    if (!p) state.SkipWithError(p.error().display().c_str());
    benchmark::DoNotOptimize(p);
    id = id % kPatients + 1;
    if (id % 50 == 1) ++id;  // skip the deleted ones
  }
}
BENCHMARK(BM_GetPatient)->Unit(benchmark::kMicrosecond);

void BM_CreateUpdateDeletePatient(benchmark::State& state) {
  auto& r = practice();
  patients::NormalizedPatient p;
  p.first_name = "Bench";
  p.last_name = "MARK";
  p.mutuelle_sessions = 3;
  for (auto _ : state) {
    const std::string now = util::format_rfc3339_utc_offset(util::now());
    auto created = patients::create_patient(*db::pooled_connection(r.handle).value(), p, now);
    if (!created) {
      state.SkipWithError(created.error().display().c_str());
      break;
    }
    auto updated = patients::update_patient(*db::pooled_connection(r.handle).value(), created->id, p, now);
    auto deleted = patients::delete_patient(*db::pooled_connection(r.handle).value(), created->id, now);
    if (!updated || !deleted) state.SkipWithError("update or delete failed");
  }
}
BENCHMARK(BM_CreateUpdateDeletePatient)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
