#pragma once
// Where the per-user data lives on Linux: the counterpart of the roaming
// application-data folder.
#include <expected>
#include <filesystem>
#include <string>

namespace tolvarin::platform {

// $APPDATA when set and non-empty, else $XDG_DATA_HOME, else
// $HOME/.local/share. Fails when none of the three is available.
[[nodiscard]] std::expected<std::filesystem::path, std::string> roaming_data_dir();

// $TMPDIR when set and non-empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace tolvarin::platform
