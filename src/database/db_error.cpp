/*
 * Builds the error for a failed SQLite call and renders an error as its kind's fixed prefix plus
 * the cause.
 */
#include "database/db_error.h"

#include <sqlite3.h>

#include "database/sqlite.h"

namespace tolvarin::db {

DbError DbError::sqlite(const SqlError& e) {
  DbError error = sqlite(e.message);
  // The primary code drops SQLite's extended bits, and the kind check keeps other error kinds from
  // matching by number.
  if (e.kind == SqlError::Kind::Sqlite && e.primary_code() == SQLITE_NOTADB) error.wrong_key_ = true;
  return error;
}

std::string DbError::display() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::Sqlite: prefix = "sqlite error: "; break;
    case Kind::Pool: prefix = "connection pool error: "; break;
    case Kind::Migration: prefix = "migration error: "; break;
    // Returns at once: this kind has no cause.
    case Kind::SchemaFromNewerVersion: return "database schema is from a newer version of the application";
    case Kind::Argon2: prefix = "argon2 error: "; break;
    case Kind::Io: prefix = "io error: "; break;
  }
  return std::string(prefix) + cause_;
}

}  // namespace tolvarin::db
