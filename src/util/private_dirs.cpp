/*
 * Creates folder chains and opens or fills files with their rights cut to the owner. Two of the
 * folder functions share one walk that makes whatever is missing; the third goes down level by
 * level from a given base and also checks the owner and rights of each folder it passes. Files are
 * opened, narrowed, then emptied and written, in that order. A failure comes back as an error
 * code, and folders made before it stay in place.
 */
#include "util/private_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/file_sync.h"
#include "util/regular_file.h"

namespace tolvarin::util {
namespace {

std::error_code last_dir_error() { return {errno, std::generic_category()}; }

std::error_code create_missing(const std::filesystem::path& path, mode_t mode, bool synced) {
  if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  // The missing folders, from the deepest up to the first that exists.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // With only "a" present, "a/b/c" lists a/b/c and a/b; the loop below runs backwards because
  // mkdir needs the parent first. A path that cannot be examined counts as missing, which leaves
  // mkdir to report the cause.
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // mkdir applies the umask, which can only take bits away.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return last_dir_error();
    // Also when another thread made it meanwhile: its flush may not be done.
    if (synced) {
      if (auto flushed = sync_parent_folder(*it); !flushed) return flushed.error();
    }
  }
  // EEXIST was let through above, and a plain file at the path causes it too, so the result is
  // checked here.
  if (!std::filesystem::is_directory(path, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

}  // namespace

std::error_code create_private_directories(const std::filesystem::path& path) {
  return create_missing(path, 0700, false);
}

std::error_code create_directories_synced(const std::filesystem::path& path, mode_t mode) {
  return create_missing(path, mode, true);
}

std::error_code create_private_directories_in(const std::filesystem::path& shared, const std::filesystem::path& path,
                                              bool synced) {
  // Compared as text, without resolving links: under "/data", "/data/x/../y" gives "y", while
  // "/other" gives "../other" and is refused. The base itself gives ".", which creates nothing.
  const std::filesystem::path below = path.lexically_normal().lexically_relative(shared.lexically_normal());
  if (below.empty() || *below.begin() == "..") return std::make_error_code(std::errc::invalid_argument);
  std::filesystem::path folder = shared;
  for (const auto& name : below) {
    if (name == ".") continue;
    folder /= name;
    struct stat found {};
    const bool existed = ::lstat(folder.c_str(), &found) == 0;
    // A link counts as existing for lstat and is refused by the open below. EEXIST means another
    // process or thread was faster; its folder goes through the same checks.
    if (!existed && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_dir_error();
    if (!existed && synced) {
      if (auto flushed = sync_parent_folder(folder); !flushed) return flushed.error();
    }
    // Looked at through its own descriptor, so that what is checked is what
    // is narrowed; O_NOFOLLOW refuses a link put in the folder's place.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return last_dir_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_dir_error();
    if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
    // Any group or other bit triggers the change: 0755 becomes 0700, while 0500 stays as it is.
    if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0700) != 0) return last_dir_error();
  }
  return {};
}

std::expected<UniqueFd, std::error_code> open_private_file(const std::filesystem::path& path) {
  // O_TRUNC is left out so that an existing file keeps its content until its rights are narrowed;
  // the 0600 here applies only to a file being created.
  auto opened = open_regular_for_writing(path, O_CREAT, 0600);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_dir_error());
  // Narrowed before anything is written into it.
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_dir_error());
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(last_dir_error());
  return fd;
}

std::error_code write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto fd = open_private_file(path);
  if (!fd) return fd.error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next call offers the
    // remaining 6.
    const ssize_t n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_dir_error();
    }
    done += static_cast<std::size_t>(n);
  }
  if (auto closed = fd->close(); !closed) return closed.error();
  return {};
}

}  // namespace tolvarin::util
