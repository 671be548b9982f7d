#pragma once
// The database layer's error. Commands turn it into CommandError::Database
// carrying display(); the prefixes are fixed. An error that means the key (or
// the password that gave it) does not open the file says so itself
// (wrong_key()), so that the unlock never has to search its text.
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
  // True when the key does not open the file: SQLite's "file is not a
  // database" on keying, or a master-key file the password does not open.
  bool wrong_key() const { return wrong_key_; }
  DbError&& as_wrong_key() && {
    wrong_key_ = true;
    return std::move(*this);
  }
  // "sqlite error: ", "connection pool error: ", "migration error: ",
  // "argon2 error: ", "io error: " followed by the cause, or "database schema
  // is from a newer version of the application".
  std::string display() const;

  bool operator==(const DbError&) const = default;

 private:
  DbError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::string cause_;
  bool wrong_key_ = false;
};

template <class T>
using DbResult = std::expected<T, DbError>;

}  // namespace tolvarin::db
