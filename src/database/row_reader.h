#pragma once
// Row readers: a reader of a whole row member by member by column name (the
// first failing column ends the read and is the row's error), and a macro
// for mappers that read cell by cell.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "database/sqlite.h"

namespace tolvarin::db {

// Reads a row member by member by column name; the first failing column ends
// the read and is the row's error.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}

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
  SqlResult<T> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  const Row& row_;
  std::optional<SqlError> error_;
};

}  // namespace tolvarin::db

// Reads one cell (any SqlResult) into `target`, or returns its error from the
// enclosing row mapper.
#define TOLVARIN_READ(target, expr)                                                 \
  do {                                                                              \
    auto tolvarin_read_ = (expr);                                                   \
    if (!tolvarin_read_) return std::unexpected(std::move(tolvarin_read_.error())); \
    (target) = std::move(*tolvarin_read_);                                          \
  } while (false)
