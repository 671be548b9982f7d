#include "services/backup/temp_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "util/random.h"

namespace tolvarin::backup {

std::expected<TempFolder, std::error_code> TempFolder::create(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = platform::temp_dir();
  std::filesystem::create_directories(base, ec);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path candidate = base / (std::string(prefix) + "-" + util::random_hex(16));
    if (::mkdir(candidate.c_str(), 0700) == 0) return TempFolder(std::move(candidate));
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

void TempFolder::remove_in_background() && {
  if (path_.empty()) return;
  std::filesystem::path folder = std::exchange(path_, {});
  try {
    std::thread([folder] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }).detach();
  } catch (const std::system_error&) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tolvarin::backup
