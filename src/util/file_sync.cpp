#include "util/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/unique_fd.h"

namespace tolvarin::util {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<void, std::error_code> flush(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return fd.close();
}

}  // namespace

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
  return flush(folder.empty() ? std::filesystem::path(".") : folder, O_DIRECTORY);
}

std::expected<void, std::error_code> sync_parent_folder(const std::filesystem::path& path) {
  return sync_folder(path.parent_path());
}

std::expected<void, std::error_code> sync_file(const std::filesystem::path& path) { return flush(path, 0); }

std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                       std::span<const std::span<const std::uint8_t>> pieces) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(last_error());
  for (const auto bytes : pieces) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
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
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(last_error());
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(last_error());
  bool kernel_copy = true;
  std::vector<char> buffer;
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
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
