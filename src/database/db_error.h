#pragma once
// The database layer's error. Commands turn it into CommandError::Database
// carrying display(); the unlock command sorts failures by words inside that
// text, so the prefixes are fixed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvarin::db {

struct SqlError;

class DbError {
 public:
  // In this order.
  enum class Kind : std::uint8_t { Sqlite, Pool, Migration, SchemaFromNewerVersion, Argon2, Io };

  static DbError sqlite(std::string cause) { return {Kind::Sqlite, std::move(cause)}; }
  static DbError sqlite(const SqlError& e);
  static DbError pool(std::string cause) { return {Kind::Pool, std::move(cause)}; }
  static DbError migration(std::string cause) { return {Kind::Migration, std::move(cause)}; }
  static DbError schema_from_newer_version() { return {Kind::SchemaFromNewerVersion, {}}; }
  static DbError argon2(std::string cause) { return {Kind::Argon2, std::move(cause)}; }
  // Also the form of a master-key file that cannot be opened with the
  // password ("io error: invalid password").
  static DbError io(std::string cause) { return {Kind::Io, std::move(cause)}; }

  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  // "sqlite error: ", "connection pool error: ", "migration error: ",
  // "argon2 error: ", "io error: " followed by the cause, or "database schema
  // is from a newer version of the application".
  std::string display() const;

  bool operator==(const DbError&) const = default;

 private:
  DbError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::string cause_;
};

template <class T>
using DbResult = std::expected<T, DbError>;

}  // namespace tolvarin::db
