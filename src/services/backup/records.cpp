/*
 * Reads, adds and deletes rows of backup_records with plain SQL on a connection the caller
 * supplies, and turns query errors into command errors with db::command_error. Reading whole
 * records and inserting share the column list kBackupRecordColumns, so a change to it reaches the
 * SELECTs and the INSERT at once. prune_managed_backups works row by row through
 * delete_backup_record, and managed_backup_count wraps count_managed_backups for a caller that
 * holds only a pool.
 */
#include "services/backup/records.h"

#include "database/command_errors.h"
#include "database/pool.h"
#include "database/record_row.h"

namespace tolvarin::backup {
namespace {

// Built on first use and then kept; a caller's + makes a new string and leaves this one unchanged.
const std::string& select_columns() {
  static const std::string sql = "SELECT " + std::string(kBackupRecordColumns) + " FROM backup_records";
  return sql;
}

}  // namespace

// The values are matched to LocalBackup by position. Several neighbours are strings, so swapping
// two of them would still compile and show the wrong data.
LocalBackup listed(const BackupRecord& r, bool present) {
  return LocalBackup{r.id,       r.kind,   r.created_at,  r.size_bytes,        r.sha256,
                     r.location, r.reason, r.app_version, r.db_schema_version, present};
}

CommandResult<std::optional<BackupRecord>> get_backup_record(db::Connection& conn, std::string_view id) {
  auto row = conn.query_optional(select_columns() + " WHERE id = ?1", {id}, db::read_record<BackupRecord>);
  // Tests only for a failed query. A missing row is a success whose optional is empty, and it
  // passes through the return below.
  if (!row) return std::unexpected(db::command_error(row.error()));
  return std::move(*row);
}

CommandResult<std::vector<BackupRecord>> list_backup_records(db::Connection& conn) {
  auto rows = conn.query_all(select_columns() + " ORDER BY created_at DESC", {}, db::read_record<BackupRecord>);
  if (!rows) return std::unexpected(db::command_error(rows.error()));
  return std::move(*rows);
}

CommandResult<std::int64_t> count_managed_backups(db::Connection& conn) {
  auto n = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM backup_records WHERE kind = 'managed'");
  if (!n) return std::unexpected(db::command_error(n.error()));
  return *n;
}

// The values are bound in the order of kBackupRecordColumns, id as ?1 to db_schema_version as ?9;
// a new column needs a placeholder and a value at the same place.
CommandResult<void> insert_backup_record(db::Connection& conn, const BackupRecord& r) {
  auto done = conn.execute(
      "INSERT INTO backup_records (" + std::string(kBackupRecordColumns) +
          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {r.id, r.kind, r.created_at, r.size_bytes, r.sha256, r.location, r.reason, r.app_version, r.db_schema_version});
  if (!done) return std::unexpected(db::command_error(done.error()));
  return {};
}

// The number of rows removed is not looked at, so only a failed statement is reported.
CommandResult<void> delete_backup_record(db::Connection& conn, std::string_view id) {
  if (auto done = conn.execute("DELETE FROM backup_records WHERE id = ?1", {id}); !done) {
    return std::unexpected(db::command_error(done.error()));
  }
  return {};
}

CommandResult<std::vector<std::string>> prune_managed_backups(db::Connection& conn, std::uint64_t keep) {
  struct Pruned {
    std::string id;
    std::string location;
  };
  // SQLite takes OFFSET only after a LIMIT, and LIMIT -1 means no limit. With 10 managed rows and
  // keep 7, the newest 7 are skipped and the 3 oldest come back.
  auto rows = conn.query_all(
      "SELECT id, location FROM backup_records WHERE kind = 'managed' ORDER BY created_at DESC LIMIT -1 OFFSET ?1",
      {static_cast<std::int64_t>(keep)}, [](const db::Row& row) -> db::SqlResult<Pruned> {
        auto id = row.get<std::string>(0);
        if (!id) return std::unexpected(std::move(id.error()));
        auto location = row.get<std::string>(1);
        if (!location) return std::unexpected(std::move(location.error()));
        return Pruned{std::move(*id), std::move(*location)};
      });
  if (!rows) return std::unexpected(db::command_error(rows.error()));
  std::vector<std::string> locations;
  // The rows were collected before the first delete, so the table does not change under the query
  // that chose them.
  for (auto& row : *rows) {
    if (auto gone = delete_backup_record(conn, row.id); !gone) return std::unexpected(std::move(gone.error()));
    locations.push_back(std::move(row.location));
  }
  return locations;
}

std::int64_t managed_backup_count(const db::PoolHandle& database) {
  auto conn = db::pooled_connection(database);
  if (!conn) return 0;
  auto n = count_managed_backups(conn->get());
  return n ? *n : 0;
}

}  // namespace tolvarin::backup
