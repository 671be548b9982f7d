#include "util/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace tolvarin::util {

std::error_code create_private_directories(const std::filesystem::path& path) {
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
    // mkdir applies the umask, which can only take bits away from 0700.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  if (!std::filesystem::is_directory(path, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

}  // namespace tolvarin::util
