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
#include "database/row_reader.h"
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

using db::RowReader;

}  // namespace tolvarin::sessions::detail
