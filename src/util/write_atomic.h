#pragma once
// Crash-safe file replacement: a reader sees either the old file or the whole
// new one, never a torn write. Every key, metadata and backup file goes
// through here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

namespace tolvarin::util {

// Writes `bytes` to "<target>.tmp", flushes it to disk, renames it over
// `target` and then (best effort) flushes the parent folder. Creates no folder.
// On failure the target is unchanged and the temporary file is left behind;
// the error is that of the first failing step. Logs nothing. Writes of one
// target from several threads of this process take turns.
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                                std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                                std::string_view text);
// The same with the file's bytes given in pieces, written one after the other
// (a large buffer need not be copied behind a small header).
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                                std::span<const std::span<const std::uint8_t>> pieces);

// The same with the file's bytes written by `fill` into the open temporary
// file (a file too large to be held in memory, copied in pieces).
[[nodiscard]] std::expected<void, std::error_code> write_atomic_with(
    const std::filesystem::path& target, const std::function<std::expected<void, std::error_code>(int fd)>& fill);

// Copies what is left to read of `in` onto `out` in blocks of a fixed size,
// handing each block to `seen` as it goes (a digest, say).
[[nodiscard]] std::expected<void, std::error_code> copy_rest(
    int in, int out, const std::function<void(std::span<const std::uint8_t>)>& seen);

// Writes all of `bytes` at the position of `fd`.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace tolvarin::util
