#pragma once
// Where per-user folders live on this platform. Kept apart so every subsystem
// that needs the application's own folder resolves it the same way.
#include <filesystem>

namespace tolvarin::platform {

// The per-user roaming application-data folder: $APPDATA when it holds a
// value, else $XDG_DATA_HOME, else ~/.local/share. When not even a home folder
// is known, the temporary folder stands in for it.
std::filesystem::path roaming_app_data_dir();

// The system temporary folder: $TMPDIR when it holds a value, else /tmp.
std::filesystem::path temp_dir();

}  // namespace tolvarin::platform
