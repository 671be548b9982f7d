#pragma once
// An owned POSIX file descriptor, closed when it goes away.
#include <cerrno>
#include <expected>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tolvarin::util {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now, so that a failing close (lost buffered data on some file
  // systems) is reported rather than ignored.
  std::expected<void, std::error_code> close() {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
  }

 private:
  int fd_;
};

}  // namespace tolvarin::util
