#pragma once
// The setup step: upgrades the account file, resolves where the program keeps
// its data, creates the diagnostics folder, builds the account with the
// client for the maker's services and builds the application state in its
// locked form (no database open, no worker).
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_lock.h"
#include "runtime/app_handle.h"
#include "runtime/app_state.h"
#include "runtime/identity.h"
#include "services/auth_http/account.h"
#include "services/auth_http/endpoints.h"

namespace tolvarin::app {

inline constexpr std::string_view kDefaultDatabaseFile = "quenterra.db3";

// What start-up hands to the setup step.
struct StartupSettings {
  auth_http::ServiceEndpoints endpoints;
  std::string db_path_setting;
  std::filesystem::path log_dir;
  std::shared_ptr<std::atomic<bool>> telemetry_consent;
};

// QUENTERRA_DB_PATH when set, else "quenterra.db3"; passed on unchanged,
// except that an empty or blank value counts as unset (logged).
std::string database_path_setting();

// "quenterra.db3" exactly means that file inside the data folder; any other
// setting is used as it is (a relative one is relative to the working folder).
std::filesystem::path resolve_database_path(std::string_view setting, const std::filesystem::path& app_data);

inline constexpr std::string_view kReauthRequiredEvent = "license://reauth-required";

// The account: its files in `folder`, the token provider (margin 60 s,
// refreshing at the API base's refresh addresses), the authenticated client
// (version kAppVersion, connection time-out 10 s, request 30 s), and the
// event `license://reauth-required` {"reason": …} sent through `app`.
std::shared_ptr<auth_http::Account> build_account(std::shared_ptr<AppHandle> app,
                                                  const auth_http::ServiceEndpoints& endpoints,
                                                  std::filesystem::path folder);

// One copy per data folder: the folders this copy opens data in (the data
// folder, and the database's own folder when the database path points
// elsewhere) are each held for as long as the returned locks live. The folder
// another copy holds, when one does. A lock that cannot be taken for another
// reason (the folder cannot be written) is logged and done without.
[[nodiscard]] std::expected<std::vector<platform::FolderLock>, std::filesystem::path> hold_data_folders(
    const StartupSettings& settings);

// Fails with the I/O error's text when the diagnostics folder cannot be
// created.
[[nodiscard]] std::expected<std::shared_ptr<AppState>, std::string> setup_app(const StartupSettings& settings,
                                                                              std::shared_ptr<AppHandle> app);

}  // namespace tolvarin::app
