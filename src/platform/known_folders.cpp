/*
 * Turns a folder name into a path, drawing on the environment, GLib, the shared path helpers and
 * the program's own folders. Each name selects one source, and the result lands in one optional,
 * so a missing folder and an empty path end in the same error. The config and cache names share a
 * lookup that tries the XDG variable first and then a folder under home.
 */
#include "platform/known_folders.h"

#include <glib.h>

#include <cstdlib>
#include <optional>

#include "platform/paths.h"

namespace tolvarin::platform {
namespace {

// Accepts absolute values only: unset, empty and relative ones all give nullopt, so the caller
// moves on to its next source.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home() {
  if (auto h = env_path("HOME")) return h;
  const char* fallback = g_get_home_dir();
  if (fallback != nullptr && *fallback == '/') return std::filesystem::path(fallback);
  return std::nullopt;
}

// With XDG_CACHE_HOME unset and HOME=/home/u, ".cache" gives /home/u/.cache; a relative
// XDG_CACHE_HOME gives the same.
std::optional<std::filesystem::path> base(const char* variable, const char* under_home) {
  if (auto v = env_path(variable)) return v;
  if (auto h = home()) return *h / under_home;
  return std::nullopt;
}

std::optional<std::filesystem::path> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (dir == nullptr || *dir != '/') return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace

std::expected<std::filesystem::path, std::string> known_folder(std::string_view name, const AppFolders& app) {
  std::optional<std::filesystem::path> found;
  if (name == "home") {
    found = home();
  } else if (name == "desktop") {
    found = special(G_USER_DIRECTORY_DESKTOP);
  } else if (name == "document") {
    found = special(G_USER_DIRECTORY_DOCUMENTS);
  } else if (name == "download") {
    found = special(G_USER_DIRECTORY_DOWNLOAD);
  } else if (name == "picture") {
    found = special(G_USER_DIRECTORY_PICTURES);
  } else if (name == "temp") {
    found = temp_dir();
  } else if (name == "data") {
    found = roaming_app_data_dir();
  } else if (name == "config") {
    found = base("XDG_CONFIG_HOME", ".config");
  } else if (name == "cache") {
    found = base("XDG_CACHE_HOME", ".cache");
  } else if (name == "appData") {
    found = app.data;
  } else if (name == "appLog") {
    found = app.log;
  } else if (name == "appConfig") {
    // With no base folder `found` stays empty and meets the shared error below, instead of the
    // identifier alone becoming a relative path.
    if (auto b = base("XDG_CONFIG_HOME", ".config")) found = *b / app.identifier;
  } else if (name == "appCache") {
    if (auto b = base("XDG_CACHE_HOME", ".cache")) found = *b / app.identifier;
  } else {
    return std::unexpected("unknown directory `" + std::string(name) + "`");
  }
  if (!found || found->empty()) return std::unexpected(std::string("unknown path"));
  return *found;
}

}  // namespace tolvarin::platform
