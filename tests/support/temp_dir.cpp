/*
 * Gives each test a folder and environment values of its own and puts things back when the objects
 * go out of scope, with small helpers to read, write and date files. The cleanup rests on
 * destructors, so it also runs when a test leaves early.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvarin::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvarin-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place with a unique ending, so the template has to be a
  // writable string, and path_ is taken from it only afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the folder's own permissions, and removal needs them back. The
  // error code keeps both calls from throwing out of a destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv or unsetenv may invalidate the pointer getenv returned.
  // An unset variable leaves previous_ empty, which the destructor turns back into unsetenv.
  if (const char* v = std::getenv(name_.c_str())) previous_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

util::SystemTime utc(int y, unsigned m, unsigned d, std::chrono::nanoseconds since_midnight) {
  return util::SystemTime(std::chrono::sys_days{std::chrono::year{y} / m / d}) + since_midnight;
}

bool set_mtime(const std::filesystem::path& p, util::SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = 0;
  // The first entry is the access time, which UTIME_OMIT leaves as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = ns / 1'000'000'000;
  times[1].tv_nsec = ns % 1'000'000'000;
  return ::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0;
}

}  // namespace tolvarin::test
