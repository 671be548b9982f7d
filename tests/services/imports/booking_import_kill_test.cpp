// An appointment import whose process is killed half-way (SIGKILL, at a
// point chosen by counting the database engine's steps) leaves the database
// exactly as it was: no patient without its link, no session twice after a
// new import. The import runs in a child process (this test program again,
// told by the environment what to do) on the same database file.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "database/open.h"
#include "import_fixture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace tolvarin;

constexpr const char* kStepsVar = "TOLVARIN_IMPORT_KILL_STEPS";
constexpr const char* kDatabaseVar = "TOLVARIN_IMPORT_KILL_DB";
constexpr const char* kCsvVar = "TOLVARIN_IMPORT_KILL_CSV";

util::Key32 test_key() {
  util::Key32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return key;
}

db::DatabaseHandle open_database(const std::filesystem::path& path) {
  auto handle = db::open_pool_with_key(path, test_key());
  if (!handle) {
    ADD_FAILURE() << handle.error().display();
    std::abort();
  }
  return std::move(*handle);
}

std::string snapshot_of(const std::filesystem::path& path) {
  const db::DatabaseHandle handle = open_database(path);
  auto conn = db::pooled_connection(handle);
  EXPECT_TRUE(conn.has_value());
  return test::dump_rows(conn->get());
}

std::string big_export() {
  std::string csv = "id;Date de début;Début;Agenda;Motif du RDV;Statut;ID Patient;Nom;Prénom;Date de naissance;Email\n";
  for (int i = 0; i < 3000; ++i) {
    const int patient = i % 400;
    csv += "K-" + std::to_string(i) + ";" + std::to_string(1 + i % 28) + "/0" + std::to_string(1 + i % 9) + "/2025;" +
           std::to_string(8 + i % 10) + "h00;Cabinet;Suivi;Vu;P-" + std::to_string(patient) + ";Nom" +
           std::to_string(patient) + ";Prénom;01/01/1980;p" + std::to_string(patient) + "@x.fr\n";
  }
  return csv;
}

long progress_calls = 0;
long kill_after = 0;
int kill_when_due(void*) {
  if (++progress_calls == kill_after) std::raise(SIGKILL);
  return 0;
}

std::filesystem::path steps_file(const std::filesystem::path& db) { return db.string() + ".steps"; }

// The child's part: the import as its command runs it, killed after the
// given number of progress calls (one per 100 engine instructions). With
// -1 it only counts them, writes the count beside the database and rolls
// the import back; with 0 it runs to its commit.
[[noreturn]] void run_child(const char* steps) {
  kill_after = std::atol(steps);
  const std::filesystem::path path = std::getenv(kDatabaseVar);
  const db::DatabaseHandle handle = open_database(path);
  auto conn = db::pooled_connection(handle);
  if (!conn) std::_Exit(2);
  if (kill_after != 0) sqlite3_progress_handler(conn->get().raw(), 100, kill_when_due, nullptr);
  imports::DoctolibImportInput input;
  input.csv_content = test::read_file(std::getenv(kCsvVar));
  auto tariff = [&](const char* legacy_id) {
    auto id = conn->get().query_value<std::int64_t>("SELECT id FROM tariff WHERE legacy_id = ?1", {legacy_id});
    if (!id) std::_Exit(2);
    return *id;
  };
  input.honored_tariff_id = tariff("t-1");
  input.no_show_tariff_id = tariff("t-2");
  input.cancelled_tariff_id = input.no_show_tariff_id;
  input.upcoming_status_action = "skip";
  {
    auto tx = conn->get().transaction(db::TransactionMode::Immediate);
    if (!tx) std::_Exit(2);
    auto r = imports::run_booking_import(conn->get(), input, std::nullopt);
    if (!r) std::_Exit(2);
    if (kill_after < 0) {
      test::write_file(steps_file(path), std::to_string(progress_calls));
      std::_Exit(0);  // the transaction is never committed
    }
    if (!tx->commit()) std::_Exit(2);
  }
  std::_Exit(0);
}

int run_import_process(const std::string& steps, const std::filesystem::path& db, const std::filesystem::path& csv) {
  const std::string filter =
      "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
      "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  test::ScopedEnv steps_env(kStepsVar, steps);
  test::ScopedEnv db_env(kDatabaseVar, db.string());
  test::ScopedEnv csv_env(kCsvVar, csv.string());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(BookingImportKill, AnImportKilledHalfWayLeavesTheDatabaseAsItWas) {
  if (const char* steps = std::getenv(kStepsVar)) run_child(steps);

  test::TempDir dir;
  const auto path = dir / "quenterra.db3";
  const auto csv = dir / "export_rdv.csv";
  test::write_file(csv, big_export());
  {
    const db::DatabaseHandle handle = open_database(path);
    auto conn = db::pooled_connection(handle);
    ASSERT_TRUE(conn.has_value());
    auto seeded = conn->get().exec(
        "INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, is_cancellation, "
        "created_at) VALUES ('t-1', 'Séance', 60, 6000, 'EUR', 1, 0, '2025-01-01'), "
        "('t-2', 'Absence', 0, 0, 'EUR', 1, 1, '2025-01-01');"
        "INSERT INTO patient (legacy_id, first_name, last_name, mutuelle_sessions) VALUES ('p-1', 'Prénom', 'NOM7', "
        "0)");
    ASSERT_TRUE(seeded.has_value()) << seeded.error().message;
  }
  const std::string before = snapshot_of(path);

  // How long the whole import runs, in progress calls; then kills early
  // (the first patients), in the middle of the rows, and at the very end.
  ASSERT_EQ(run_import_process("-1", path, csv), 0);
  const long total = std::stol(test::read_file(steps_file(path)));
  ASSERT_GT(total, 1000);
  EXPECT_EQ(snapshot_of(path), before);
  for (const long steps : {total / 100, total / 3, total * 2 / 3, total - 2}) {
    EXPECT_EQ(run_import_process(std::to_string(steps), path, csv), -SIGKILL) << steps << " of " << total;
    EXPECT_EQ(snapshot_of(path), before) << "killed after " << steps << " of " << total << " steps";
  }

  // Left to finish, the same import brings every row in, once.
  ASSERT_EQ(run_import_process("0", path, csv), 0);
  const db::DatabaseHandle handle = open_database(path);
  auto conn = db::pooled_connection(handle);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->get().query_value<std::int64_t>("SELECT COUNT(*) FROM session").value(), 3000);
  EXPECT_EQ(conn->get().query_value<std::int64_t>("SELECT COUNT(*) FROM patient").value(), 401);
  EXPECT_EQ(conn->get().query_value<std::int64_t>("SELECT COUNT(*) FROM external_mapping").value(), 3400);
}

}  // namespace
