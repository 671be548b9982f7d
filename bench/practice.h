#pragma once
// The practice the list and session benchmarks run on: by default 5,000
// patients, 300,000 sessions and 20,000 notes (TOLVARIN_BENCH_SESSIONS,
// TOLVARIN_BENCH_PATIENTS and TOLVARIN_BENCH_NOTES change the sizes).
//
// Sessions are written in time order, as a practice records them, spread
// over the years up to a few months ahead of today: past ones completed,
// cancelled or missed, billed and mailed in part; planned ones to do. Names
// carry accents and mixed case so that the name search does real work.
//
// The file is then treated as the program treats a file after a large
// import: the database is locked (its handle dropped) and unlocked again.
// Whatever the program does at those moments (planner statistics, query
// indexes) has happened; nothing more. The benchmarks never run ANALYZE
// themselves, which would hide plans that users' files get.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "app/setup.h"
#include "database/first_run.h"
#include "database/open.h"
#include "database/pool.h"
#include "database/stats_totals.h"
#include "support/practice_data.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/time_format.h"

namespace tolvarin::bench {

inline int env_size(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "benchmark set-up failed: %s\n", what.c_str());
  std::abort();
}

template <class R>
void check(const R& r, const char* what) {
  if (r) return;
  if constexpr (requires { r.error().display(); }) {
    die(std::string(what) + ": " + r.error().display());
  } else {
    die(std::string(what) + ": " + r.error().message);
  }
}

// A command's work on the database as the commands run it: one pooled
// connection, and for a write BEGIN IMMEDIATE around it, committed only when
// the work succeeds.
template <class F>
auto read_on(const db::DatabaseHandle& h, F&& body) {
  auto conn = db::pooled_connection(h);
  check(conn, "connection");
  return body(conn->get());
}

template <class F>
auto write_on(const db::DatabaseHandle& h, F&& body) -> decltype(body(std::declval<db::Connection&>())) {
  auto conn = db::pooled_connection(h);
  check(conn, "connection");
  auto tx = conn->get().transaction(db::TransactionMode::Immediate);
  check(tx, "begin");
  auto result = body(conn->get());
  if (result) check(tx->commit(), "commit");
  return result;
}

// The current year in UTC.
inline int current_year() { return std::stoi(util::format_utc_date(util::now()).substr(0, 4)); }

// The date `days` days after today (UTC), as "YYYY-MM-DD".
inline std::string days_ahead(int days) {
  const auto day = std::chrono::floor<std::chrono::days>(util::now()) + std::chrono::days(days);
  return util::format_utc_date(day).substr(0, 10);
}

struct Practice {
  int patients = env_size("TOLVARIN_BENCH_PATIENTS", 5000);
  int sessions;
  int notes = env_size("TOLVARIN_BENCH_NOTES", 20000);

  test::TempDir dir;
  std::filesystem::path path = dir / "quenterra.db3";
  util::Key32 key = util::random_secret<32>();
  db::DatabaseHandle handle;
  int year = 0;  // the current UTC year
  std::int64_t tariff_id = 0;
  std::int64_t cancellation_tariff_id = 0;

  // A benchmark names the size it is about; TOLVARIN_BENCH_SESSIONS overrides it.
  explicit Practice(int default_sessions = 300000)
      : sessions(env_size("TOLVARIN_BENCH_SESSIONS", default_sessions)) {
    year = std::stoi(util::format_utc_date(util::now()).substr(0, 4));
    if (!from_cache()) {
      const auto started = std::chrono::steady_clock::now();
      auto h = db::open_pool_with_key(path, key);
      if (!h) die(h.error().display());
      fill(*h);
      h = db::DatabaseHandle{};
      report("written and locked", started);
      to_cache();
    }
    reopen();
    settle();
  }

  // Waits (at most a minute) until the pool's background upkeep has
  // gathered the planner statistics it gathers after an unlock and the pool
  // has renewed its connections, so that the measurements that follow meet
  // neither the upkeep's writes nor the fresh connections' empty caches
  // (the first minute after an unlock is measured on its own). A file that
  // already has statistics (one taken from the cache) has them from the
  // start, and the upkeep still analyses it again a moment after the
  // unlock: so the wait lasts past the moment the upkeep starts, until the
  // file has not changed for a while (each statement of the upkeep changes
  // it; it pauses between them for less than the time it held the lock).
  void settle() const {
    const auto unlocked = std::chrono::steady_clock::now();
    const auto until = unlocked + std::chrono::seconds(60);
    auto watcher = raw_connection();
    std::int64_t seen = -1;
    int steady = 0;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto version = watcher.query_value<std::int64_t>("PRAGMA data_version");
      check(version, "data version");
      const bool upkeep_due = std::chrono::steady_clock::now() - unlocked < db::kStatisticsAfterOpening;
      steady = (*version == seen && !upkeep_due && statistics_rows() > 0) ? steady + 1 : 0;
      seen = *version;
      if (steady >= 4) break;
    }
    std::fprintf(stderr, "practice settled %.1f s after the unlock\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - unlocked).count());
  }

  // Lock and unlock: the handle is dropped (every connection closed), then
  // the file opened again as an unlock does.
  void reopen() {
    handle = db::DatabaseHandle{};
    const auto started = std::chrono::steady_clock::now();
    auto h = db::open_pool_with_key(path, key);
    if (!h) die(h.error().display());
    handle = std::move(*h);
    report("unlocked", started);
  }

  // Lock, the file's planner statistics dropped (as a file that never had
  // any, or one an earlier build left), and unlock.
  void reopen_without_statistics() {
    handle = db::DatabaseHandle{};
    {
      auto c = raw_connection();
      check(c.exec("DROP TABLE IF EXISTS sqlite_stat1"), "drop planner statistics");
    }
    reopen();
  }

  // The rows of planner statistics the file holds now.
  std::int64_t statistics_rows() const {
    auto c = raw_connection();
    auto n = c.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'");
    check(n, "planner statistics");
    if (*n == 0) return 0;
    auto rows = c.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_stat1");
    check(rows, "planner statistics");
    return *rows;
  }
  bool has_statistics() const { return statistics_rows() > 0; }

  // The first unlock after an update of the program, on this file as an
  // earlier build left it: its own query indexes, no planner statistics and
  // no statistics totals.
  void reopen_as_upgraded() {
    handle = db::DatabaseHandle{};
    {
      auto c = raw_connection();
      check(db::drop_statistics_totals(c), "earlier build's lack of totals");
      check(c.exec("DROP INDEX IF EXISTS idx_session_list_date; DROP INDEX IF EXISTS idx_session_list_patient; "
                   "DROP INDEX IF EXISTS idx_session_stats_day_patient; "
                   "DROP INDEX IF EXISTS idx_session_irregular_span; DROP INDEX IF EXISTS idx_session_patient_date; "
                   "DROP TABLE IF EXISTS sqlite_stat1; "
                   "CREATE INDEX IF NOT EXISTS idx_session_patient_billing_date ON session(patient_id, "
                   "billing_status, date_start); CREATE INDEX IF NOT EXISTS idx_session_date_start ON "
                   "session(date_start); CREATE INDEX IF NOT EXISTS idx_session_date_start_desc ON "
                   "session(date_start DESC)"),
            "earlier build's indexes");
    }
    const auto started = std::chrono::steady_clock::now();
    auto h = db::open_pool_with_key(path, key);
    if (!h) die(h.error().display());
    handle = std::move(*h);
    report("unlocked for the first time after the update", started);
  }

  // A raw connection of our own on the same file, for the SQL the commands
  // are compared with.
  db::Connection raw_connection() const {
    auto conn = db::Connection::open(path);
    check(conn, "open");
    auto hex = db::key_text(key);
    check(db::configure_connection(*conn, hex.view()), "configure");
    return std::move(*conn);
  }

 private:
  // TOLVARIN_BENCH_PRACTICE_CACHE names a folder where a practice of this
  // size, made today, is kept between runs (its file and its key: made-up
  // patients only), so that repeated runs skip the minutes of writing it.
  std::filesystem::path cached(const char* extension) const {
    const char* folder = std::getenv("TOLVARIN_BENCH_PRACTICE_CACHE");
    if (!folder || !*folder) return {};
    return std::filesystem::path(folder) / ("practice-" + std::to_string(sessions) + "-" + std::to_string(patients) +
                                            "-" + std::to_string(notes) + "-" +
                                            util::format_utc_date(util::now()).substr(0, 10) + extension);
  }

  bool from_cache() {
    const auto file = cached(".db3");
    std::error_code ec;
    if (file.empty() || !std::filesystem::exists(file, ec) || !std::filesystem::exists(cached(".key"), ec)) {
      return false;
    }
    std::ifstream in(cached(".key"), std::ios::binary);
    in.read(reinterpret_cast<char*>(key.data()), static_cast<std::streamsize>(key.size()));
    if (in.gcount() != static_cast<std::streamsize>(key.size())) return false;
    std::filesystem::copy_file(file, path, std::filesystem::copy_options::overwrite_existing);
    auto c = raw_connection();
    auto t = c.query_value<std::int64_t>("SELECT id FROM tariff WHERE legacy_id = 't1'");
    check(t, "tariff");
    tariff_id = *t;
    auto cancel = c.query_value<std::int64_t>("SELECT id FROM tariff WHERE is_cancellation = 1 LIMIT 1");
    check(cancel, "cancellation tariff");
    cancellation_tariff_id = *cancel;
    std::fprintf(stderr, "practice of %d sessions taken from %s\n", sessions, file.string().c_str());
    return true;
  }

  void to_cache() const {
    const auto file = cached(".db3");
    if (file.empty()) return;
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file(path, file, std::filesystem::copy_options::overwrite_existing);
    std::ofstream out(cached(".key"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
  }

  void report(const char* what, std::chrono::steady_clock::time_point started) const {
    std::error_code ignored;
    std::fprintf(stderr, "practice of %d sessions %s in %.2f s (file %.1f MiB)\n", sessions, what,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                 static_cast<double>(std::filesystem::file_size(path, ignored)) / 1048576.0);
  }

  void fill(const db::DatabaseHandle& h) {
    auto conn = db::pooled_connection(h);
    check(conn, "connection");
    auto tx = (*conn)->transaction();
    check(tx, "begin");
    check((*conn)->execute("INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, "
                           "is_cancellation, is_default, created_at) VALUES ('t1', 'Séance', 60, 6000, 'EUR', 1, 0, "
                           "1, '2019-01-01T00:00:00+00:00')"),
          "tariff");
    tariff_id = (*conn)->last_insert_rowid();
    auto cancel = (*conn)->query_value<std::int64_t>("SELECT id FROM tariff WHERE is_cancellation = 1 LIMIT 1");
    check(cancel, "cancellation tariff");
    cancellation_tariff_id = *cancel;

    static const char* const kFirst[] = {"Élodie", "Marc",   "Louise", "Jean-Noël", "Anaïs", "Paul",
                                         "Zoé",    "Hugo",   "Chloé",  "François",  "Inès",  "Léa",
                                         "Noah",   "Maëlle", "Théo",   "Camille"};
    static const char* const kLast[] = {"Roux",    "DURAND", "Petit",   "Émile",       "Martin", "Bernard",
                                        "Lefèvre", "Moreau", "Faure",   "de Villiers", "Girard", "Müller",
                                        "Bonnet",  "Dupont", "Lambert", "Fontaine"};
    for (int i = 0; i < patients; ++i) {
      const std::string n = std::to_string(i);
      const bool deleted = i % 50 == 49;
      check((*conn)->execute(
                "INSERT INTO patient (legacy_id, first_name, last_name, preferred_first_name, email, phone, "
                "mutuelle_sessions, default_tariff_id, created_at, updated_at, deleted_at, portal_patient_id) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?11)",
                {"patient-" + n, std::string(kFirst[i % 16]), std::string(kLast[(i / 16) % 16]) + " " + n,
                 i % 7 == 0 ? db::Param("Lou") : db::Param(nullptr), "p" + n + "@example.fr",
                 i % 3 == 0 ? db::Param(nullptr) : db::Param("06 12 34 " + n),
                 i % 11 == 0 ? db::Param(nullptr) : db::Param(i % 13), tariff_id, "2019-01-01T00:00:00+00:00",
                 deleted ? db::Param("2024-06-01T00:00:00+00:00") : db::Param(nullptr),
                 i % 9 == 0 ? db::Param("portal-" + n) : db::Param(nullptr)}),
            "patient");
    }

    // From January of the first year to four months past today.
    const int years = sessions > 100000 ? sessions / 50000 : 2;
    const std::string today = util::format_utc_date(util::now()).substr(0, 10);
    const std::int64_t start_day = days_from_civil(year - years + 1, 1, 1);
    const std::int64_t end_day = days_from_civil(year, static_cast<unsigned>(std::stoi(today.substr(5, 2))),
                                                 static_cast<unsigned>(std::stoi(today.substr(8, 2)))) +
                                 120;
    const std::int64_t span_days = end_day - start_day;
    static const char* const kModality[] = {"in_person", "remote", "in_person"};
    for (int i = 0; i < sessions; ++i) {
      const std::int64_t day = start_day + static_cast<std::int64_t>(i) * span_days / sessions;
      const int slot = i % 40;
      char date[32];
      const auto [y, m, d] = civil_from_days(day);
      std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02dh%02d", y, m, d, 8 + slot / 4, (slot % 4) * 15);
      const bool past = std::string(date).substr(0, 10) < today;
      const char* status = !past ? (i % 10 == 0 ? "cancelled" : "to_do")
                                 : (i % 13 == 0 ? "cancelled" : (i % 17 == 0 ? "no_show" : "completed"));
      const bool cancelled = std::string(status) == "cancelled" || std::string(status) == "no_show";
      const char* billing = !past ? "pending" : (i % 4 == 0 ? "pending" : (i % 4 == 1 ? "invoiced" : "paid"));
      const bool billed = std::string(billing) != "pending";
      const char* email = billed ? (i % 9 == 0 ? "failed" : "sent") : (i % 23 == 0 ? "pending" : nullptr);
      const std::string n = std::to_string(i);
      check((*conn)->execute(
                "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
                "payment_status, billing_status, email_status, email_sent_at, invoice_number, tariff_id, "
                "tariff_amount, tariff_amount_minor, currency, payment_method, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 'EUR', ?16, ?17, ?17)",
                {"session-" + n, 1 + (static_cast<std::int64_t>(i) * 7919) % patients, std::string(date),
                 i % 5 == 0 ? 60 : 45, kModality[i % 3], i < patients ? "new_patient" : "follow_up", status,
                 billing == std::string("paid") || i % 3 == 0 ? "paid" : "unpaid", billing, email,
                 email && std::string(email) == "sent" ? db::Param(std::string(date)) : db::Param(nullptr),
                 billed ? db::Param("F-" + n) : db::Param(nullptr), cancelled ? cancellation_tariff_id : tariff_id,
                 cancelled ? 0 : 60, cancelled ? 0 : 6000, billed ? db::Param("Carte bancaire") : db::Param(nullptr),
                 std::string(date) + ":00+00:00"}),
            "session");
    }

    // The notes of the latest past sessions.
    const std::string filler(480, 'x');
    check((*conn)->execute("INSERT INTO session_note (legacy_id, session_id, patient_id, session_date, content_raw, "
                           "content_hash, created_at, updated_at) "
                           "SELECT 'note-' || s.id, s.id, s.patient_id, s.id, ?1, 'h' || s.id, s.created_at, "
                           "s.created_at FROM session s WHERE s.status = 'completed' ORDER BY s.date_start DESC "
                           "LIMIT ?2",
                           {filler, notes}),
          "notes");
    check(tx->commit(), "commit");
  }

  // Proleptic Gregorian day numbers (days since 1970-01-01).
  static std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  }
  struct Civil {
    int y;
    int m;
    int d;
  };
  static Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int y = static_cast<int>(yoe) + static_cast<int>(era) * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
  }
};

// The practice the backup benchmarks carry, as a practitioner keeps it: made
// with a master password in the data folder of `root`/first (TMPDIR, APPDATA
// and HOME point into a fresh temporary folder while it lives), `sessions`
// sessions with notes for sessions / 20 patients (or `patients`), 2,000
// invoice files and the invoice settings, its log checkpointed into the file.
struct BackupPractice {
  // The counts' names differ from the members' so that the body reads the
  // members: a patient count of 0 means sessions / 20.
  BackupPractice(int session_count, const char* password, int patient_count = 0)
      : sessions(session_count),
        patients(patient_count > 0 ? patient_count : std::max(1, session_count / 20)),
        tmp("TMPDIR", (root / "tmp").string()),
        appdata("APPDATA", (root / "first").string()),
        home("HOME", (root / "first").string()) {
    const auto started = std::chrono::steady_clock::now();
    std::filesystem::create_directories(root / "tmp");
    db_path = app::app_data_dir() / "quenterra.db3";
    std::filesystem::create_directories(db_path.parent_path());
    if (auto created = db::create_new_database(db_path, password); !created) die("create: " + created.error());
    auto opened = db::open_pool_with_password(db_path, password);
    check(opened, "open");
    handle = std::move(*opened);
    {
      auto conn = db::pooled_connection(handle);
      check(conn, "connection");
      test::fill_practice(conn->get(), {patients, sessions, 500});
    }
    invoice_bytes = test::write_invoice_files(root / "first" / "invoices", 2000);
    test::write_file(app::app_data_dir() / "invoice_setting.json", "{\"prefix\":\"F-\",\"next\":1042}");
    {
      auto conn = db::pooled_connection(handle);
      check(conn, "connection");
      check(conn->get().exec("PRAGMA wal_checkpoint(TRUNCATE);"), "checkpoint");
    }
    std::error_code ec;
    db_bytes = std::filesystem::file_size(db_path, ec);
    std::printf("practice: %d patients, %d sessions with notes, database %.1f MiB, invoices %.1f MiB (%.1f s to make)\n",
                patients, sessions, static_cast<double>(db_bytes) / 1048576.0,
                static_cast<double>(invoice_bytes) / 1048576.0,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }

  int sessions;
  int patients;
  test::TempDir root;
  test::ScopedEnv tmp;
  test::ScopedEnv appdata;
  test::ScopedEnv home;
  std::filesystem::path db_path;
  db::DatabaseHandle handle;
  std::uint64_t db_bytes = 0;
  std::uint64_t invoice_bytes = 0;
};

// The time and the peak resident memory of `body`, measured in this process:
// the peak is reset first (a child process would pay for copying every page
// it writes, which the program never does). `ok` is what body returned.
struct Measured {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

inline long resident_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

template <class F>
Measured measure(F&& body) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  Measured m;
  const auto started = std::chrono::steady_clock::now();
  m.ok = body();
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  m.peak_kib = resident_peak_kib();
  return m;
}

}  // namespace tolvarin::bench
