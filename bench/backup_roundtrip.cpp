// Backup and restore of a practice of 5,000 patients and 100,000 sessions
// with notes, 2,000 invoice files and the invoice settings, against the raw
// work they cannot avoid: a VACUUM INTO snapshot, zstd level 3 and AES-256-GCM
// of the same bytes. Then the restore into a fresh data folder is compared
// with the original row by row, and each operation's peak memory with the
// database's size. The restore prints the time from each of its steps to the
// next.
//
//   bench_backup_roundtrip [sessions]      (default 100000; patients = sessions / 20)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "practice.h"
#include "runtime/app_state.h"
#include "runtime/backup_session.h"
#include "services/backup/archive.h"
#include "services/backup/artifact.h"
#include "services/backup/container.h"
#include "services/backup/restore.h"
#include "util/aes_gcm.h"

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "Mot-De-Passe-Du-Banc-D-Essai";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::shared_ptr<app::AppState> state_for(const fs::path& db_path) {
  app::AppStateInit init;
  init.db_path = db_path;
  init.log_dir = db_path.parent_path() / "logs";
  init.keys_dir = db_path.parent_path() / "keys";
  return std::make_shared<app::AppState>(std::move(init));
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
  bench::BackupPractice practice(argc > 1 ? std::atoi(argv[1]) : 100'000, kPassword);
  const fs::path& root = practice.root.path();
  const fs::path first = root / "first";
  const fs::path& db_path = practice.db_path;
  const db::DatabaseHandle* handle = &practice.handle;
  const std::uint64_t db_bytes = practice.db_bytes;
  auto start = Clock::now();

  // ---- the raw work: snapshot, compression, encryption of the same bytes
  double raw_vacuum = 0, raw_zstd = 0, raw_aes = 0;
  {
    auto conn = db::pooled_connection(*handle);
    const fs::path snap = root / "tmp" / "raw.db3";
    start = Clock::now();
    if (auto v = backup::vacuum_into(conn->get(), snap); !v) return 1;
    raw_vacuum = seconds_since(start);
    std::ifstream in(snap, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The invoices travel in the same archive.
    for (const auto& e : fs::recursive_directory_iterator(first / "invoices")) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      bytes.insert(bytes.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    start = Clock::now();
    auto packed = backup::zstd_compress(bytes, 3);
    raw_zstd = seconds_since(start);
    const auto key = util::random_secret<32>();
    const auto nonce = util::random_array<12>();
    std::array<std::uint8_t, 16> tag{};
    start = Clock::now();
    (void)util::aes_gcm_encrypt_in_place(key, nonce, "label", *packed, tag);
    raw_aes = seconds_since(start);
    fs::remove(snap);
  }
  const double raw = raw_vacuum + raw_zstd + raw_aes;
  std::printf("raw work: VACUUM INTO %.2f s + zstd -3 %.2f s + AES-GCM %.2f s = %.2f s\n", raw_vacuum, raw_zstd,
              raw_aes, raw);

  // ---- backup: a container file, as an export makes it
  auto state = state_for(db_path);
  state->database.store(*handle);
  const fs::path usb = root / "usb";
  auto backup_run = bench::measure([&] {
    auto written = app::create_backup_file(*state, usb, 1767225600);
    if (!written) std::fprintf(stderr, "backup: %s\n", written.error().c_str());
    return written.has_value();
  });
  if (!backup_run.ok) return 1;
  fs::path container;
  for (const auto& e : fs::directory_iterator(usb)) container = e.path();
  std::printf("backup:  %.2f s (%.2fx the raw work), peak memory %.1f MiB (%.2fx the database), container %.1f MiB\n",
              backup_run.seconds, backup_run.seconds / raw, backup_run.peak_kib / 1024.0,
              backup_run.peak_kib * 1024.0 / static_cast<double>(db_bytes), size_of(container) / 1048576.0);

  // ---- restore into a fresh data folder, as the restore command does it:
  // with the practice locked (a restore tears the session down first, and
  // every connection's page cache draws on one budget of the process).
  state.reset();
  practice.handle = db::DatabaseHandle{};
  const fs::path second = root / "second";
  test::ScopedEnv appdata2("APPDATA", second.string());
  test::ScopedEnv home2("HOME", second.string());
  const fs::path restored_path = app::app_data_dir() / "quenterra.db3";
  fs::create_directories(restored_path.parent_path());
  auto fresh = state_for(restored_path);
  auto restore_run = bench::measure([&] {
    // Read as the restore command reads it: in one piece.
    auto source = backup::ArtifactSource::container_file(container);
    if (!source) return false;
    // Where the time goes: the time from each step to the next.
    auto last = Clock::now();
    std::string previous = "read";
    auto restored = app::restore_from_artifact(*fresh, *source, kPassword, [&](std::string_view step) {
      std::fprintf(stderr, "  restore step %-18s %.2f s\n", previous.c_str(), seconds_since(last));
      previous = std::string(step);
      last = Clock::now();
    });
    std::fprintf(stderr, "  restore step %-18s %.2f s\n", previous.c_str(), seconds_since(last));
    if (!restored) std::fprintf(stderr, "restore: %s\n", restored.error().c_str());
    return restored.has_value();
  });
  if (!restore_run.ok) return 1;
  std::printf("restore: %.2f s (%.2fx the raw work), peak memory %.1f MiB (%.2fx the database)\n", restore_run.seconds,
              restore_run.seconds / raw, restore_run.peak_kib / 1024.0,
              restore_run.peak_kib * 1024.0 / static_cast<double>(db_bytes));

  // ---- every row compared
  start = Clock::now();
  auto reopened = db::open_pool_with_password(restored_path, kPassword);
  if (!reopened) {
    std::fprintf(stderr, "the restored database does not open: %s\n", reopened.error().display().c_str());
    return 1;
  }
  auto original = db::open_pool_with_password(db_path, kPassword);
  if (!original) return 1;
  auto a = db::pooled_connection(*original);
  auto b = db::pooled_connection(*reopened);
  const std::string rows = test::first_difference(a->get(), b->get());
  const std::string files = test::first_tree_difference(first / "invoices", second / "invoices");
  const bool settings = test::read_file(first / "pro.tolvarin" / "invoice_setting.json") ==
                        test::read_file(second / "pro.tolvarin" / "invoice_setting.json");
  std::printf("compared every row of every table, every invoice and the settings in %.1f s: %s\n", seconds_since(start),
              rows.empty() && files.empty() && settings ? "identical" : "DIFFERENT");
  if (!rows.empty()) std::printf("  first difference: %s\n", rows.c_str());
  if (!files.empty()) std::printf("  invoices: %s\n", files.c_str());
  const bool within = backup_run.seconds <= 1.5 * raw && restore_run.seconds <= 1.5 * raw &&
                      backup_run.peak_kib * 1024.0 < 3.0 * db_bytes && restore_run.peak_kib * 1024.0 < 3.0 * db_bytes;
  std::printf("goals (each <= 1.5x raw, memory < 3x database): %s\n", within ? "met" : "NOT MET");
  return rows.empty() && files.empty() && settings ? 0 : 1;
}
