#pragma once
// The small key/value table app_settings (key text primary key, value text):
// settings the practitioner edits inside the database. Every owner of a key
// reads it with one lookup (supplying its own default when it is absent) and
// writes it with one upsert; keys are compared exactly.
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"

namespace tolvarin::db {

// The stored value, or nullopt when no row has this key (never an error).
[[nodiscard]] SqlResult<std::optional<std::string>> read_app_setting(Connection& conn, std::string_view key);

// Inserts the row or replaces its value, in one statement.
[[nodiscard]] SqlResult<void> write_app_setting(Connection& conn, std::string_view key, std::string_view value);

}  // namespace tolvarin::db
