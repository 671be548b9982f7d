#pragma once
// The register of local backup files (table backup_records): one row for
// every container file the program wrote to disk, managed (the "backups"
// folder beside the database, pruned to the newest 7) or portable (a folder
// the practitioner chose). Remote snapshots are not registered. Every
// operation runs on one connection of the unlocked database, outside any
// transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/handle.h"
#include "database/sqlite.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::backup {

inline constexpr std::string_view kBackupRecordColumns =
    "id, kind, created_at, size_bytes, sha256, location, reason, app_version, db_schema_version";

struct BackupRecord {
  std::string id;    // random version-4 UUID
  std::string kind;  // "managed" or "portable"
  std::int64_t created_at = 0;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string location;  // the container file's absolute path
  std::string reason;    // "scheduled", "manual" or "event"
  std::string app_version;
  std::int64_t db_schema_version = 0;

  static constexpr auto describe() {
    return json::record<BackupRecord>(
        "BackupRecord", json::member("id", &BackupRecord::id), json::member("kind", &BackupRecord::kind),
        json::member("created_at", &BackupRecord::created_at), json::member("size_bytes", &BackupRecord::size_bytes),
        json::member("sha256", &BackupRecord::sha256), json::member("location", &BackupRecord::location),
        json::member("reason", &BackupRecord::reason), json::member("app_version", &BackupRecord::app_version),
        json::member("db_schema_version", &BackupRecord::db_schema_version));
  }
  bool operator==(const BackupRecord&) const = default;
};

// A listed record: the nine stored fields and whether the file is on disk now.
struct LocalBackup {
  std::string id;
  std::string kind;
  std::int64_t created_at = 0;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string location;
  std::string reason;
  std::string app_version;
  std::int64_t db_schema_version = 0;
  bool present = false;

  static constexpr auto describe() {
    return json::record<LocalBackup>(
        "LocalBackup", json::member("id", &LocalBackup::id), json::member("kind", &LocalBackup::kind),
        json::member("created_at", &LocalBackup::created_at), json::member("size_bytes", &LocalBackup::size_bytes),
        json::member("sha256", &LocalBackup::sha256), json::member("location", &LocalBackup::location),
        json::member("reason", &LocalBackup::reason), json::member("app_version", &LocalBackup::app_version),
        json::member("db_schema_version", &LocalBackup::db_schema_version),
        json::member("present", &LocalBackup::present));
  }
};

LocalBackup listed(const BackupRecord& record, bool present);

// No row is no error: nullopt.
[[nodiscard]] CommandResult<std::optional<BackupRecord>> get_backup_record(db::Connection& conn, std::string_view id);
// Newest first (created_at only: equal times come in the database's order).
[[nodiscard]] CommandResult<std::vector<BackupRecord>> list_backup_records(db::Connection& conn);
[[nodiscard]] CommandResult<std::int64_t> count_managed_backups(db::Connection& conn);
[[nodiscard]] CommandResult<void> insert_backup_record(db::Connection& conn, const BackupRecord& record);
[[nodiscard]] CommandResult<void> delete_backup_record(db::Connection& conn, std::string_view id);
// Removes every managed row but the newest `keep` and returns their
// locations, newest first. The files are the caller's to delete.
[[nodiscard]] CommandResult<std::vector<std::string>> prune_managed_backups(db::Connection& conn, std::uint64_t keep);

// The worker's count at start, on one pooled connection; 0 when no
// connection can be had or the count fails (nothing is reported).
std::int64_t managed_backup_count(const db::PoolHandle& database);

}  // namespace tolvarin::backup
