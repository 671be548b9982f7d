#include "commands/onboarding.h"

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "database/pool.h"
#include "util/blocking_pool.h"

namespace tolvarin::commands {
namespace {

template <class T>
using Outcome = std::expected<T, std::string>;

// The key is part of the statements, not a parameter: these commands only
// ever touch this one row.
constexpr std::string_view kRead = "SELECT value FROM app_settings WHERE key = 'onboarding_completed'";
constexpr std::string_view kMarkComplete =
    "INSERT INTO app_settings (key, value) VALUES ('onboarding_completed', 'true') "
    "ON CONFLICT(key) DO UPDATE SET value = 'true'";
constexpr std::string_view kReset =
    "INSERT INTO app_settings (key, value) VALUES ('onboarding_completed', 'false') "
    "ON CONFLICT(key) DO UPDATE SET value = 'false'";

// Copies the open database out of its slot (these commands test the slot
// themselves rather than through the guard, and answer in plain text), then
// runs `work` on a pooled connection on the blocking pool.
template <class T, class F>
Outcome<T> with_connection(app::AppState& state, F work) {
  std::optional<db::DatabaseHandle> handle = state.database.copy();
  if (!handle) return std::unexpected(std::string("database is locked"));
  auto joined = util::run_blocking([handle = std::move(*handle), work = std::move(work)]() -> Outcome<T> {
    auto conn = db::pooled_connection(handle);
    if (!conn) return std::unexpected(conn.error().display());
    return work(conn->get());
  });
  if (!joined) return std::unexpected(std::move(joined.error().message));
  return std::move(*joined);
}

Outcome<void> write_flag(app::AppState& state, std::string_view statement) {
  return with_connection<void>(state, [statement](db::Connection& conn) -> Outcome<void> {
    auto st = conn.prepare(statement);
    if (!st) return std::unexpected(std::move(st.error().message));
    if (auto n = st->execute(); !n) return std::unexpected(std::move(n.error().message));
    return {};
  });
}

}  // namespace

void register_onboarding_commands(app::CommandTable& table) {
  table.task("get_onboarding_status", [](app::CommandContext& c) {
    return with_connection<bool>(c.state, [](db::Connection& conn) -> Outcome<bool> {
      auto st = conn.prepare(kRead);
      if (!st) return std::unexpected(std::move(st.error().message));
      auto value = st->query_optional({}, [](const db::Row& r) { return r.get<std::string>(0); });
      if (!value) return std::unexpected(std::move(value.error().message));
      return *value && **value == "true";
    });
  });
  table.task("mark_onboarding_complete", [](app::CommandContext& c) { return write_flag(c.state, kMarkComplete); });
  table.task("reset_onboarding", [](app::CommandContext& c) { return write_flag(c.state, kReset); });
}

}  // namespace tolvarin::commands
