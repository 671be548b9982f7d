/*
 * Opens files for reading or writing and accepts only regular ones, judging by the open descriptor
 * rather than the path, so the file checked is the file used. Both whole-file readers go through
 * one template, which opens with a size bound, reserves the buffer and fills it. Reading reports a
 * FileError with a ready sentence; writing reports a plain error code.
 */
#include "util/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvarin::util {
namespace {

// Has a single meaning, so the message ignores the value.
class RegularFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "regular file"; }
  std::string message(int) const override { return "not a regular file"; }
};

// A path ending in a slash has an empty last part; the whole path is then named instead of
// nothing.
std::string name_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.empty() ? path.string() : name;
}

// The bound appears only in the text of too_large, and the code's message only in that of missing
// and failed.
FileError error_of(const std::filesystem::path& path, FileError::Kind kind, std::error_code code = {},
                   std::uint64_t size = 0, std::uint64_t bound = 0) {
  FileError e{kind, code, size, {}};
  switch (kind) {
    case FileError::Kind::not_regular:
      e.text = name_of(path) + " is not a regular file";
      break;
    case FileError::Kind::too_large:
      e.text = name_of(path) + " is larger than " + std::to_string(bound) + " bytes";
      break;
    case FileError::Kind::missing:
    case FileError::Kind::failed:
      e.text = "cannot read " + name_of(path) + ": " + code.message();
      break;
  }
  return e;
}

FileError open_error(const std::filesystem::path& path, int err) {
  const std::error_code code(err, std::generic_category());
  switch (err) {
    // ENOTDIR means that something above the file is not a folder, so nothing can exist at the
    // path either.
    case ENOENT:
    case ENOTDIR:
      return error_of(path, FileError::Kind::missing, code);
    // A link where none may be (O_NOFOLLOW), or a socket (which cannot be
    // opened at all).
    case ELOOP:
    case ENXIO:
      return error_of(path, FileError::Kind::not_regular, code);
    default:
      return error_of(path, FileError::Kind::failed, code);
  }
}

template <class Buffer>
std::expected<Buffer, FileError> read_whole(const std::filesystem::path& path, std::uint64_t max_bytes, Links links) {
  auto file = open_regular_file(path, max_bytes, links);
  if (!file) return std::unexpected(std::move(file.error()));
  Buffer out;
  out.resize(static_cast<std::size_t>(file->size));
  auto read = read_up_to(file->fd.get(), std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  if (!read) return std::unexpected(error_of(path, FileError::Kind::failed, read.error()));
  // If the file shrank from 100 to 60 bytes after the open, 60 are kept. Shrinking does not
  // reallocate, so the content stays in the one buffer.
  out.resize(*read);
  return out;
}

}  // namespace

std::error_code not_a_regular_file() {
  // Error codes hold a pointer to their category and compare it by address, so there must be one
  // instance that outlives them. The value is 1 because 0 would read as success.
  static const RegularFileCategory category;
  return {1, category};
}

std::expected<RegularFile, FileError> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                        Links links) {
  // O_NONBLOCK: the open of a FIFO returns at once (and is refused below)
  // instead of waiting for a writer; it changes nothing for a regular file.
  const int follow = links == Links::followed ? 0 : O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | follow));
  if (fd.get() < 0) return std::unexpected(open_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(error_of(path, FileError::Kind::failed, {errno, std::generic_category()}));
  }
  // A read-only open succeeds on a folder, and on a FIFO thanks to O_NONBLOCK; this test is what
  // refuses them.
  if (!S_ISREG(st.st_mode)) return std::unexpected(error_of(path, FileError::Kind::not_regular));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The bound is inclusive: a file of exactly max_bytes passes.
  if (size > max_bytes) return std::unexpected(error_of(path, FileError::Kind::too_large, {}, size, max_bytes));
  return RegularFile{std::move(fd), size};
}

// Reads from the descriptor's current position until the span is full or the file ends, so a
// result below out.size() means the end was reached. An error drops the count of what was already
// read.
std::expected<std::size_t, std::error_code> read_up_to(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                        Links links) {
  return read_whole<std::string>(path, max_bytes, links);
}

std::expected<std::vector<std::uint8_t>, FileError> read_regular_file_bytes(const std::filesystem::path& path,
                                                                            std::uint64_t max_bytes, Links links) {
  return read_whole<std::vector<std::uint8_t>>(path, max_bytes, links);
}

std::expected<UniqueFd, std::error_code> open_regular_for_writing(const std::filesystem::path& path, int flags,
                                                                  mode_t mode, Links links) {
  // O_NONBLOCK: the open of a FIFO nobody reads fails at once (ENXIO)
  // instead of waiting for a reader.
  const int follow = links == Links::followed ? 0 : O_NOFOLLOW;
  // A folder already fails here with EISDIR and a refused link with ELOOP; the check below catches
  // what does open, such as a device or a FIFO with a reader. O_TRUNC among the flags takes effect
  // at this point.
  UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | follow, mode));
  if (fd.get() < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file());
  // Writes of a regular file never wait anyway; the flag is cleared so that
  // none of them is ever cut short for it.
  const int status = ::fcntl(fd.get(), F_GETFL);
  // Only this flag is removed, so one such as O_APPEND stays set. A failure here is ignored and
  // the descriptor is still returned.
  if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

}  // namespace tolvarin::util
