#pragma once
// The practice the benchmarks measure: a busy practice's history of 5,000
// patients and 100,000 sessions over two years (this year and the one
// before), one default tariff of 60.00 EUR, every status, payment and billing
// state and both modalities in turn. Built once per benchmark program.
//
// The database's query planner statistics are gathered (ANALYZE) after the
// fill, as a file that has seen PRAGMA optimize would have them; with
// NO_ANALYZE set in the environment the run shows the plans of a file without
// statistics.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/open.h"
#include "database/pool.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/time_format.h"

namespace tolvarin::bench {

inline constexpr int kPatients = 5000;
inline constexpr int kSessions = 100000;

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

inline Practice& practice() {
  static Practice p;
  return p;
}

}  // namespace tolvarin::bench
