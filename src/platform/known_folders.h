#pragma once
// The folders the page may ask for by name (the path facility), resolved the
// way this platform keeps them.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvarin::platform {

// The program's own folders, decided at start.
struct AppFolders {
  std::filesystem::path data;  // the application's data folder
  std::filesystem::path log;   // its log folder
  std::string identifier;      // "pro.tolvarin": names its config and cache folders
};

// By name:
//   "home", "desktop", "document", "download", "picture"  the user's folders
//   "temp"                                                 the temporary folder
//   "data", "config", "cache"                              the per-user base folders
//   "appData", "appLog", "appConfig", "appCache"           the program's own
// Fails with "unknown directory `<name>`" for any other name, and with
// "unknown path" when the platform does not know that folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> known_folder(std::string_view name,
                                                                           const AppFolders& app);

}  // namespace tolvarin::platform
