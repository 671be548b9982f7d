/*
 * Reads and upserts single settings rows through cached prepared statements, and hands a failed
 * prepare or execute back to the caller as the error.
 */
#include "database/app_settings.h"

namespace tolvarin::db {

SqlResult<std::optional<std::string>> read_app_setting(Connection& conn, std::string_view key) {
  auto st = conn.prepare_cached("SELECT value FROM app_settings WHERE key = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  return st->query_optional({key}, [](const Row& r) { return r.get<std::string>(0); });
}

SqlResult<void> write_app_setting(Connection& conn, std::string_view key, std::string_view value) {
  // `excluded.value` is the value this INSERT tried to store, so an existing key keeps its row.
  auto st = conn.prepare_cached(
      "INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return std::unexpected(std::move(st.error()));
  auto n = st->execute({key, value});
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

}  // namespace tolvarin::db
