#pragma once
// The update facility of the page: `plugin:updater|check` and
// `plugin:updater|download_and_install`, and the answer of
// `auto_update_enabled`.
#include <expected>
#include <string>

#include "commands/command_table.h"
#include "services/updater/update.h"

namespace tolvarin::commands {

// The manifest address (TOLVARIN_UPDATE_ENDPOINT, else the maker's), the
// public key (TOLVARIN_UPDATE_PUBKEY, else the maker's), the running version
// and target, and the program's folder (TOLVARIN_INSTALL_DIR, else the
// executable's).
updater::UpdateSettings configured_update_settings();

// Checks the settings once at start: an unreadable public key or a manifest
// address that is not HTTPS fails the setup.
[[nodiscard]] std::expected<void, std::string> register_updater(const updater::UpdateSettings& settings);

// False when TOLVARIN_AUTO_UPDATE is "0", "false", "no" or "off": the page then
// announces an update and installs it only when asked.
bool auto_update_enabled();

void register_updater_facility(app::CommandTable& table);

}  // namespace tolvarin::commands
