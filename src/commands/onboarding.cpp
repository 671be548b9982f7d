#include "commands/onboarding.h"

#include <optional>
#include <string>
#include <utility>

#include "commands/recipe.h"

namespace tolvarin::commands {
namespace {

template <class T>
using Outcome = std::expected<T, std::string>;

// These commands write no log events of their own.
constexpr Course kOnboarding{"onboarding", log::Level::Debug, false};

// The key is part of the statements, not a parameter: these commands only
// ever touch this one row.
constexpr std::string_view kRead = "SELECT value FROM app_settings WHERE key = 'onboarding_completed'";
constexpr std::string_view kMarkComplete =
    "INSERT INTO app_settings (key, value) VALUES ('onboarding_completed', 'true') "
    "ON CONFLICT(key) DO UPDATE SET value = 'true'";
constexpr std::string_view kReset =
    "INSERT INTO app_settings (key, value) VALUES ('onboarding_completed', 'false') "
    "ON CONFLICT(key) DO UPDATE SET value = 'false'";

// The onboarding commands answer their refusals as plain texts: "database is
// locked", or the database's (or the pool's) own text.
template <class T>
Outcome<T> onboarding_answer(CommandResult<T>&& r) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  if (r.error().kind() == CommandError::Kind::Unauthorized) return std::unexpected(std::string("database is locked"));
  return std::unexpected(r.error().message());
}

Outcome<void> write_flag(app::CommandContext& c, std::string_view statement) {
  return onboarding_answer(write_command(c, kOnboarding, {}, [statement](db::Connection& conn) -> CommandResult<void> {
    if (auto n = conn.execute(statement); !n) return std::unexpected(db::command_error(n.error()));
    return {};
  }));
}

}  // namespace

void register_onboarding_commands(app::CommandTable& table) {
  table.task("get_onboarding_status", [](app::CommandContext& c) {
    return onboarding_answer(read_command(c, kOnboarding, {}, [](db::Connection& conn) -> CommandResult<bool> {
      auto value = conn.query_optional(kRead, {}, [](const db::Row& r) { return r.get<std::string>(0); });
      if (!value) return std::unexpected(db::command_error(value.error()));
      return *value && **value == "true";
    }));
  });
  table.task("mark_onboarding_complete", [](app::CommandContext& c) { return write_flag(c, kMarkComplete); });
  table.task("reset_onboarding", [](app::CommandContext& c) { return write_flag(c, kReset); });
}

}  // namespace tolvarin::commands
