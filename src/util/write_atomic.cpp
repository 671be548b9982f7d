#include "util/write_atomic.h"

#include <cstdio>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>

#include "util/file_sync.h"

namespace tolvarin::util {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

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

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                  std::span<const std::span<const std::uint8_t>> pieces) {
  std::lock_guard turn(stripe_for(target));
  const std::filesystem::path tmp = target.string() + ".tmp";
  if (auto written = write_file_synced(tmp, pieces); !written) return written;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
  // Make the rename itself durable; a failure here cannot undo the write.
  (void)sync_parent_folder(target);
  return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target, std::string_view text) {
  return write_atomic(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tolvarin::util
