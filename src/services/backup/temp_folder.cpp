#include "services/backup/temp_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "util/random.h"

namespace tolvarin::backup {
namespace {

constexpr std::size_t kRandomDigits = 32;

// The removals in progress on threads of their own. Never destroyed: such a
// thread may still end while the process's static objects go.
struct Removals {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};
Removals& removals() {
  static auto* r = new Removals;
  return *r;
}

void remove_quietly(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The folder at `path` opened without following a link, with an exclusive
// lock taken without waiting; an invalid descriptor when it is not a folder
// or someone else holds it.
util::UniqueFd open_locked(const std::filesystem::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return util::UniqueFd();
  return fd;
}

// Whether `fd` is still the folder found at `path` (a sweep may have removed
// it between its creation and its lock).
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool is_staging_name(std::string_view name) {
  for (std::string_view prefix : {kBackupStagingPrefix, kRestoreStagingPrefix}) {
    if (name.size() != prefix.size() + 1 + kRandomDigits || !name.starts_with(prefix) || name[prefix.size()] != '-') {
      continue;
    }
    bool hex = true;
    for (char c : name.substr(prefix.size() + 1)) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (hex) return true;
  }
  return false;
}

}  // namespace

std::expected<TempFolder, std::error_code> TempFolder::create(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = platform::temp_dir();
  std::filesystem::create_directories(base, ec);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path candidate = base / (std::string(prefix) + "-" + util::random_hex(kRandomDigits / 2));
    if (::mkdir(candidate.c_str(), 0700) != 0) {
      if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
      continue;
    }
    // Between the mkdir and the lock another process's sweep may take the
    // folder for a leftover: then it is gone (or going) and a new name is
    // tried.
    util::UniqueFd lock = open_locked(candidate);
    if (lock && still_at(lock.get(), candidate)) return TempFolder(std::move(candidate), std::move(lock));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

void TempFolder::remove_in_background() && {
  if (path_.empty()) return;
  std::filesystem::path folder = std::exchange(path_, {});
  Removals& r = removals();
  {
    std::lock_guard lock(r.mutex);
    ++r.running;
  }
  auto done = [&r] {
    std::lock_guard lock(r.mutex);
    --r.running;
    r.ended.notify_all();
  };
  try {
    // The lock goes with the thread: the folder stays "in use" until it is
    // gone.
    std::thread([folder, lock = std::move(lock_), done]() mutable {
      remove_quietly(folder);
      lock.reset();
      done();
    }).detach();
  } catch (const std::system_error&) {
    remove_quietly(folder);
    lock_.reset();
    done();
  }
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  remove_quietly(path_);
}

bool wait_for_background_removals(std::chrono::milliseconds limit) {
  Removals& r = removals();
  std::unique_lock lock(r.mutex);
  return r.ended.wait_for(lock, limit, [&r] { return r.running == 0; });
}

std::size_t sweep_leftover_staging() {
  std::error_code ec;
  std::filesystem::directory_iterator it(platform::temp_dir(), ec);
  if (ec) return 0;
  std::size_t removed = 0;
  const uid_t me = ::getuid();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    if (!is_staging_name(path.filename().string())) continue;
    util::UniqueFd lock = open_locked(path);
    if (!lock) continue;
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0 || st.st_uid != me || !still_at(lock.get(), path)) continue;
    // Held through the removal: a creator racing for the same name sees the
    // lock taken, or finds the folder gone once it is let go.
    remove_quietly(path);
    ++removed;
  }
  return removed;
}

}  // namespace tolvarin::backup
