#include "database/biometric_marker.h"

#include <array>
#include <cstdint>
#include <fstream>

#include "database/side_files.h"

namespace tolvarin::db {

std::filesystem::path biometric_marker_path(const std::filesystem::path& db_path) {
  return side_file_beside(db_path, ".bio");
}

bool biometric_enabled(const std::filesystem::path& db_path) {
  std::ifstream in(biometric_marker_path(db_path), std::ios::binary);
  if (!in) return false;
  // Nine bytes are enough to tell "longer than 8 bytes"; what follows is the
  // platform store's business.
  std::array<char, 9> head{};
  in.read(head.data(), head.size());
  if (in.gcount() != static_cast<std::streamsize>(head.size())) return false;
  return head[0] == 'B' && head[1] == 'I' && head[2] == 'O' && head[3] == '1' &&
         static_cast<std::uint8_t>(head[4]) == 1;
}

}  // namespace tolvarin::db
