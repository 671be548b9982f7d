/*
 * Reads and writes single settings through the database and switches the interface language of the
 * process. A write passes validate_app_setting before any database work and then runs inside
 * call.write; a read goes through read_command without those checks. The language switch uses no
 * database: it goes from select_app_language to the APP_LOCALE environment variable and from there
 * to the menu.
 */
#include "commands/app_settings.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "commands/recipe.h"
#include "database/app_settings.h"
#include "util/unicode_text.h"

namespace tolvarin::commands {
namespace {

// set_app_setting announces its key and logs a failure only once the write
// has begun; a refused key or value, or a locked database, is answered
// without a "failed" event. get_app_setting logs nothing.
constexpr Course kSettingsWrites{"settings", log::Level::Info, true, true};
constexpr Course kSettingsReads{"settings", log::Level::Debug, false};

CommandResult<void> set_app_setting(app::CommandContext& c, const std::string& key, const std::string& value) {
  Call call(c, kSettingsWrites, {}, {{"key", log::display(key)}});
  if (auto valid = validate_app_setting(key, value); !valid) return call.finish(std::move(valid));
  return call.finish(call.write([&](db::Connection& conn) -> CommandResult<void> {
    if (auto w = db::write_app_setting(conn, key, value); !w) return std::unexpected(db::command_error(w.error()));
    return {};
  }));
}

std::expected<void, std::string> set_app_locale(app::AppHandle& app, const std::string& locale) {
  const auto language = select_app_language(locale);
  if (!language) return std::unexpected(std::string("unsupported locale"));
  // Read by the menu, the dates and the e-mail texts from here on.
  ::setenv("APP_LOCALE", std::string(*language).c_str(), 1);
  // Must follow the change of the variable, since the menu takes its language from there. A failed
  // rebuild returns the menu's error and skips the log line, with the variable already changed.
  if (auto menu = app.rebuild_menu(); !menu) return menu;
  log::info("telemetry.locale", "application locale updated",
            {{"locale", log::display(util::to_lower(util::trim_white_space(locale)))}});
  return {};
}

}  // namespace

CommandResult<void> validate_app_setting(std::string_view key, std::string_view value) {
  // Trimming serves this test alone: three spaces are refused as empty, while " a " passes and
  // keeps its spaces for the length check and the write.
  if (util::trim_white_space(key).empty()) {
    return std::unexpected(CommandError(CommandError::Kind::ValidationError, "[app_setting.key] clé vide"));
  }
  // Counted in characters, not bytes: 128 times "é" passes although it takes 256 bytes in UTF-8,
  // and a 129th is refused.
  if (util::scalar_count(key) > kMaxSettingKeyChars) {
    return std::unexpected(CommandError(CommandError::Kind::ValidationError,
                                        "[app_setting.key] longueur maximale " + std::to_string(kMaxSettingKeyChars)));
  }
  // The limit itself is allowed: 1048576 bytes pass, 1048577 are refused.
  if (value.size() > kMaxSettingValueBytes) {
    return std::unexpected(
        CommandError(CommandError::Kind::ValidationError,
                     "[app_setting.value] taille maximale " + std::to_string(kMaxSettingValueBytes) + " octets"));
  }
  return {};
}

std::optional<std::string_view> select_app_language(std::string_view locale) {
  // The answers below are views of string literals, not of this local copy, so they stay valid
  // after the return.
  const std::string lower = util::to_lower(util::trim_white_space(locale));
  // Only the prefix counts: " FR-ca " becomes "fr-ca" and gives "fr", while "de" matches neither
  // test and gives nullopt.
  if (lower.size() >= 2 && lower.starts_with("fr")) return "fr";
  if (lower.starts_with("en")) return "en";
  return std::nullopt;
}

void register_settings_commands(app::CommandTable& table) {
  table.task("get_app_setting", {"key"}, [](app::CommandContext& c, std::string key) {
    return read_command(c, kSettingsReads, {}, [&](db::Connection& conn) -> CommandResult<std::optional<std::string>> {
      auto value = db::read_app_setting(conn, key);
      if (!value) return std::unexpected(db::command_error(value.error()));
      return std::move(*value);
    });
  });
  table.task("set_app_setting", {"key", "value"},
             [](app::CommandContext& c, std::string key, std::string value) { return set_app_setting(c, key, value); });
  table.task("set_app_locale", {"locale"},
             [](app::CommandContext& c, std::string locale) { return set_app_locale(c.app, locale); });
}

}  // namespace tolvarin::commands
