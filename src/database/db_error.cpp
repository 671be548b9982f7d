#include "database/db_error.h"

#include "database/sqlite.h"

namespace tolvarin::db {

DbError DbError::sqlite(const SqlError& e) { return sqlite(e.message); }

std::string DbError::display() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::Sqlite: prefix = "sqlite error: "; break;
    case Kind::Pool: prefix = "connection pool error: "; break;
    case Kind::Migration: prefix = "migration error: "; break;
    case Kind::SchemaFromNewerVersion: return "database schema is from a newer version of the application";
    case Kind::Argon2: prefix = "argon2 error: "; break;
    case Kind::Io: prefix = "io error: "; break;
  }
  return std::string(prefix) + cause_;
}

}  // namespace tolvarin::db
