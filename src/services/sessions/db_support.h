#pragma once
// Small shared pieces of the session services' SQL work: database errors as
// command errors, write transactions (savepoints inside a command's own
// transaction) and rows read column by column.
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "database/command_errors.h"
#include "database/sqlite.h"
#include "util/command_error.h"

namespace tolvarin::sessions::detail {

inline CommandError sql_error(const db::SqlError& e) { return db::command_error(e); }

template <class T>
CommandResult<T> lift(db::SqlResult<T>&& r) {
  if (!r) return std::unexpected(sql_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Runs `body` inside one transaction that is committed only when `body`
// succeeds (and rolled back otherwise). IMMEDIATE takes the write lock at
// BEGIN, so checks made inside hold until the commit: no other connection
// can write between a rule's read and the write it allows.
template <class F>
auto in_transaction(db::Connection& conn, F&& body, db::TransactionMode mode = db::TransactionMode::Immediate)
    -> decltype(body()) {
  auto tx = conn.transaction(mode);
  if (!tx) return std::unexpected(sql_error(tx.error()));
  auto result = body();
  if (!result) return result;
  if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  return result;
}

// Reads a row member by member by column name; the first failing column ends
// the read and is the row's error.
class RowReader {
 public:
  explicit RowReader(const db::Row& row) : row_(row) {}

  template <class T>
  RowReader& get(std::string_view column, T& out) {
    if (error_) return *this;
    auto v = row_.get<T>(column);
    if (v) {
      out = std::move(*v);
    } else {
      error_ = std::move(v.error());
    }
    return *this;
  }

  // A text column that older rows may hold as NULL although the record
  // always has a value: such a cell reads as `when_null`.
  RowReader& get_or(std::string_view column, std::string& out, std::string_view when_null) {
    std::optional<std::string> value;
    get(column, value);
    if (!error_) out = value ? std::move(*value) : std::string(when_null);
    return *this;
  }

  template <class T>
  db::SqlResult<T> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  const db::Row& row_;
  std::optional<db::SqlError> error_;
};

}  // namespace tolvarin::sessions::detail
