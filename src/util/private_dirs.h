#pragma once
// The application's own folders hold health data, logs and keys: they are
// created readable by their owner only, whatever the process's umask says.
#include <filesystem>
#include <system_error>

namespace tolvarin::util {

// Creates `path` and every missing folder above it with mode 0700. Folders
// that already exist are left as they are. An empty error when `path` is a
// folder afterwards.
[[nodiscard]] std::error_code create_private_directories(const std::filesystem::path& path);

}  // namespace tolvarin::util
