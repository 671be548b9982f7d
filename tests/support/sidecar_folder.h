#pragma once
// A folder laid out as the program's own: the stand-in sidecar installed as
// the shipped sidecar "binaries/whisper".
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tolvarin::test {

class SidecarFolder {
 public:
  SidecarFolder();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Whether a process of that id still runs (a zombie counts as ended).
bool process_alive(int pid);

}  // namespace tolvarin::test
