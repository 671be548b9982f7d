#include "commands/app_settings.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "app/session.h"
#include "commands/blocking.h"
#include "database/app_settings.h"
#include "database/command_errors.h"
#include "database/pool.h"
#include "util/log.h"
#include "util/random.h"
#include "util/unicode_text.h"

namespace tolvarin::commands {
namespace {

constexpr std::string_view kSettingsTarget = "settings";

CommandResult<std::optional<std::string>> get_app_setting(app::AppState& state, std::string key) {
  auto db = app::require_unlocked_database(state);
  if (!db) return std::unexpected(std::move(db.error()));
  return run_blocking_command(
      "get_app_setting", [db = std::move(*db), key = std::move(key)]() -> CommandResult<std::optional<std::string>> {
        auto conn = db::pooled_connection(db);
        if (!conn) return std::unexpected(db::command_error(conn.error()));
        auto value = db::read_app_setting(conn->get(), key);
        if (!value) return std::unexpected(db::command_error(value.error()));
        return std::move(*value);
      });
}

CommandResult<void> set_app_setting(app::AppState& state, std::string key, std::string value) {
  const std::string request_id = util::uuid_v4();
  log::info(kSettingsTarget, "set_app_setting started",
            {{"request_id", log::display(request_id)}, {"key", log::display(key)}});
  if (auto valid = validate_app_setting(key, value); !valid) return valid;
  auto db = app::require_unlocked_database(state);
  if (!db) return std::unexpected(std::move(db.error()));

  auto written = run_blocking_command(
      "set_app_setting",
      [db = std::move(*db), key = std::move(key), value = std::move(value)]() -> CommandResult<CommandResult<void>> {
        auto conn = db::pooled_connection(db);
        if (!conn) return CommandResult<void>(std::unexpected(db::command_error(conn.error())));
        if (auto w = db::write_app_setting(conn->get(), key, value); !w) {
          return CommandResult<void>(std::unexpected(db::command_error(w.error())));
        }
        return CommandResult<void>{};
      });
  // A task that did not complete is already the Internal error.
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) {
    log::error(kSettingsTarget, "set_app_setting failed",
               {{"request_id", log::display(request_id)}, {"error", log::display(written->error().display())}});
    return std::move(*written);
  }
  log::info(kSettingsTarget, "set_app_setting succeeded", {{"request_id", log::display(request_id)}});
  return {};
}

std::expected<void, std::string> set_app_locale(app::AppHandle& app, const std::string& locale) {
  const auto language = select_app_language(locale);
  if (!language) return std::unexpected(std::string("unsupported locale"));
  // Read by the menu, the dates and the e-mail texts from here on.
  ::setenv("APP_LOCALE", std::string(*language).c_str(), 1);
  if (auto menu = app.rebuild_menu(); !menu) return menu;
  log::info("telemetry.locale", "application locale updated",
            {{"locale", log::display(util::to_lower(util::trim_white_space(locale)))}});
  return {};
}

}  // namespace

CommandResult<void> validate_app_setting(std::string_view key, std::string_view value) {
  if (util::trim_white_space(key).empty()) {
    return std::unexpected(CommandError(CommandError::Kind::ValidationError, "[app_setting.key] clé vide"));
  }
  if (util::scalar_count(key) > kMaxSettingKeyChars) {
    return std::unexpected(CommandError(CommandError::Kind::ValidationError,
                                        "[app_setting.key] longueur maximale " + std::to_string(kMaxSettingKeyChars)));
  }
  if (value.size() > kMaxSettingValueBytes) {
    return std::unexpected(
        CommandError(CommandError::Kind::ValidationError,
                     "[app_setting.value] taille maximale " + std::to_string(kMaxSettingValueBytes) + " octets"));
  }
  return {};
}

std::optional<std::string_view> select_app_language(std::string_view locale) {
  const std::string lower = util::to_lower(util::trim_white_space(locale));
  if (lower.size() >= 2 && lower.starts_with("fr")) return "fr";
  if (lower.starts_with("en")) return "en";
  return std::nullopt;
}

void register_settings_commands(app::CommandTable& table) {
  table.task("get_app_setting", {"key"},
             [](app::CommandContext& c, std::string key) { return get_app_setting(c.state, std::move(key)); });
  table.task("set_app_setting", {"key", "value"}, [](app::CommandContext& c, std::string key, std::string value) {
    return set_app_setting(c.state, std::move(key), std::move(value));
  });
  table.task("set_app_locale", {"locale"},
             [](app::CommandContext& c, std::string locale) { return set_app_locale(c.app, locale); });
}

}  // namespace tolvarin::commands
