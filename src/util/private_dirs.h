#pragma once
// The application's own folders hold health data, logs and keys: they are
// created readable by their owner only, whatever the process's umask says.
#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace tolvarin::util {

// Creates `path` and every missing folder above it with mode 0700. Folders
// that already exist are left as they are. An empty error when `path` is a
// folder afterwards.
[[nodiscard]] std::error_code create_private_directories(const std::filesystem::path& path);

// The same with `mode` (less the umask), each folder created being flushed
// into the folder above it: the whole chain survives a power cut, so a file
// flushed into the deepest one does too.
[[nodiscard]] std::error_code create_directories_synced(const std::filesystem::path& path, mode_t mode = 0777);

}  // namespace tolvarin::util
