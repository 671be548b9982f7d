#pragma once
// Making file work survive a power cut. A file's bytes reach the disk when the
// file is flushed; its name (a creation, a rename, a removal) only when the
// folder holding it is flushed. Anything durable that points at a file (a
// committed row, a marker that announces it) may only be written once both
// flushes are done.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace tolvarin::util {

// Flushes the entries of `folder`.
[[nodiscard]] std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

// Flushes the folder holding `path` (the working folder when it has none).
[[nodiscard]] std::expected<void, std::error_code> sync_parent_folder(const std::filesystem::path& path);

// Flushes the bytes of the file at `path`.
[[nodiscard]] std::expected<void, std::error_code> sync_file(const std::filesystem::path& path);

// Creates `path` (owner-only when new, or truncated) with the pieces written
// one after the other, and flushes it. Follows no link at `path`. Its name is
// not flushed: that is the folder's business (see sync_parent_folder).
[[nodiscard]] std::expected<void, std::error_code> write_file_synced(
    const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> pieces);
[[nodiscard]] std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                                     std::span<const std::uint8_t> bytes);

// Copies the bytes of `from` into `to` (created owner-only, or truncated),
// flushed when `synced`.
[[nodiscard]] std::expected<void, std::error_code> copy_file_contents(const std::filesystem::path& from,
                                                                      const std::filesystem::path& to,
                                                                      bool synced = true);

}  // namespace tolvarin::util
