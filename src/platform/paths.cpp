#include "platform/paths.h"

#include <cstdlib>

namespace tolvarin::platform {
namespace {
const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}
}  // namespace

std::expected<std::filesystem::path, std::string> roaming_data_dir() {
  if (const char* appdata = non_empty_env("APPDATA")) return std::filesystem::path(appdata);
  if (const char* xdg = non_empty_env("XDG_DATA_HOME")) return std::filesystem::path(xdg);
  if (const char* home = non_empty_env("HOME")) return std::filesystem::path(home) / ".local" / "share";
  return std::unexpected(std::string("unable to resolve the application data folder: APPDATA, XDG_DATA_HOME and HOME are unset"));
}

std::filesystem::path temp_dir() {
  if (const char* tmp = non_empty_env("TMPDIR")) return std::filesystem::path(tmp);
  return "/tmp";
}

}  // namespace tolvarin::platform
