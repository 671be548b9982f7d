#pragma once
// A power cut over the folders a program watched by the power-cut shim
// (tests/powercut/shim.cpp) worked in: once the program is gone, every file
// and folder below them is rolled back to what the disk held at its last
// flush.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tolvarin::test {

class PowerCut {
 public:
  // `store`: an empty folder outside the roots, on their file system.
  // `flushes`: false records none, as if the program never flushed.
  PowerCut(std::filesystem::path store, std::vector<std::filesystem::path> roots, bool flushes);

  // What a program started under watch adds to its environment.
  std::map<std::string, std::string> environment() const;

  // The cut, once the watched program has ended. A new record starts after it.
  void cut();

 private:
  std::filesystem::path store_;
  std::vector<std::filesystem::path> roots_;
  bool flushes_;
};

}  // namespace tolvarin::test
