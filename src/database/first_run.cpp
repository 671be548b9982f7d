#include "database/first_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "database/biometric_marker.h"
#include "database/legacy.h"
#include "database/master_key.h"
#include "database/open.h"
#include "database/recovery.h"
#include "database/side_files.h"
#include "util/log.h"
#include "util/random.h"
#include "util/regular_file.h"
#include "util/unicode_text.h"

namespace tolvarin::db {
namespace {

constexpr std::string_view kFirstRunTarget = "db";
// A database that completed its first run holds at least one page.
constexpr std::uint64_t kMinimumSetUpSize = 4096;

}  // namespace

std::string_view database_state_text(DatabaseState state) {
  switch (state) {
    case DatabaseState::FirstRun:
      return "first_run";
    case DatabaseState::Corrupted:
      return "corrupted";
    case DatabaseState::Inconsistent:
      return "inconsistent";
    case DatabaseState::Ready:
      return "ready";
  }
  return "first_run";
}

DatabaseState detect_database_state(const std::filesystem::path& db_path) {
  const auto sentinel = initialized_sentinel_path(db_path);
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      (void)remove_file(sentinel);
      return DatabaseState::FirstRun;
    }
    // The file may be there but its metadata cannot be read.
    return DatabaseState::Corrupted;
  }
  // A folder, a FIFO or a device in the file's place is no database.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return DatabaseState::Corrupted;
  if (!exists_quietly(master_key_path(db_path)) && !exists_quietly(salt_file_path(db_path))) {
    return DatabaseState::Corrupted;
  }
  if (!exists_quietly(sentinel) && static_cast<std::uint64_t>(st.st_size) < kMinimumSetUpSize) {
    return DatabaseState::Inconsistent;
  }
  return DatabaseState::Ready;
}

std::expected<void, std::string> create_new_database(const std::filesystem::path& db_path, std::string_view password) {
  if (util::trim_white_space(password).empty()) return std::unexpected(std::string("password required"));
  if (exists_quietly(db_path)) return std::unexpected(std::string("database already exists"));

  util::Key32 master_key = util::random_secret<32>();
  if (auto w = write_master_key_file(db_path, master_key, password); !w) return std::unexpected(w.error());
  auto opened = open_pool_with_key(db_path, std::move(master_key));
  if (!opened) return std::unexpected(opened.error().display());
  // Dropping the handle closes the pool and wipes its key; the interface
  // unlocks the new database next.
  return {};
}

void create_initialized_sentinel(const std::filesystem::path& db_path) {
  if (db_path.filename().empty()) return;
  const auto sentinel = initialized_sentinel_path(db_path);
  auto fd = util::open_regular_for_writing(sentinel, O_CREAT | O_TRUNC, 0600);
  if (!fd) log::warn(kFirstRunTarget, "failed to create sentinel file", {{"error", log::display(fd.error().message())}});
}

void delete_database_files(const std::filesystem::path& db_path) {
  // The database file first and its log right after it: a log left without
  // its file would be replayed into the next database created here.
  for (const auto& file :
       {db_path, wal_path(db_path), shm_path(db_path), salt_file_path(db_path), initialized_sentinel_path(db_path),
        master_key_path(db_path), recovery_file_path(db_path), biometric_marker_path(db_path),
        migration_marker_path(db_path), conversion_copy_path(db_path), path_with_suffix(db_path, ".bak.tmp")}) {
    (void)remove_file(file);
  }
  for (const auto& folder : {search_index_dir(db_path), vector_index_dir(db_path), unrecorded_email_dir(db_path)}) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}

}  // namespace tolvarin::db
