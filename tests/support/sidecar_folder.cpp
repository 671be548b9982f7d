#include "support/sidecar_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tolvarin::test {

SidecarFolder::SidecarFolder() {
  std::filesystem::create_directories(dir_.path() / "binaries");
  std::filesystem::copy_file(TOLVARIN_STANDIN_SIDECAR, dir_.path() / "binaries" / "whisper");
}

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // "pid (name) S ...": the state follows the closing parenthesis.
  const auto close = line.rfind(')');
  // In "12 (a) b) S 1" the last parenthesis counts, as a name may contain some; the state is two
  // characters on.
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace tolvarin::test
