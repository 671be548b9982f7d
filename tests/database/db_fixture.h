#pragma once
// Keyed database files for the database tests, fixtures at older schema
// versions, and small readers to compare a file before and after an upgrade.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "database/open.h"
#include "database/sqlite.h"
#include "support/temp_dir.h"
#include "util/secret.h"

namespace tolvarin::test {

// A fresh database path with a random master key.
struct KeyedDb {
  KeyedDb();
  TempDir dir;
  std::filesystem::path path;
  util::Key32 key;
  std::string key_hex() const;
  // A configured connection of our own (keyed, foreign keys on, WAL,
  // normalize_search), outside any pool. Fails the test on error.
  db::Connection connect() const;
};

// The file opened as the program opens it (its pool, migrated); fails the
// test if it does not open.
db::DatabaseHandle open_ok(const KeyedDb& db, const db::PoolConfig& config = {});

// Every table of the schema (not the planner's statistics nor the statistics
// totals, which are derived), by name.
std::vector<std::string> table_names(db::Connection& conn);
std::vector<std::string> column_names(db::Connection& conn, const std::string& table);
bool has_table(db::Connection& conn, const std::string& table);
std::int64_t count_rows(db::Connection& conn, const std::string& table);
int user_version(db::Connection& conn);

// Every row of `table` (in rowid order), each rendered as one text holding
// the storage class and value of every listed column.
std::vector<std::string> dump_table(db::Connection& conn, const std::string& table,
                                    const std::vector<std::string>& columns);

// Inserts one row, leaving out the columns the table does not have (so one
// fixture serves several versions). Returns the new rowid.
using Cells = std::vector<std::pair<std::string, db::Param>>;
std::int64_t insert_row(db::Connection& conn, const std::string& table, const Cells& cells);

// Rows in every table of the first schema (text keys), at version 8.
void fill_text_key_schema(db::Connection& conn);

// Rows in every table that exists at the connection's version (9 to 35).
void fill_integer_key_schema(db::Connection& conn);

}  // namespace tolvarin::test
