#include "database/biometric_marker.h"

#include <array>
#include <cstdint>

#include "database/side_files.h"
#include "util/regular_file.h"

namespace tolvarin::db {

std::filesystem::path biometric_marker_path(const std::filesystem::path& db_path) {
  return side_file_beside(db_path, ".bio");
}

bool biometric_enabled(const std::filesystem::path& db_path) {
  auto file = util::open_regular_file(biometric_marker_path(db_path));
  if (!file) return false;
  // Nine bytes are enough to tell "longer than 8 bytes"; what follows is the
  // platform store's business.
  std::array<std::uint8_t, 9> head{};
  auto read = util::read_up_to(file->fd.get(), head);
  if (!read || *read != head.size()) return false;
  return head[0] == 'B' && head[1] == 'I' && head[2] == 'O' && head[3] == '1' && head[4] == 1;
}

}  // namespace tolvarin::db
