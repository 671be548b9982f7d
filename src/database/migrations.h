#pragma once
// The schema of the practice database: an ordered list of migrations, entry
// n bringing the schema from version n-1 to n, the version kept in PRAGMA
// user_version. Every opening brings the file to kSchemaVersion in one
// transaction, so a file is never left between two versions.
#include <functional>
#include <string_view>

#include "database/db_error.h"
#include "database/sqlite.h"

namespace tolvarin::db {

class ConnectionPool;

inline constexpr int kSchemaVersion = 36;

// The three values accepted in external_mapping.source: the booking
// platform, a further practice-management software, and anything else.
inline constexpr std::string_view kExternalSourceDoctolib = "doctolib";
inline constexpr std::string_view kExternalSourcePracticeSoftware = "practice_software";
inline constexpr std::string_view kExternalSourceOther = "other";

// Brings the pool's database to kSchemaVersion on one pooled connection.
// Nothing is written when it is already there; a file from a newer
// application is refused (SchemaFromNewerVersion) and left untouched; a
// failing statement rolls the whole run back (Migration, naming the version,
// the statement and SQLite's error); no connection in time gives Pool.
[[nodiscard]] DbResult<void> schema_migrations(ConnectionPool& pool);

// The same runner on a connection the caller holds.
[[nodiscard]] DbResult<void> run_migrations(Connection& conn);

// PRAGMA user_version.
[[nodiscard]] SqlResult<int> schema_version(Connection& conn);

// The SQL text of migration `version` (1..kSchemaVersion); empty otherwise.
std::string_view migration_sql(int version);

// --- For tests only --------------------------------------------------------
// Fixtures at an older version and faults in the middle of the chain.

struct MigrationTestHooks {
  // Stop after this version (the file then reads it as its user_version).
  int target_version = kSchemaVersion;
  // Called inside the run's transaction just before each version is applied;
  // an error fails the run there, as a failing statement would.
  std::function<SqlResult<void>(Connection&, int version)> before_version;
};

[[nodiscard]] DbResult<void> run_migrations_for_tests(Connection& conn, const MigrationTestHooks& hooks);
[[nodiscard]] DbResult<void> migrate_to_for_tests(Connection& conn, int version);

}  // namespace tolvarin::db
