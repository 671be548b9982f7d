#pragma once
// A fresh folder per test, removed afterwards, plus scoped environment
// overrides so no test ever touches the real user's folders.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "util/clock.h"

namespace tolvarin::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  // Sets (or, with nullopt, unsets) `name` until the end of the scope.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

// An instant of a UTC calendar day.
util::SystemTime utc(int y, unsigned m, unsigned d, std::chrono::nanoseconds since_midnight = {});
// Sets a file's modification time (to the nanosecond); false when it cannot.
[[nodiscard]] bool set_mtime(const std::filesystem::path& p, util::SystemTime t);

}  // namespace tolvarin::test
