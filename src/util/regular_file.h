#pragma once
// The one road by which the program reads the files of its own folders (the
// database's side files, the account and settings files, keys, records,
// markers, the model cache). Such a file can be anything by the time it is
// read: a folder, a FIFO whose open waits for a writer that never comes, a
// link to a device that answers forever. Each file is therefore opened
// without waiting and, unless told otherwise, without following a link in its
// own place; what was opened must be a regular file no larger than its format
// allows, and only then is memory reserved for it. The error names the file.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "util/unique_fd.h"

namespace tolvarin::util {

// A link in the file's own place is refused (the default: the program never
// puts one there), or followed where the practitioner may have put one (the
// database moved elsewhere); its target is checked all the same.
enum class Links : std::uint8_t { refused, followed };

inline constexpr std::uint64_t kAnySize = std::numeric_limits<std::uint64_t>::max();

struct FileError {
  enum class Kind : std::uint8_t {
    missing,      // nothing at the path (nor at a link's target)
    not_regular,  // a folder, a FIFO, a device, a socket, a refused link
    too_large,    // larger than the bound; `size` says how large
    failed,       // the system refused (access, input/output); `code` says why
  };
  Kind kind = Kind::failed;
  std::error_code code;
  std::uint64_t size = 0;
  // One sentence naming the file (its name, not its folders):
  // "practitioner.json is not a regular file".
  std::string text;

  bool missing() const { return kind == Kind::missing; }
  // The cause behind a caller's own words ("cannot read .salt: " + cause):
  // the system's text when the system refused, otherwise `text`.
  std::string cause() const { return kind == Kind::missing || kind == Kind::failed ? code.message() : text; }
};

struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;  // as found when opened
};

// `path` opened for reading once it is known to be a regular file of at most
// `max_bytes`.
[[nodiscard]] std::expected<RegularFile, FileError> open_regular_file(const std::filesystem::path& path,
                                                                      std::uint64_t max_bytes = kAnySize,
                                                                      Links links = Links::refused);

// The whole content of such a file, read into a buffer reserved once from the
// size found (a file that grows meanwhile is read up to that size), so that
// no copy of it is left behind in memory: a caller reading a secret can wipe
// the one buffer.
[[nodiscard]] std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                                      std::uint64_t max_bytes,
                                                                      Links links = Links::refused);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FileError> read_regular_file_bytes(
    const std::filesystem::path& path, std::uint64_t max_bytes, Links links = Links::refused);

// Up to `out.size()` bytes from the start of `fd`; how many were read.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_up_to(int fd, std::span<std::uint8_t> out);

// The error of a write refused because its place holds no regular file
// ("not a regular file").
[[nodiscard]] std::error_code not_a_regular_file();

// Opens `path` for writing (`flags` beside O_WRONLY, such as O_CREAT | O_TRUNC;
// a file created gets `mode`), through a link in its place only when told,
// and without waiting on a FIFO put there; anything but a regular file is
// refused (not_a_regular_file() once opened, ENXIO for a FIFO nobody reads).
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_regular_for_writing(const std::filesystem::path& path,
                                                                                int flags, mode_t mode = 0600,
                                                                                Links links = Links::refused);

}  // namespace tolvarin::util
