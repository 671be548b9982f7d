#include "util/write_atomic.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "util/file_sync.h"
#include "util/regular_file.h"
#include "util/unique_fd.h"

namespace tolvarin::util {
namespace {

std::error_code last_write_error() { return {errno, std::generic_category()}; }

// Every write of one target goes through the same temporary name: two
// threads writing the same target at once would truncate and interleave each
// other's temporary file and could rename a torn one into place. Writers of
// one target take turns (a few stripes are plenty: a collision of two
// targets only makes them wait).
std::mutex& stripe_for(const std::filesystem::path& target) {
  static std::array<std::mutex, 32> stripes;
  return stripes[std::hash<std::string>{}(target.lexically_normal().string()) % stripes.size()];
}

}  // namespace

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> one[] = {bytes};
  return write_atomic(target, one);
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_write_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> copy_rest(int in, int out,
                                               const std::function<void(std::span<const std::uint8_t>)>& seen) {
  std::vector<std::uint8_t> block(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_write_error());
    }
    if (n == 0) return {};
    const std::span<const std::uint8_t> piece(block.data(), static_cast<std::size_t>(n));
    seen(piece);
    if (auto w = write_all(out, piece); !w) return w;
  }
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                  std::span<const std::span<const std::uint8_t>> pieces) {
  return write_atomic_with(target, [pieces](int fd) -> std::expected<void, std::error_code> {
    for (const auto bytes : pieces) {
      if (auto w = write_all(fd, bytes); !w) return w;
    }
    return {};
  });
}

std::expected<void, std::error_code> write_atomic_with(
    const std::filesystem::path& target, const std::function<std::expected<void, std::error_code>(int fd)>& fill) {
  std::lock_guard turn(stripe_for(target));
  const std::filesystem::path tmp = target.string() + ".tmp";
  // Owner-only: these files hold sealed keys and patient data.
  auto opened = open_regular_for_writing(tmp, O_CREAT | O_TRUNC, 0600);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd fd = std::move(*opened);
  if (auto filled = fill(fd.get()); !filled) return filled;
  if (::fsync(fd.get()) != 0) return std::unexpected(last_write_error());
  if (auto closed = fd.close(); !closed) return closed;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(last_write_error());
  // Make the rename itself durable; a failure here cannot undo the write.
  (void)sync_parent_folder(target);
  return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target, std::string_view text) {
  return write_atomic(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tolvarin::util
