#pragma once
// The resident memory of this process, as the kernel counts it.
#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tolvarin::bench {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// Resets the kernel's high-water mark of the resident size to the current
// size, so that the next reading of VmHWM is the peak of what follows.
// Freed memory goes back to the system first, or a later phase would reuse
// the pages an earlier one left and look smaller than it is.
inline void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace tolvarin::bench
