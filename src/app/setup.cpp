#include "app/setup.h"

#include <cstdlib>
#include <system_error>

#include "commands/updater.h"
#include "platform/paths.h"
#include "runtime/backup_session.h"
#include "util/log.h"
#include "util/private_dirs.h"
#include "util/unicode_text.h"

namespace tolvarin::app {
namespace {

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// The earlier database format kept its salt beside the database file.
std::filesystem::path salt_path_of(const std::filesystem::path& db_path) {
  std::filesystem::path p = db_path;
  p += ".salt";
  return p;
}

bool exists_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

std::string database_path_setting() {
  const char* v = std::getenv("QUENTERRA_DB_PATH");
  if (v == nullptr) return std::string(kDefaultDatabaseFile);
  // An empty path would make SQLite open a private temporary database and
  // the key file land in the working folder, while the set-up reported
  // success: such an override is no override at all.
  if (util::trim_white_space(v).empty()) {
    log::warn("db", "QUENTERRA_DB_PATH is empty or blank; the default database path is used",
              {{"length", std::string_view(v).size()}});
    return std::string(kDefaultDatabaseFile);
  }
  return std::string(v);
}

std::filesystem::path resolve_database_path(std::string_view setting, const std::filesystem::path& app_data) {
  if (setting == kDefaultDatabaseFile) return app_data / std::string(kDefaultDatabaseFile);
  return std::filesystem::path(std::string(setting));
}

std::shared_ptr<auth_http::Account> build_account(std::shared_ptr<AppHandle> app,
                                                  const auth_http::ServiceEndpoints& endpoints,
                                                  std::filesystem::path folder) {
  auto reauth_required = [app = std::move(app)](std::string_view reason) {
    if (!app) return;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["reason"] = std::string(reason);
    app->emit(kReauthRequiredEvent, payload);
  };
  return std::make_shared<auth_http::Account>(endpoints, std::string(kAppVersion),
                                              std::make_shared<auth_http::AccountFiles>(std::move(folder)),
                                              std::move(reauth_required));
}

std::expected<std::vector<platform::FolderLock>, std::filesystem::path> hold_data_folders(
    const StartupSettings& settings) {
  const std::filesystem::path data_dir = app_data_dir();
  std::vector<std::filesystem::path> folders{data_dir};
  const std::filesystem::path db_folder = resolve_database_path(settings.db_path_setting, data_dir).parent_path();
  std::error_code ec;
  if (!db_folder.empty() && std::filesystem::is_directory(db_folder, ec) &&
      !std::filesystem::equivalent(db_folder, data_dir, ec)) {
    folders.push_back(db_folder);
  }
  std::vector<platform::FolderLock> held;
  for (const auto& folder : folders) {
    auto lock = platform::FolderLock::try_hold(folder);
    if (!lock) {
      log::warn("tolvarin_desktop", "data folder lock unavailable", {{"error", log::display(lock.error())}});
      continue;
    }
    if (!*lock) return std::unexpected(folder);
    held.push_back(std::move(**lock));
  }
  return held;
}

std::expected<std::shared_ptr<AppState>, std::string> setup_app(const StartupSettings& settings,
                                                                std::shared_ptr<AppHandle> app) {
  // The Linux resolver always finds a folder (the temporary folder at worst).
  const std::filesystem::path data_dir = app_data_dir();

  // The update facility's settings are checked once: an unreadable public
  // key or a manifest address that is not HTTPS stops the start.
  if (auto updater = commands::register_updater(commands::configured_update_settings()); !updater) {
    return std::unexpected(std::move(updater.error()));
  }

  // The account file is upgraded first; its outcome never stops the setup.
  auto account = build_account(app, settings.endpoints, data_dir);
  account->migrate_local_config();

  std::filesystem::path db_path = resolve_database_path(settings.db_path_setting, data_dir);
  std::filesystem::path keys_dir = data_dir / "keys";
  std::filesystem::path salt_path = salt_path_of(db_path);

  // The existence checks cost file-system calls: only when the event is kept.
  if (log::enabled(log::Level::Info, "db")) {
    log::info("db", "database paths resolved",
              {{"db_path", db_path.string()},
               {"salt_path", salt_path.string()},
               {"salt_exists", exists_quietly(salt_path)},
               {"db_exists", exists_quietly(db_path)},
               {"debug_build", kDebugBuild}});
  }

  // A restore cut short by a crash is finished or undone before anything
  // looks at the database files.
  finish_interrupted_restore(db_path, settings.log_dir, keys_dir);

  std::filesystem::path diagnostics_dir = data_dir / "support" / "diagnostics";
  if (std::error_code ec = util::create_private_directories(diagnostics_dir)) return std::unexpected(ec.message());

  return std::make_shared<AppState>(AppStateInit{
      .db_path = std::move(db_path),
      .diagnostics_dir = std::move(diagnostics_dir),
      .log_dir = settings.log_dir,
      .portal_base_url = settings.endpoints.portal_base_url,
      .api_base_url = settings.endpoints.api_base_url,
      .telemetry_consent = settings.telemetry_consent,
      .keys_dir = std::move(keys_dir),
      .account = std::move(account),
      .sidecar_dir = {},
  });
}

}  // namespace tolvarin::app
