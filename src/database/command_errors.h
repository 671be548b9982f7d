#pragma once
// The database layer's errors as command errors. Kept beside the database
// layer so that the command error itself needs nothing above the ground floor.
#include <string_view>

#include "database/db_error.h"
#include "database/sqlite.h"
#include "util/command_error.h"

namespace tolvarin::db {

// A query that expected a row and found none: NotFound "Resource not found";
// anything else: Database with the library's text. No event is logged.
[[nodiscard]] inline CommandError command_error(const SqlError &e) {
  return CommandError::from_sql_error(e.message, e.is_no_row());
}

// Database with the error's display text ("connection pool error: ..."). No
// event.
[[nodiscard]] inline CommandError command_error(const DbError &e) {
  return CommandError::from_db_error_text(e.display());
}

// Database "[<operation>] <cause>", logged as a database operation error.
[[nodiscard]] inline CommandError command_error(std::string_view operation, const SqlError &e) {
  return CommandError::database(operation, std::string_view(e.message));
}

}  // namespace tolvarin::db
