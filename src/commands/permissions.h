#pragma once
// Which facility commands ("plugin:<facility>|<command>") the page may call.
// Checked by the dispatcher for every transport, before anything runs; core
// commands (no prefix) are not subject to this list.
#include <span>
#include <string>
#include <string_view>

namespace tolvarin::app {

inline constexpr std::string_view kFacilityPrefix = "plugin:";

bool is_facility_command(std::string_view name);

// Exactly the facility commands the interface calls; nothing that starts
// programs, ends the application, opens developer tools or changes the window
// or its menus is granted.
std::span<const std::string_view> granted_facility_commands();
bool facility_command_allowed(std::string_view name);

// "Command <name> not allowed by ACL"
std::string not_allowed_text(std::string_view name);
// "Command <name> not found"
std::string not_found_text(std::string_view name);

// The link opener's scope: only mailto:, tel:, http:// and https:// addresses
// may be handed to the system.
bool opener_url_allowed(std::string_view url);
// "Not allowed to open url <url>"
std::string opener_refusal_text(std::string_view url);

}  // namespace tolvarin::app
