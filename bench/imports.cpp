// The appointment import at the size of a busy practice's export: 20,000
// appointments of 2,500 patients over several years, twenty columns, into a
// register that already holds 400 patients (100 of them imported before).
//
// Measures, each on one pooled connection as the commands run them:
//   - reading the text alone, row by row;
//   - the scan (read, outside identifiers, name matches)      goal < 1 s;
//   - the import inside one IMMEDIATE transaction             goal < 5 s;
//   - the same import again (every row found and skipped);
// and the memory each needs beyond what the process held before (the text
// itself, which the command receives whole): the peak resident size during
// the work (the kernel's high-water mark, reset before each phase) minus the
// resident size at its start. The rows are read as a stream, so this stays
// near one record plus what is reported, whatever the number of rows: goal
// for the scan of 1,000,000 rows, text included: < 300 MiB.
//
//   build/bench/bench_imports [rows]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "booking_export.h"
#include "database/open.h"
#include "memory.h"
#include "database/pool.h"
#include "services/imports/booking_csv.h"
#include "services/imports/booking_import.h"
#include "services/imports/booking_scan.h"
#include "support/temp_dir.h"
#include "util/random.h"

namespace {

using namespace tolvarin;
using Clock = std::chrono::steady_clock;

using bench::reset_peak;
using bench::status_kib;

struct Phase {
  double seconds = 0;
  long extra_kib = 0;
};

template <class F>
Phase measure(F&& work) {
  reset_peak();
  const long before = status_kib("VmRSS");
  const auto start = Clock::now();
  work();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, status_kib("VmHWM") - before};
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::int64_t honored_tariff = 0;
std::int64_t absence_tariff = 0;

db::DatabaseHandle practice(const test::TempDir& dir, const std::string& name) {
  auto handle = db::open_pool_with_key(dir / name, util::random_secret<32>());
  if (!handle) die(handle.error().display());
  auto conn = db::pooled_connection(*handle);
  if (!conn) die(conn.error().display());
  auto tx = (*conn)->transaction();
  if (!tx) die(tx.error().message);
  auto run = [&](const std::string& sql, db::Params params) {
    if (auto r = (*conn)->execute(sql, params); !r) die(r.error().message);
  };
  // A new database already holds its starting tariffs: the import uses its own two.
  run("INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, is_cancellation, "
      "is_default, created_at) VALUES ('t1', 'Séance', 60, 6000, 'EUR', 1, 0, 0, '2024-01-01')",
      {});
  honored_tariff = (*conn)->last_insert_rowid();
  run("INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, is_cancellation, "
      "is_default, created_at) VALUES ('t2', 'Absence', 40, 4000, 'EUR', 1, 1, 0, '2024-01-01')",
      {});
  absence_tariff = (*conn)->last_insert_rowid();
  // 400 patients of the register: the first 100 imported before (linked),
  // the next 300 bearing names of the file (matched by name).
  static const char* const kFirst[] = {"Élodie", "Marc", "Louise", "Jean", "Anaïs", "Paul", "Zoé", "Hugo"};
  static const char* const kLast[] = {"ROUX", "DURAND", "PETIT", "ÉMILE", "MARTIN", "BERNARD", "LEFÈVRE", "MOREAU"};
  for (int p = 0; p < 400; ++p) {
    run("INSERT INTO patient (legacy_id, first_name, last_name, mutuelle_sessions, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 0, '2024-01-01', '2024-01-01')",
        {"patient-" + std::to_string(p), std::string(kFirst[(p / 8) % 8]),
         std::string(kLast[p % 8]) + std::to_string(p)});
    if (p < 100) {
      char external[16];
      std::snprintf(external, sizeof external, "DL-%05d", p);
      run("INSERT INTO external_mapping (legacy_id, local_id, external_id, source, entity_type, created_at) "
          "VALUES (?1, ?2, ?3, 'doctolib', 'patient', '2024-01-01')",
          {"link-" + std::to_string(p), std::to_string((*conn)->last_insert_rowid()), std::string(external)});
    }
  }
  if (auto r = tx->commit(); !r) die(r.error().message);
  return std::move(*handle);
}

imports::DoctolibImportInput import_input(const std::string& csv) {
  imports::DoctolibImportInput input;
  input.csv_content = csv;
  input.honored_tariff_id = honored_tariff;
  input.no_show_tariff_id = absence_tariff;
  input.cancelled_tariff_id = absence_tariff;
  input.mark_honored_as_paid = true;
  input.upcoming_status_action = "skip";
  return input;
}

imports::DoctolibImportResult run_import(const db::DatabaseHandle& handle, const imports::DoctolibImportInput& input) {
  auto conn = db::pooled_connection(handle);
  if (!conn) die(conn.error().display());
  auto tx = (*conn)->transaction(db::TransactionMode::Immediate);
  if (!tx) die(tx.error().message);
  auto r = imports::run_booking_import(conn->get(), input, std::string("bench"));
  if (!r) die(r.error().display());
  if (auto c = tx->commit(); !c) die(c.error().message);
  return *r;
}

void report(const char* what, const Phase& phase, double goal_seconds, double file_kib) {
  std::printf("%-34s %8.3f s", what, phase.seconds);
  if (goal_seconds > 0)
    std::printf("  (goal < %.0f s: %s)", goal_seconds, phase.seconds < goal_seconds ? "met" : "MISSED");
  std::printf("   extra memory %7.1f MiB = %4.1f x the file\n", static_cast<double>(phase.extra_kib) / 1024,
              static_cast<double>(phase.extra_kib) / file_kib);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  test::TempDir dir;
  const db::DatabaseHandle handle = practice(dir, "quenterra.db3");
  std::string csv = bench::export_text(rows);
  const double file_kib = static_cast<double>(csv.size()) / 1024;
  std::printf("appointment export: %d rows, %.1f MiB\n", rows, file_kib / 1024);

  std::size_t read_rows = 0;
  report("read the text", measure([&] {
           auto read = imports::for_each_booking_row(csv, [&](const imports::BookingCsvRow&) {
             ++read_rows;
             return CommandResult<void>{};
           });
           if (!read) die(read.error().display());
         }),
         0, file_kib);
  std::size_t conflicts = 0;
  const Phase scan = measure([&] {
    auto conn = db::pooled_connection(handle);
    if (!conn) die(conn.error().display());
    auto scanned = imports::scan_booking_csv(conn->get(), csv);
    if (!scanned) die(scanned.error().display());
    conflicts = scanned->conflicts.size();
  });
  report("scan (read + look-ups)", scan, 1, file_kib);
  const double scan_mib = (file_kib + static_cast<double>(scan.extra_kib)) / 1024;
  std::printf("scan with its text: %.1f MiB", scan_mib);
  if (rows >= 1000000) std::printf("  (goal < 300 MiB at 1,000,000 rows: %s)", scan_mib < 300 ? "met" : "MISSED");
  std::printf("\n");
  const auto input = import_input(csv);
  imports::DoctolibImportResult first;
  report("import (one transaction)", measure([&] { first = run_import(handle, input); }), 5, file_kib);
  imports::DoctolibImportResult again;
  report("same import again (all skipped)", measure([&] { again = run_import(handle, input); }), 0, file_kib);
  std::printf(
      "rows read %zu, scan conflicts %zu; first import: %llu inserted, %llu skipped, %llu errors, %llu "
      "patients created; again: %llu inserted, %llu skipped\n",
      read_rows, conflicts, static_cast<unsigned long long>(first.inserted_rows),
      static_cast<unsigned long long>(first.skipped_rows), static_cast<unsigned long long>(first.error_rows),
      static_cast<unsigned long long>(first.patients_created), static_cast<unsigned long long>(again.inserted_rows),
      static_cast<unsigned long long>(again.skipped_rows));
  return 0;
}
