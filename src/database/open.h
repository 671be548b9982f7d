#pragma once
// Turning a master key into an open practice database: key and verify one
// connection, fill the pool of keyed connections, bring the schema up to
// date, and hand back a DatabaseHandle.
//
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/db_error.h"
#include "database/handle.h"
#include "database/pool.h"
#include "database/sqlite.h"
#include "util/secret.h"

namespace tolvarin::db {

// The database file's name in the application data folder.
inline constexpr std::string_view kDatabaseFileName = "quenterra.db3";

// Page cache of each connection, in KiB. A list that walks an index in its
// order re-reads (and re-decrypts) every page that fell out of the cache, so
// the cache holds what the lists read at a large practice's scale (their
// indexes, about 45 MiB at 300,000 sessions). Pages are taken as they are
// read: an idle connection costs what it read, never the whole budget.
inline constexpr int kConnectionCacheKiB = 64 * 1024;

// What all connections' caches (and the rest of the library's heap) may grow
// to together. Past it, a connection that needs a page reuses one of its
// own instead of taking more memory, so eight busy connections never hold
// eight full caches.
inline constexpr std::int64_t kDatabaseHeapBudgetBytes = 160ll * 1024 * 1024;

// The master key as SQLCipher's raw-key text: 64 lower-case hexadecimal
// digits, in a buffer that wipes itself.
util::SecretBytes key_text(const util::Key32& key);

// Keys and prepares one open connection: silences SQLCipher's own logging,
// has the library wipe the memory it frees, keys it in raw-key mode,
// switches foreign keys on and the journal to WAL, sets the busy time-out,
// checks the key by reading the schema, makes every commit durable
// (synchronous=FULL: the -wal is synced before a commit is acknowledged, so a
// power cut loses no acknowledged write), sizes the page cache
// (kConnectionCacheKiB), and registers normalize_search. Fails with the
// SQLite error of the first step that fails ("file is not a database" for a
// wrong key).
[[nodiscard]] SqlResult<void> configure_connection(Connection& conn, std::string_view key_text);

// Registers the SQL scalar function normalize_search(text) (one argument,
// UTF-8, deterministic). A non-text argument, NULL included, fails the
// statement with SQLITE_CONSTRAINT_FUNCTION and "Invalid function parameter
// type <Null|Integer|Real|Blob> at index 0".
[[nodiscard]] SqlResult<void> register_search_function(Connection& conn);

// What the pool applies to every connection it opens. It holds the key text
// for as long as the pool lives; its debug text never shows the key.
class SqlCipherConnectionCustomizer {
 public:
  explicit SqlCipherConnectionCustomizer(util::SecretBytes key_text) : key_(std::move(key_text)) {}
  std::string debug_text() const;
  [[nodiscard]] SqlResult<void> on_acquire(Connection& conn) const { return configure_connection(conn, key_.view()); }

 private:
  util::SecretBytes key_;
};

// Rows of each index the planner's statistics are gathered from: enough for
// its choices, and few enough that each step stays short.
inline constexpr int kAnalysisRows = 400;
// How long after an opening the statistics are looked at.
inline constexpr std::chrono::milliseconds kStatisticsAfterOpening{2000};

// Keeps the query planner's statistics in step with the data: every table
// whose statistics are missing, or whose size changed tenfold since they were
// gathered, is analysed one index at a time, each a short write of its own
// over a sample of kAnalysisRows rows (plus a count of the index), so a
// command's write waits at most for one index. Stops between indexes once
// `stop` is true. Cheap when nothing changed, which is the usual case.
// Whether the statistics changed. The pool's upkeep runs it in the background,
// after the opening and after a large write.
[[nodiscard]] SqlResult<bool> refresh_planner_statistics(Connection& conn, const std::atomic<bool>& stop);

// Refuses what SQLite must not be handed at `path` or beside it: it opens
// whatever it finds there, and a FIFO holds the open forever while a link to
// a device swallows every write. The database file must be a regular file or
// missing (to be created), reached through a link or not (the practitioner
// may have moved it); its write-ahead log and index beside it (where SQLite
// looks for them: beside the link's target) regular files or missing, never
// links. Io with a text naming the file otherwise.
[[nodiscard]] DbResult<void> refuse_unusable_database_files(const std::filesystem::path& path);

// Opens one connection (creating a missing file), configures it, closes it.
[[nodiscard]] DbResult<void> open_check_connection(const std::filesystem::path& path, std::string_view key_text);

// The whole opening: check connection (a wrong key fails here, before any
// pool exists), pool of keyed connections, schema migrations. The key is
// wiped on every failure path and moves into the handle on success. `pool`
// is there for tests (short time-outs); production uses the defaults.
[[nodiscard]] DbResult<DatabaseHandle> open_pool_with_key(const std::filesystem::path& path, util::Key32 master_key,
                                                          const PoolConfig& pool = {});

// Unseals the master key from the master-key file with `password`, then opens
// as open_pool_with_key. A master-key file that is missing or does not open
// with this password gives Io with the file's own text ("io error: invalid
// password").
[[nodiscard]] DbResult<DatabaseHandle> open_pool_with_password(const std::filesystem::path& path,
                                                               std::string_view password,
                                                               const PoolConfig& pool = {});

// Whether `master_key` opens the database file at `path`, read without
// touching it or its side files (no lock, no journal, no write-ahead log):
// true when it decrypts, false when the file refuses the key, nullopt when
// the file cannot tell (missing, unreadable, not a database at all).
[[nodiscard]] std::optional<bool> key_opens_database_file(const std::filesystem::path& path,
                                                          const util::Key32& master_key);

// The earlier format's salt file: the database's file name followed by
// ".salt", in the same folder (quenterra.db3 -> quenterra.db3.salt). A path
// without a file name (or one that is not valid UTF-8) instead has its
// extension replaced by "salt".
std::filesystem::path salt_file_path(const std::filesystem::path& db_path);

}  // namespace tolvarin::db
