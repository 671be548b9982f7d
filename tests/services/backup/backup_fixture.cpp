/*
 * Builds practices on disk for the backup and restore tests and turns them into artifacts. The
 * constructor creates the database and fills it through a handle it closes again; later calls
 * reopen it with the stored password. make_artifact runs the real backup over such a practice,
 * while write_crafted_artifact seals whatever tar and manifest entries a test supplies, under a
 * key derived from the given master key. live_files reads the files a restore replaces into a map,
 * so that two states can be compared with ==.
 */
#include "backup_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "database/first_run.h"
#include "database/master_key.h"
#include "database/open.h"
#include "database/pool.h"
#include "platform/paths.h"
#include "services/backup/archive.h"
#include "services/backup/key_derivation.h"
#include "util/base64.h"
#include "util/random.h"

namespace tolvarin::test {
namespace fs = std::filesystem;

Practice::Practice(const fs::path& r, const std::string& pw, PracticeSize size, int invoice_count, bool with_settings)
    : root(r),
      db_path(r / "data" / "quenterra.db3"),
      home(r / "home"),
      invoices(r / "home" / "invoices"),
      settings(r / "data" / "invoice_setting.json"),
      password(pw) {
  fs::create_directories(db_path.parent_path());
  fs::create_directories(home);
  auto created = db::create_new_database(db_path, password);
  if (!created) {
    ADD_FAILURE() << created.error();
    // A constructor cannot use ASSERT or return an error, so the failure is recorded and the
    // practice stays without its rows, invoices and settings.
    return;
  }
  if (size.patients > 0) {
    // The handle and connection live in this block alone, connection released first, so the
    // database is closed when the constructor ends.
    auto handle = open();
    auto conn = db::pooled_connection(handle);
    EXPECT_TRUE(conn.has_value());
    // Taking this number from the password gives practices with different passwords different
    // rows, which lets a test tell them apart.
    if (conn) fill_practice(conn->get(), size, static_cast<std::uint32_t>(std::hash<std::string>{}(pw)));
  }
  if (invoice_count > 0) write_invoice_files(invoices, invoice_count, static_cast<std::uint32_t>(pw.size()));
  if (with_settings) write_file(settings, "{\"numbering\":\"" + pw.substr(0, 4) + "\"}");
}

backup::RestoreTargets Practice::targets() const {
  return backup::RestoreTargets{db_path, db::master_key_path(db_path), invoices, settings};
}

util::Key32 Practice::master_key() const {
  auto key = db::load_master_key(db_path, password);
  EXPECT_TRUE(key.has_value());
  return key ? *key : util::Key32{};
}

db::DatabaseHandle Practice::open() const {
  auto handle = db::open_pool_with_password(db_path, password);
  if (!handle) {
    ADD_FAILURE() << handle.error().display();
    // There is no handle to return, so the whole test program ends here.
    std::abort();
  }
  return std::move(*handle);
}

std::vector<std::uint8_t> Practice::key_file() const {
  auto read = db::read_master_key_file(db_path);
  // The result has two layers and both must hold a value: a read that succeeds without bytes fails
  // the test too.
  EXPECT_TRUE(read && *read);
  return read && *read ? **read : std::vector<std::uint8_t>{};
}

fs::path Practice::make_artifact(const fs::path& dest, std::uint64_t created_at) const {
  auto handle = open();
  auto conn = db::pooled_connection(handle);
  EXPECT_TRUE(conn.has_value());
  backup::ArtifactSources sources{home, "0.3.2", settings, 36};
  auto made = backup::build_backup_artifact(conn->get(), handle.master_key, key_file(), sources, dest, created_at);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return dest;
}

// A missing file leaves no entry, so files that appear or vanish show up as a difference too. The
// crash tests turn these labels back into paths; change them in both places.
std::map<std::string, std::string> live_files(const backup::RestoreTargets& t) {
  std::map<std::string, std::string> out;
  auto add = [&](const std::string& label, const fs::path& p) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) out[label] = read_file(p);
  };
  add("db", t.db_path);
  // SQLite may hold committed rows in the -wal file alone, so comparing the main file would not be
  // enough.
  add("db-wal", fs::path(t.db_path.string() + "-wal"));
  add("db-shm", fs::path(t.db_path.string() + "-shm"));
  add("mkw", t.mkw_path);
  add("settings", t.invoice_settings_path);
  std::error_code ec;
  if (fs::is_directory(t.invoices_dir, ec)) {
    for (const auto& e : fs::recursive_directory_iterator(t.invoices_dir)) {
      if (e.is_regular_file()) out["invoices/" + fs::relative(e.path(), t.invoices_dir).string()] = read_file(e.path());
    }
  }
  return out;
}

void write_crafted_artifact(const fs::path& dest, const util::Key32& master_key,
                            const std::vector<std::uint8_t>& key_file, const CraftedArtifact& crafted) {
  fs::create_directories(dest);
  // The salt is fresh for each artifact and goes into the manifest below, from which a restore can
  // derive the same key.
  const auto salt = util::random_secret<32>();
  auto key = backup::derive_backup_key_from_salt(master_key, salt);
  ASSERT_TRUE(key.has_value());
  auto compressed = backup::zstd_compress(crafted.tar);
  ASSERT_TRUE(compressed.has_value());
  auto sealed = backup::bkz_encrypt(*key, *compressed, backup::BkzHeader{});
  ASSERT_TRUE(sealed.has_value());
  std::ofstream(dest / "backup-1.bkz", std::ios::binary)
      .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  backup::BackupArtifactManifest manifest;
  manifest.format_version = crafted.format_version;
  manifest.app_version = "0.3.2";
  manifest.db_schema_version = crafted.schema_version;
  manifest.created_at = 1;
  manifest.salt_backup = util::base64_encode(salt.span());
  manifest.wrapped_master_key = util::base64_encode(key_file);
  // Taken as given, without a check against the tar, so a test can make the two disagree.
  manifest.entries = crafted.entries;
  ASSERT_TRUE(backup::write_artifact_manifest(dest, manifest).has_value());
}

int temp_folders_named(const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  // With the error code passed, a folder that cannot be opened gives an empty walk and a count of
  // 0.
  for (const auto& e : fs::directory_iterator(platform::temp_dir(), ec)) {
    if (e.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

}  // namespace tolvarin::test
