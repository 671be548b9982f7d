#pragma once
// The generic settings commands over the app_settings table, and the
// interface language of the process.
//
//   get_app_setting {key}         -> the stored text or null      (CommandError)
//   set_app_setting {key, value}  -> null                          (CommandError)
//   set_app_locale {locale}       -> null | "unsupported locale"   (plain text)
#include <optional>
#include <string_view>

#include "commands/command_table.h"
#include "util/command_error.h"

namespace tolvarin::commands {

inline constexpr std::size_t kMaxSettingKeyChars = 128;
inline constexpr std::size_t kMaxSettingValueBytes = 1048576;

// The checks of set_app_setting, in order: a key blank after trimming
// ("[app_setting.key] clé vide"), a key over 128 characters as received
// ("[app_setting.key] longueur maximale 128"), a value over 1048576 bytes
// ("[app_setting.value] taille maximale 1048576 octets"). Built without a log
// event.
[[nodiscard]] CommandResult<void> validate_app_setting(std::string_view key, std::string_view value);

// "fr" or "en" from what the interface sent (trimmed, lower-cased; the first
// two characters decide), nullopt for any other language.
std::optional<std::string_view> select_app_language(std::string_view locale);

void register_settings_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
