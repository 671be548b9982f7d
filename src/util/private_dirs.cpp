#include "util/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "util/file_sync.h"

namespace tolvarin::util {
namespace {

std::error_code create_missing(const std::filesystem::path& path, mode_t mode, bool synced) {
  if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  // The missing folders, from the deepest up to the first that exists.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // mkdir applies the umask, which can only take bits away.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    // Also when another thread made it meanwhile: its flush may not be done.
    if (synced) {
      if (auto flushed = sync_parent_folder(*it); !flushed) return flushed.error();
    }
  }
  if (!std::filesystem::is_directory(path, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

}  // namespace

std::error_code create_private_directories(const std::filesystem::path& path) {
  return create_missing(path, 0700, false);
}

std::error_code create_directories_synced(const std::filesystem::path& path, mode_t mode) {
  return create_missing(path, mode, true);
}

}  // namespace tolvarin::util
