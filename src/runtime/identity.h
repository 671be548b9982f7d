#pragma once
// Who the program is and where it keeps its per-user data: the names every
// room above the services reads (the session start, the support links, the
// registry's facilities, the setup and the menu).
#include <filesystem>
#include <string_view>

namespace tolvarin::app {

inline constexpr std::string_view kAppIdentifier = "pro.tolvarin";
inline constexpr std::string_view kAppVersion = TOLVARIN_VERSION;
// The maker's web site (support, privacy and licence pages).
inline constexpr std::string_view kWebsiteUrl = "https://tolvarin.app";

// The per-user data folder of the application: the roaming folder plus the
// application identifier.
std::filesystem::path app_data_dir();

}  // namespace tolvarin::app
