#pragma once
// Addresses of the program's own URL scheme ("tolvarin://auth/callback?…")
// among the arguments it was started with.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::platform {

inline constexpr std::string_view kDeepLinkScheme = "tolvarin";

// The arguments that are addresses of `scheme` (compared without regard to
// case, as URL schemes are), in their order.
std::vector<std::string> deep_links_in(std::span<const std::string> args, std::string_view scheme = kDeepLinkScheme);

}  // namespace tolvarin::platform
