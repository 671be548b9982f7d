/*
 * Writes, copies and flushes files, reporting system failures as error codes. The sync functions
 * share one helper that opens a path and calls fsync on it; the writing and copying functions open
 * the target themselves, loop until all bytes are taken, then flush through the descriptor they
 * wrote to. Neither flushes the target's folder, so a newly created name needs sync_parent_folder
 * afterwards. A failure midway leaves the target truncated or partly written, since nothing here
 * removes it.
 */
#include "util/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/regular_file.h"
#include "util/unique_fd.h"

namespace tolvarin::util {
namespace {

// Call this before anything else can change errno, such as the closing of a descriptor.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<void, std::error_code> flush(const std::filesystem::path& path, int flags) {
  // O_NONBLOCK: a FIFO found in the file's place is not waited on.
  UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return fd.close();
}

}  // namespace

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
  // A bare name such as "a.db" has an empty parent path, which open() would reject, so "." is
  // used. O_DIRECTORY makes the open fail on anything but a folder.
  return flush(folder.empty() ? std::filesystem::path(".") : folder, O_DIRECTORY);
}

std::expected<void, std::error_code> sync_parent_folder(const std::filesystem::path& path) {
  return sync_folder(path.parent_path());
}

std::expected<void, std::error_code> sync_file(const std::filesystem::path& path) { return flush(path, 0); }

std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                       std::span<const std::span<const std::uint8_t>> pieces) {
  auto opened = open_regular_for_writing(path, O_CREAT | O_TRUNC, 0600);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd fd = std::move(*opened);
  for (const auto bytes : pieces) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      // write() may take fewer bytes than asked: after 4096 of 10000, the next turn offers the
      // remaining 5904.
      done += static_cast<std::size_t>(n);
    }
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return fd.close();
}

std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> one[] = {bytes};
  return write_file_synced(path, one);
}

std::expected<void, std::error_code> copy_file_contents(const std::filesystem::path& from,
                                                        const std::filesystem::path& to, bool synced) {
  // The source may be reached through a link (a database the practitioner
  // moved), but must be a regular file: a FIFO would hold the copy forever
  // and a device would fill the copy without end.
  auto source = open_regular_file(from, kAnySize, Links::followed);
  if (!source) {
    return std::unexpected(source.error().kind == FileError::Kind::not_regular ? not_a_regular_file()
                                                                              : source.error().code);
  }
  UniqueFd in = std::move(source->fd);
  // Opened only after the source, so a missing or refused source leaves an existing target
  // untouched.
  auto opened = open_regular_for_writing(to, O_CREAT | O_TRUNC, 0600, Links::followed);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd out = std::move(*opened);
  bool kernel_copy = true;
  std::vector<char> buffer;
  for (;;) {
    if (kernel_copy) {
      // Null offsets make the kernel use and advance both descriptors' own positions, so the read
      // and write loop below can take over where this stopped. One call is capped at 1 GiB, and
      // the loop repeats until 0 ends it.
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // These four mean the kernel cannot do the copy for this pair of files, for instance across
      // filesystems; other errors end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return std::unexpected(last_error());
      }
      kernel_copy = false;
      buffer.resize(std::size_t{1} << 20);
    }
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      done += w;
    }
  }
  if (synced && ::fsync(out.get()) != 0) return std::unexpected(last_error());
  return out.close();
}

}  // namespace tolvarin::util
