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

std::error_code last_error() { return {errno, std::generic_category()}; }


std::filesystem::path folder_of(const std::filesystem::path& db_path) { return db_path.parent_path(); }

}  // namespace

std::filesystem::path path_with_suffix(const std::filesystem::path& db_path, std::string_view suffix) {
  return std::filesystem::path(db_path.native() + std::string(suffix));
}

std::filesystem::path side_file_beside(const std::filesystem::path& db_path, std::string_view suffix) {
  const std::string name = db_path.filename().native();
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
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> copy_file_synced(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  util::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(last_error());
  util::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(last_error());

  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      done += static_cast<std::size_t>(w);
    }
  }
  if (::fsync(out.get()) != 0) return std::unexpected(last_error());
  return out.close();
}

void sync_parent_folder(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

}  // namespace tolvarin::db
