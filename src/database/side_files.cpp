/*
 * Turns a database path into the paths of its companion files and folders, by joining strings
 * without touching the disk. Names either extend the database's own path or are fixed names in its
 * parent folder, so databases sharing a folder share the latter. Only the existence check and the
 * removal at the end make system calls.
 */
#include "database/side_files.h"

#include "util/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "util/search_text.h"

namespace tolvarin::db {
namespace {

// Side files of a database path without a usable file name are named after
// the default database file.
constexpr std::string_view kDefaultDatabaseFileName = "quenterra.db3";
constexpr std::string_view kSentinelName = "tolvarin.initialized";

// Must run straight after the failed call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }


// Empty for a bare file name, which makes the joined results relative to the working directory.
std::filesystem::path folder_of(const std::filesystem::path& db_path) { return db_path.parent_path(); }

}  // namespace

std::filesystem::path path_with_suffix(const std::filesystem::path& db_path, std::string_view suffix) {
  return std::filesystem::path(db_path.native() + std::string(suffix));
}

std::filesystem::path side_file_beside(const std::filesystem::path& db_path, std::string_view suffix) {
  const std::string name = db_path.filename().native();
  // With suffix ".bio", "/d/a.db3" gives "/d/a.db3.bio", while "/d/" has an empty file name and
  // gives "/d/quenterra.db3.bio".
  const bool usable = !name.empty() && name != "." && name != ".." && util::is_valid_utf8(name);
  std::string file = usable ? name : std::string(kDefaultDatabaseFileName);
  file += suffix;
  return folder_of(db_path) / file;
}

std::filesystem::path wal_path(const std::filesystem::path& db_path) { return path_with_suffix(db_path, "-wal"); }
std::filesystem::path shm_path(const std::filesystem::path& db_path) { return path_with_suffix(db_path, "-shm"); }

std::filesystem::path initialized_sentinel_path(const std::filesystem::path& db_path) {
  return folder_of(db_path) / std::string(kSentinelName);
}

std::filesystem::path search_index_dir(const std::filesystem::path& db_path) {
  return folder_of(db_path) / "search-index";
}

std::filesystem::path vector_index_dir(const std::filesystem::path& db_path) {
  return folder_of(db_path) / "vector-index";
}

std::filesystem::path unrecorded_email_dir(const std::filesystem::path& db_path) {
  return folder_of(db_path) / "unrecorded-email";
}

bool exists_quietly(const std::filesystem::path& path) {
  struct stat st {};
  // False covers every stat failure, such as a denied folder or a dangling symlink, not just
  // absence.
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

}  // namespace tolvarin::db
