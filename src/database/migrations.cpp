#include "database/migrations.h"

#include <string>
#include <vector>

#include "database/pool.h"
#include "database/query_indexes.h"
#include "database/stats_totals.h"
#include "util/log.h"

namespace tolvarin::db {

namespace {

constexpr std::string_view kMigrationsTarget = "db";

// The failing statement, on one line and cut short: enough to find it in the
// migration texts. The texts are fixed SQL and carry no practice data.
std::string statement_excerpt(std::string_view sql) {
  constexpr std::size_t kMax = 160;
  std::string out;
  bool blank = false;
  for (char c : sql) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
    if (out.size() >= kMax) {
      out += "...";
      break;
    }
  }
  return out;
}

std::string failure_cause(int version, const SqlError& e) {
  std::string cause = "version " + std::to_string(version) + " failed: " + e.message;
  if (!e.sql.empty()) cause += " (statement: " + statement_excerpt(e.sql) + ")";
  return cause;
}

std::int64_t count_or_zero(Connection& conn, std::string_view sql) {
  auto n = conn.query_value<std::int64_t>(sql);
  return n ? *n : 0;
}

// Rows that the next version carries over in a repaired form (or, for
// derived rows whose parent is gone, cannot carry over): counted before the
// version runs so that the repair is never silent.
void report_repairs(Connection& conn, int version) {
  if (version == 9) {
    const auto patients = count_or_zero(conn, R"sql(
      SELECT COUNT(*) FROM (SELECT patient_id AS k FROM session
                            UNION SELECT patient_id FROM session_note
                            UNION SELECT patient_id FROM note_chunk
                            UNION SELECT patient_id FROM concept)
      WHERE k IS NOT NULL AND NOT EXISTS (SELECT 1 FROM patient p WHERE p.id = k))sql");
    const auto sessions = count_or_zero(conn, R"sql(
      SELECT COUNT(*) FROM session_note n
      WHERE n.id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM session s WHERE s.id = n.id))sql");
    const auto chunks = count_or_zero(conn, R"sql(
      SELECT COUNT(*) FROM note_chunk c WHERE NOT EXISTS (SELECT 1 FROM session_note n WHERE n.id = c.note_id))sql");
    const auto mentions = count_or_zero(conn, R"sql(
      SELECT COUNT(*) FROM concept_mention m
      WHERE NOT EXISTS (SELECT 1 FROM session_note n WHERE n.id = m.note_id)
         OR NOT EXISTS (SELECT 1 FROM concept c WHERE c.id = m.concept_id))sql");
    if (patients + sessions + chunks + mentions > 0) {
      log::warn(kMigrationsTarget, "schema upgrade found rows whose parent row is missing",
                {{"version", version},
                 {"recovered_patients", patients},
                 {"recovered_sessions", sessions},
                 {"chunks_without_note", chunks},
                 {"mentions_without_note_or_concept", mentions}});
    }
  } else if (version == 19) {
    const auto tariffs = count_or_zero(conn, "SELECT COUNT(*) FROM tariff WHERE amount IS NULL");
    if (tariffs > 0) {
      log::warn(kMigrationsTarget, "schema upgrade found tariffs without an amount; no price history row for them",
                {{"version", version}, {"tariffs", tariffs}});
    }
  }
}

// The query indexes (database/query_indexes.h), each with the statement that
// makes it. Creating one reads the session table once (a few seconds at
// 300,000 sessions); a file that has them is opened without writing.
struct QueryIndex {
  std::string_view name;
  std::string sql;
};

const std::vector<QueryIndex>& query_indexes() {
  static const std::vector<QueryIndex> indexes = {
      {kSessionListDateIndex,
       "CREATE INDEX IF NOT EXISTS idx_session_list_date ON session(date_start, status, payment_status, "
       "billing_status, email_status, modality, patient_id)"},
      {kSessionListPatientIndex,
       "CREATE INDEX IF NOT EXISTS idx_session_list_patient ON session(patient_id, date_start, billing_status, "
       "status, payment_status, email_status, modality)"},
      {kSessionPatientDateIndex,
       "CREATE INDEX IF NOT EXISTS idx_session_patient_date ON session(patient_id, date_start, billing_status)"},
      {kPatientNameIndex,
       "CREATE INDEX IF NOT EXISTS idx_patient_name_lower ON patient(LOWER(last_name), LOWER(first_name))"},
      // Invoice number allocation refuses a number some session already holds
      // (compared trimmed), inside its transaction.
      {"idx_session_invoice_number_trimmed",
       "CREATE INDEX IF NOT EXISTS idx_session_invoice_number_trimmed ON session(TRIM(invoice_number))"},
      {kIrregularSessionIndex, "CREATE INDEX IF NOT EXISTS idx_session_irregular_span ON session(date_start) WHERE " +
                                   std::string(kIrregularSessionSpan)},
      // The activity statistics that count patients over a period: the
      // period's sessions read from one index in the order of their day,
      // with their patient and status, without visiting the table (the sums
      // come from the kept totals, stats_totals.h); and a patient's
      // completed history found from the patient, with each start's
      // date-time already read (the totals' first and last completed starts
      // are read again from it when one of them goes).
      {kSessionStatsDayIndex, "CREATE INDEX IF NOT EXISTS " + std::string(kSessionStatsDayIndex) + " ON session(" +
                                  std::string(kSessionStartDaySql) + ", patient_id, status)"},
      {"idx_session_patient_status_time",
       "CREATE INDEX IF NOT EXISTS idx_session_patient_status_time ON session(patient_id, status, date_start, " +
           std::string(kSessionStartTimeSql) + ")"},
  };
  return indexes;
}

// Indexes of earlier builds that the ones above replace. An earlier build
// that opens the file makes them again; this one then drops them again.
constexpr std::string_view kReplacedIndexes[] = {"idx_session_patient_billing_date", "idx_session_date_start",
                                                 "idx_session_date_start_desc",      "idx_session_stats_cover",
                                                 "idx_session_patient_status_date",  "idx_session_stats_day"};

SqlResult<bool> index_exists(Connection& conn, std::string_view name) {
  auto n =
      conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?1", {name});
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

DbResult<void> ensure_query_indexes(Connection& conn) {
  for (const auto& [name, sql] : query_indexes()) {
    // Look first: an up-to-date file is opened without writing anything.
    auto present = index_exists(conn, name);
    if (!present) return std::unexpected(DbError::sqlite(present.error()));
    if (*present) continue;
    if (auto r = conn.exec(sql); !r) return std::unexpected(DbError::sqlite(r.error()));
    log::info(kMigrationsTarget, "query index created", {{"index", log::display(name)}});
  }
  for (std::string_view name : kReplacedIndexes) {
    auto present = index_exists(conn, name);
    if (!present) return std::unexpected(DbError::sqlite(present.error()));
    if (!*present) continue;
    if (auto r = conn.exec("DROP INDEX IF EXISTS " + std::string(name)); !r) {
      return std::unexpected(DbError::sqlite(r.error()));
    }
    log::info(kMigrationsTarget, "replaced query index dropped", {{"index", log::display(name)}});
  }
  return {};
}

// What every file at the current schema has besides its numbered schema.
DbResult<void> finish_schema(Connection& conn) {
  if (auto r = ensure_query_indexes(conn); !r) return r;
  return ensure_statistics_totals(conn);
}

DbResult<void> run(Connection& conn, const MigrationTestHooks& hooks) {
  auto current = schema_version(conn);
  if (!current)
    return std::unexpected(DbError::migration("cannot read the schema version: " + current.error().message));
  const int from = *current;
  const int to = hooks.target_version;

  if (from > kSchemaVersion) {
    log::warn(kMigrationsTarget, "database schema is from a newer version of the application",
              {{"found_version", from}, {"supported_version", kSchemaVersion}});
    return std::unexpected(DbError::schema_from_newer_version());
  }
  if (from == to) return to == kSchemaVersion ? finish_schema(conn) : DbResult<void>{};
  if (to < from || to > kSchemaVersion) {
    return std::unexpected(
        DbError::migration("cannot migrate from version " + std::to_string(from) + " to " + std::to_string(to)));
  }

  log::info(kMigrationsTarget, "applying schema migrations", {{"from_version", from}, {"to_version", to}});

  // Off before the transaction (SQLite ignores the switch inside one), so the
  // table rebuilds drop and recreate referenced tables without firing their
  // ON DELETE actions; back on whatever happens, before the connection is
  // handed to anyone else.
  if (auto r = conn.exec("PRAGMA foreign_keys=OFF"); !r) {
    return std::unexpected(DbError::migration("cannot switch foreign keys off: " + r.error().message));
  }
  struct ForeignKeysBackOn {
    Connection& conn;
    ~ForeignKeysBackOn() { (void)conn.exec("PRAGMA foreign_keys=ON"); }
  } back_on{conn};

  // The write lock from the start: the repair reports read before the first
  // change, and a migration must wait for any other writer rather than fail.
  auto tx = conn.transaction(TransactionMode::Immediate);
  if (!tx) return std::unexpected(DbError::migration("cannot begin the migration: " + tx.error().message));

  auto fail = [&](int version, const SqlError& e) -> DbResult<void> {
    (void)tx->rollback();
    std::string cause = failure_cause(version, e);
    log::error(kMigrationsTarget, "schema migration failed",
               {{"version", version}, {"kept_version", from}, {"error", log::display(cause)}});
    return std::unexpected(DbError::migration(std::move(cause)));
  };

  // The statistics totals (stats_totals.h) are derived: dropped before the
  // tables they follow are rebuilt, and made again once the schema is there.
  if (auto r = drop_statistics_totals(conn); !r) return fail(from + 1, r.error());
  for (int version = from + 1; version <= to; ++version) {
    if (hooks.before_version) {
      if (auto r = hooks.before_version(conn, version); !r) return fail(version, r.error());
    }
    report_repairs(conn, version);
    if (auto r = conn.exec(migration_sql(version)); !r) return fail(version, r.error());
  }
  if (auto r = conn.exec("PRAGMA user_version = " + std::to_string(to)); !r) return fail(to, r.error());
  if (auto r = tx->commit(); !r) return fail(to, r.error());

  log::info(kMigrationsTarget, "schema migrations applied", {{"from_version", from}, {"to_version", to}});
  return to == kSchemaVersion ? finish_schema(conn) : DbResult<void>{};
}

}  // namespace

SqlResult<int> schema_version(Connection& conn) { return conn.query_value<int>("PRAGMA user_version"); }

DbResult<void> run_migrations(Connection& conn) { return run(conn, MigrationTestHooks{}); }

DbResult<void> schema_migrations(ConnectionPool& pool) {
  auto conn = pool.get();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return run_migrations(**conn);
}

DbResult<void> run_migrations_for_tests(Connection& conn, const MigrationTestHooks& hooks) { return run(conn, hooks); }

DbResult<void> migrate_to_for_tests(Connection& conn, int version) {
  MigrationTestHooks hooks;
  hooks.target_version = version;
  return run(conn, hooks);
}

}  // namespace tolvarin::db
