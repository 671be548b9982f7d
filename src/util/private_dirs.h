#pragma once
// The application's own folders and files hold health data, logs and keys:
// they are created readable by their owner only (folders 0700, files 0600),
// whatever the process's umask says, so that there is never a moment when
// another local user could read them.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "util/unique_fd.h"

namespace tolvarin::util {

// Creates `path` and every missing folder above it with mode 0700. Folders
// that already exist are left as they are. An empty error when `path` is a
// folder afterwards.
[[nodiscard]] std::error_code create_private_directories(const std::filesystem::path& path);

// The same with `mode` (less the umask), each folder created being flushed
// into the folder above it: the whole chain survives a power cut, so a file
// flushed into the deepest one does too.
[[nodiscard]] std::error_code create_directories_synced(const std::filesystem::path& path, mode_t mode = 0777);

// The same for a tree inside a folder that other users can write to (the
// shared temporary folder `shared`, which must hold `path`). There another
// user could have made a folder of the tree first, or put a symbolic link in
// its place, to read what is written below it: every folder from `shared`
// down to `path`, found or made, must be a real folder of this user's
// (otherwise "permission denied", or "not a directory" for a link), and one
// found wider than 0700 (left by an earlier version) is narrowed. With
// `synced`, each folder created is flushed into the folder above it.
[[nodiscard]] std::error_code create_private_directories_in(const std::filesystem::path& shared,
                                                            const std::filesystem::path& path, bool synced = false);

// Opens `path` for writing, created (or emptied) as a file of mode 0600 that
// only its owner can read, never through a symbolic link. An existing file
// wider than 0600 is narrowed first.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_private_file(const std::filesystem::path& path);

// Writes `bytes` as the whole content of the private file `path`
// (open_private_file). On failure the file may hold part of them.
[[nodiscard]] std::error_code write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tolvarin::util
