#include "platform/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvarin::platform {
namespace {

// An empty variable counts as unset: an empty path would silently resolve
// against the working folder.
std::optional<std::filesystem::path> set_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path roaming_app_data_dir() {
  if (auto appdata = set_env_path("APPDATA")) return *appdata;
  if (auto xdg = set_env_path("XDG_DATA_HOME")) return *xdg;
  if (auto home = set_env_path("HOME")) return *home / ".local" / "share";
  return temp_dir();
}

std::filesystem::path temp_dir() {
  if (auto tmp = set_env_path("TMPDIR")) return *tmp;
  return "/tmp";
}

}  // namespace tolvarin::platform
