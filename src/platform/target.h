#pragma once
#include <string>

namespace tolvarin::platform {

// The system and processor this build runs on, as the update manifest and
// the support page name them: "linux-x86_64".
inline std::string target_name() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

}  // namespace tolvarin::platform
