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
// Then both checks as the interface calls them, through the dispatcher from
// the request's text to the reply's text: the appointment export's scan
// (doctolib_scan_csv) and a payment-transaction export of as many rows
// (transaction_scan_csv) over a practice of 180,000 sessions (practice.h;
// TOLVARIN_BENCH_SESSIONS and TOLVARIN_BENCH_PATIENTS change it). For each:
// the time, and the peak rise of the resident size over what the process
// held with the request's text in hand, against the request plus the reply
// (goal for the transaction check: at most twice that).
//
//   build/bench/bench_imports [rows] [transaction rows]
//   TOLVARIN_BENCH_CHECKS_ONLY=1 build/bench/bench_imports 1000000   (no imports)
//   TOLVARIN_BENCH_AS_VALUE=1 ...   also the transaction check answered as a value
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "booking_export.h"
#include "commands/registry.h"
#include "database/open.h"
#include "database/pool.h"
#include "memory.h"
#include "practice.h"
#include "runtime/app_state.h"
#include "services/imports/booking_csv.h"
#include "services/imports/booking_import.h"
#include "services/imports/booking_scan.h"
#include "services/imports/transactions.h"
#include "support/command_runner.h"
#include "support/temp_dir.h"
#include "util/json.h"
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

// A payment-transaction export of `rows` rows paying the practice's
// sessions: by name in both orders, a refund now and then, and a few
// unknown names, bad dates and bad amounts.
std::string transactions_text(const db::DatabaseHandle& handle, int rows) {
  struct Paid {
    std::string first, last, day;
  };
  auto conn = db::pooled_connection(handle);
  if (!conn) die(conn.error().display());
  auto sessions = (*conn)->query_all(
      "SELECT p.first_name, p.last_name, substr(s.date_start, 1, 10) AS day FROM session s "
      "JOIN patient p ON p.id = s.patient_id ORDER BY s.id",
      {}, [](const db::Row& r) -> db::SqlResult<Paid> {
        return Paid{r.opt_text("first_name")->value_or(""), r.opt_text("last_name")->value_or(""),
                    r.text("day").value_or("")};
      });
  if (!sessions || sessions->empty()) die("no sessions to pay");
  std::string csv = "Date;Type;Patient;Montant\n";
  csv.reserve(static_cast<std::size_t>(rows) * 44);
  for (int i = 0; i < rows; ++i) {
    const Paid& s = (*sessions)[(static_cast<std::size_t>(i) * 7919) % sessions->size()];
    const std::string date =
        i % 97 == 5 ? "32/13/2024" : s.day.substr(8, 2) + "/" + s.day.substr(5, 2) + "/" + s.day.substr(0, 4);
    const char* type = i % 20 == 19 ? "Remboursement" : (i % 2 ? "Paiement" : "PAIEMENT");
    const std::string name =
        i % 50 == 17 ? "Inconnu Personne" : (i % 2 ? s.first + " " + s.last : s.last + "  " + s.first);
    const char* amount = i % 101 == 3 ? "abc" : (i % 3 ? "60" : "45,50 €");
    csv += date + ";" + type + ";" + name + ";" + amount + "\n";
  }
  return csv;
}

struct Checked {
  Phase phase;
  std::size_t request_bytes = 0;
  std::size_t reply_bytes = 0;
  std::string opening;  // the reply's first characters
};

// One call as a transport makes it: the request's text parsed, dispatched,
// the answer written to the reply's text.
Checked check_through_commands(const std::shared_ptr<app::AppState>& state, const char* command,
                               const std::string& csv) {
  app::Dispatcher dispatcher(state, std::make_shared<test::NoEvents>(),
                             std::make_shared<const app::CommandTable>(app::core_commands()),
                             std::make_shared<const app::CommandTable>(app::facility_commands()));
  Checked checked;
  std::string request = json::compact(app::Json{{"input", {{"csv_content", csv}}}});
  checked.request_bytes = request.size();
  std::string reply;
  checked.phase = measure([&] {
    auto payload = json::parse(request);
    if (!payload) die(payload.error());
    std::promise<app::Answer> answered;
    auto answer = answered.get_future();
    dispatcher.dispatch(app::Request{command, std::move(*payload)},
                        [&answered](app::Answer a) { answered.set_value(std::move(a)); });
    reply = app::wire_text(answer.get());
  });
  checked.reply_bytes = reply.size();
  checked.opening = reply.substr(0, 160);
  return checked;
}

// The same check answered as every command with a short answer is: the
// rows kept as records, encoded to a value, the value written to the reply.
Checked check_as_value(const db::DatabaseHandle& handle, const std::string& csv) {
  Checked checked;
  std::string request = json::compact(app::Json{{"input", {{"csv_content", csv}}}});
  checked.request_bytes = request.size();
  std::string reply;
  checked.phase = measure([&] {
    auto payload = json::parse(request);
    if (!payload) die(payload.error());
    auto input = json::decode<imports::TransactionScanInput>((*payload)["input"]);
    if (!input) die(input.error());
    auto conn = db::pooled_connection(handle);
    if (!conn) die(conn.error().display());
    auto scanned = imports::scan_transaction_csv(conn->get(), input->csv_content);
    if (!scanned) die(scanned.error().display());
    reply = json::compact(app::wire_answer(json::encode(*scanned)));
  });
  checked.reply_bytes = reply.size();
  checked.opening = reply.substr(0, 160);
  return checked;
}

void report_check(const char* what, const Checked& c, bool goal) {
  const double mib = 1024.0 * 1024.0;
  const double request = static_cast<double>(c.request_bytes) / mib;
  const double reply = static_cast<double>(c.reply_bytes) / mib;
  const double rise = static_cast<double>(c.phase.extra_kib) / 1024;
  std::printf("%-26s %8.2f s   request %6.1f MiB, reply %7.1f MiB, peak rise %7.1f MiB = %4.2f x (request + reply)",
              what, c.phase.seconds, request, reply, rise, rise / (request + reply));
  if (goal) std::printf("  (goal <= 2 x: %s)", rise <= 2 * (request + reply) ? "met" : "MISSED");
  std::printf("\n    reply begins %s\n", c.opening.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int transaction_rows = argc > 2 ? std::atoi(argv[2]) : rows;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
  // TOLVARIN_BENCH_CHECKS_ONLY leaves out the imports (a million rows take
  // minutes to write) and measures the reading, the scan and the checks.
  if (std::getenv("TOLVARIN_BENCH_CHECKS_ONLY") == nullptr) {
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
  }

  // Both checks through the command path.
  bench::Practice practice(180000);
  auto state = [] {
    app::AppStateInit init;
    init.db_path = "/nowhere/quenterra.db3";
    return std::make_shared<app::AppState>(std::move(init));
  }();
  state->database.store(practice.handle);
  std::printf("practice: %d patients, %d sessions\n", practice.patients, practice.sessions);
  {
    // The plan of the per-row session look-up: one patient's day, reached
    // through the index on (patient, start).
    auto conn = db::pooled_connection(practice.handle);
    if (!conn) die(conn.error().display());
    auto plan = (*conn)->query_all(
        "EXPLAIN QUERY PLAN SELECT id, date_start, status, payment_status FROM session WHERE patient_id = ?1 "
        "AND date_start >= ?2 AND date_start < ?3 "
        "AND substr(replace(replace(date_start, 'T', ' '), 'h', ':'), 1, 10) = ?2 ORDER BY date_start ASC, id ASC",
        {std::int64_t{1}, "2024-03-05", "2024-03-06"},
        [](const db::Row& r) -> db::SqlResult<std::string> { return r.text("detail"); });
    if (!plan) die(plan.error().message);
    for (const std::string& step : *plan) std::printf("session look-up plan: %s\n", step.c_str());
  }
  std::string payments = transactions_text(practice.handle, transaction_rows);
  std::printf("transaction export: %d rows, %.1f MiB\n", transaction_rows,
              static_cast<double>(payments.size()) / (1024.0 * 1024.0));
  {
    const Checked appointments = check_through_commands(state, "doctolib_scan_csv", csv);
    csv = std::string();
    report_check("appointments check", appointments, false);
  }
  const Checked transactions = check_through_commands(state, "transaction_scan_csv", payments);
  report_check("transactions check", transactions, true);
  if (std::getenv("TOLVARIN_BENCH_AS_VALUE")) {
    report_check("  answered as a value", check_as_value(practice.handle, payments), false);
  }
  return 0;
}
