#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "util/private_dirs.h"

namespace tolvarin::platform {

std::expected<std::optional<FolderLock>, std::string> FolderLock::try_hold(const std::filesystem::path& folder) {
  if (std::error_code ec = util::create_private_directories(folder)) {
    return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
  }
  const std::filesystem::path file = folder / "tolvarin.lock";
  // Close-on-exec: a program this one starts (the converter, a sidecar) must
  // not keep the folder locked after this copy ends.
  util::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected("cannot open " + file.string() + ": " + std::strerror(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FolderLock>();
    if (errno != EINTR) return std::unexpected("cannot lock " + file.string() + ": " + std::strerror(errno));
  }
  return std::optional<FolderLock>(FolderLock(folder, std::move(fd)));
}

}  // namespace tolvarin::platform
