#include "database/open.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>

#include "database/master_key.h"
#include "database/migrations.h"
#include "database/side_files.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/search_text.h"

namespace tolvarin::db {

namespace {

constexpr std::string_view kOpenTarget = "db";

// With WAL, writers still serialise; a second writer waits this long for the
// first instead of failing at once with "database is locked".
constexpr int kBusyTimeoutMs = 5000;

std::string_view value_type_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_BLOB:
      return "Blob";
  }
  return "Text";
}

void fail_call(sqlite3_context* ctx, const std::string& message) {
  sqlite3_result_error(ctx, message.data(), static_cast<int>(message.size()));
  // Set after the message: the code replaces SQLITE_ERROR and the message stays.
  sqlite3_result_error_code(ctx, SQLITE_CONSTRAINT_FUNCTION);
}

void normalize_search_sql(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  sqlite3_value* arg = argv[0];
  const int type = sqlite3_value_type(arg);
  if (type != SQLITE_TEXT) {
    fail_call(ctx, "Invalid function parameter type " + std::string(value_type_name(type)) + " at index 0");
    return;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(arg));
  const int n = sqlite3_value_bytes(arg);
  const std::string_view text(p ? p : "", static_cast<std::size_t>(n));
  if (!util::is_valid_utf8(text)) {
    fail_call(ctx, "Conversion error from type Text at index: 0, invalid utf-8 sequence");
    return;
  }
  const std::string out = util::normalize_search(text);
  // SQLite reports SQLITE_TOOBIG itself for a result above its text limit.
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Statistics only steer the planner: a failure to gather them (a busy
// writer, the pool closing) changes no answer, so it is logged and the work
// goes on. Whether any were gathered.
bool refresh_statistics_quietly(Connection& conn, const std::atomic<bool>& stop) {
  auto r = refresh_planner_statistics(conn, stop);
  if (r) return *r;
  if (!stop) log::warn(kOpenTarget, "planner statistics not refreshed", {{"error", log::display(r.error().message)}});
  return false;
}

// The name inside one SQL identifier of the library's own text `"main"."x"`.
std::string unquoted_last_name(std::string_view text) {
  const auto open = text.find("\".\"");
  if (open == std::string_view::npos || text.size() < open + 4 || text.back() != '"') return {};
  std::string name;
  const std::string_view inner = text.substr(open + 3, text.size() - open - 4);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    name += inner[i];
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return name;
}

// After a step that held the write lock, as long again without it (at least
// a few of the waiters' looks): writers waiting meanwhile get their turn
// instead of finding the next step there already.
void leave_the_lock_free(std::chrono::steady_clock::duration held, const std::atomic<bool>& stop) {
  const auto pause = std::max<std::chrono::steady_clock::duration>(held, std::chrono::milliseconds(10));
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The planner's statistics as one text ("" without any), to tell whether a
// refresh changed them.
SqlResult<std::string> statistics_text(Connection& conn) {
  auto present = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'");
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present == 0) return std::string();
  return conn.query_value<std::string>(
      "SELECT COALESCE(group_concat(tbl || ' ' || COALESCE(idx, '') || ' ' || stat, char(10)), '') FROM "
      "(SELECT * FROM sqlite_stat1 ORDER BY tbl, idx)");
}

std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

SqlError plain_error(sqlite3* db, int rc) {
  SqlError e;
  e.code = rc;
  e.message = (db && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}

}  // namespace

util::SecretBytes key_text(const util::Key32& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  util::SecretBytes out(64);
  for (std::size_t i = 0; i < key.size(); ++i) {
    out.data()[2 * i] = static_cast<std::uint8_t>(kDigits[key[i] >> 4]);
    out.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[key[i] & 0x0f]);
  }
  return out;
}

SqlResult<void> register_search_function(Connection& conn) {
  const int rc = sqlite3_create_function_v2(conn.raw(), "normalize_search", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                            nullptr, normalize_search_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(plain_error(conn.raw(), rc));
  return {};
}

SqlResult<void> configure_connection(Connection& conn, std::string_view key_hex) {
  conn.set_busy_timeout(kBusyTimeoutMs);

  // Without this SQLCipher writes "hmac check failed" to stderr on a wrong key.
  if (auto r = conn.exec("PRAGMA cipher_log_level = NONE;"); !r) return r;
  // The library wipes the memory it frees (decrypted pages, rows, statements),
  // so closing the connections at lock leaves no page of the practice behind.
  if (auto r = conn.exec("PRAGMA cipher_memory_security = ON;"); !r) return r;

  // Raw-key mode: the blob literal x'<64 hex digits>' skips SQLCipher's own
  // password derivation. It goes through the key call rather than a PRAGMA
  // text so the key never passes through the SQL parser's buffers.
  {
    util::SecretBytes literal(key_hex.size() + 3);
    auto* d = literal.data();
    d[0] = 'x';
    d[1] = '\'';
    for (std::size_t i = 0; i < key_hex.size(); ++i) d[2 + i] = static_cast<std::uint8_t>(key_hex[i]);
    d[2 + key_hex.size()] = '\'';
    const int rc = sqlite3_key_v2(conn.raw(), "main", literal.data(), static_cast<int>(literal.size()));
    if (rc != SQLITE_OK) return std::unexpected(plain_error(conn.raw(), rc));
  }

  if (auto r = conn.exec("PRAGMA foreign_keys=ON;\nPRAGMA journal_mode=WAL;"); !r) return r;

  // The key check: a wrong key fails here (or at the journal-mode switch
  // above) with "file is not a database".
  auto count = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master");
  if (!count) return std::unexpected(std::move(count.error()));

  // FULL is the library's default already; it is said here so that no
  // build option or later default can trade an acknowledged commit for speed.
  if (auto r = conn.exec("PRAGMA synchronous=FULL;\nPRAGMA cache_size=-" + std::to_string(kConnectionCacheKiB) + ";");
      !r) {
    return r;
  }

  return register_search_function(conn);
}

SqlResult<bool> refresh_planner_statistics(Connection& conn, const std::atomic<bool>& stop) {
  if (auto r = conn.exec("PRAGMA analysis_limit=" + std::to_string(kAnalysisRows)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The library's own choice of the tables due, without running it (0x1):
  // every table (0x10000), not only those this connection queried. Run as it
  // is it would analyse them all in one write transaction.
  auto due = conn.query_all("PRAGMA optimize=0x10013", {}, [](const Row& r) { return r.get<std::string>(0); });
  if (!due) return std::unexpected(std::move(due.error()));
  auto before = statistics_text(conn);
  if (!before) return std::unexpected(std::move(before.error()));
  for (const std::string& statement : *due) {
    const std::string table = unquoted_last_name(statement);
    if (table.empty()) continue;
    // An empty table has nothing to teach (and the library keeps listing
    // it, since it records nothing for it).
    auto filled =
        conn.query_value<std::int64_t>("SELECT EXISTS (SELECT 1 FROM \"main\"." + sql_identifier(table) + ")");
    if (!filled) return std::unexpected(std::move(filled.error()));
    if (*filled == 0) continue;
    auto indexes =
        conn.query_all("SELECT name FROM pragma_index_list(?1)", {table}, [](const Row& r) { return r.text("name"); });
    if (!indexes) return std::unexpected(std::move(indexes.error()));
    // A table without an index has only its size to learn.
    if (indexes->empty()) indexes->push_back(table);
    for (const std::string& name : *indexes) {
      if (stop) break;
      const auto began = std::chrono::steady_clock::now();
      if (auto r = conn.exec("ANALYZE \"main\"." + sql_identifier(name)); !r) {
        return std::unexpected(std::move(r.error()));
      }
      leave_the_lock_free(std::chrono::steady_clock::now() - began, stop);
    }
  }
  auto after = statistics_text(conn);
  if (!after) return std::unexpected(std::move(after.error()));
  return *after != *before;
}

std::string SqlCipherConnectionCustomizer::debug_text() const {
  return "SqlCipherConnectionCustomizer { key: <redacted> }";
}

DbResult<void> refuse_unusable_database_files(const std::filesystem::path& path) {
  const auto refused = [](const std::filesystem::path& file) {
    return std::unexpected(DbError::io(file.filename().string() + " is not a regular file"));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refused(path);
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  for (const auto& db : {path, ec ? path : resolved}) {
    for (const auto& beside : {wal_path(db), shm_path(db)}) {
      if (::lstat(beside.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refused(beside);
    }
  }
  return {};
}

DbResult<void> open_check_connection(const std::filesystem::path& path, std::string_view key_hex) {
  auto conn = Connection::open(path, kOpenReadWriteCreate);
  if (!conn) return std::unexpected(DbError::sqlite(conn.error()));
  if (auto r = configure_connection(*conn, key_hex); !r) return std::unexpected(DbError::sqlite(r.error()));
  return {};
}

DbResult<DatabaseHandle> open_pool_with_key(const std::filesystem::path& path, util::Key32 master_key,
                                            const PoolConfig& pool_config) {
  // `master_key` is a by-value copy: whatever happens below, it is wiped when
  // this function returns (after being copied into the handle on success).
  auto key = key_text(master_key);

  if (auto r = refuse_unusable_database_files(path); !r) {
    log::warn(kOpenTarget, "database files unusable", {{"error", log::display(r.error().display())}});
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = open_check_connection(path, key.view()); !r) {
    log::warn(kOpenTarget, "database key check failed", {{"error", log::display(r.error().display())}});
    return std::unexpected(std::move(r.error()));
  }

  // One budget for every connection of the process (the library's own
  // setting, so one call serves all pools).
  static std::once_flag budget_set;
  std::call_once(budget_set, [] { sqlite3_soft_heap_limit64(kDatabaseHeapBudgetBytes); });

  auto customizer = std::make_shared<const SqlCipherConnectionCustomizer>(std::move(key));
  // Statistics are written only into a file this build has opened: never
  // into one whose migration failed or that a newer build wrote (both must
  // stay exactly as they were).
  auto opened = std::make_shared<std::atomic<bool>>(false);
  PoolHooks hooks;
  hooks.maintain = [opened](Connection& conn, const std::atomic<bool>& closing) {
    return opened->load() && refresh_statistics_quietly(conn, closing);
  };
  auto pool = ConnectionPool::build(
      [path, customizer]() -> SqlResult<Connection> {
        auto conn = Connection::open(path, kOpenReadWriteCreate);
        if (!conn) return conn;
        if (auto r = customizer->on_acquire(*conn); !r) return std::unexpected(std::move(r.error()));
        return conn;
      },
      pool_config, std::move(hooks));
  if (!pool) {
    log::error(kOpenTarget, "connection pool could not be filled", {{"error", log::display(pool.error().display())}});
    return std::unexpected(std::move(pool.error()));
  }

  if (auto m = schema_migrations(**pool); !m) {
    (*pool)->close();
    return std::unexpected(std::move(m.error()));
  }

  // A file that never had statistics (made by an older build, or just
  // upgraded) gets them in the background, once the unlock's own writes
  // (the start of the session's services) are over; one that has them is
  // only looked at.
  opened->store(true);
  (*pool)->request_maintenance(kStatisticsAfterOpening);

  return DatabaseHandle{path, std::move(*pool), master_key};
}

std::optional<bool> key_opens_database_file(const std::filesystem::path& path, const util::Key32& master_key) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  // "immutable": SQLite takes no lock and opens neither journal nor log.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : std::filesystem::absolute(path, ec).string()) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0f];
    }
  }
  uri += "?immutable=1";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return std::nullopt;
  if (sqlite3_exec(raw, "PRAGMA cipher_log_level = NONE;", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
  const auto hex = key_text(master_key);
  util::SecretBytes literal(hex.size() + 3);
  literal.data()[0] = 'x';
  literal.data()[1] = '\'';
  std::copy(hex.data(), hex.data() + hex.size(), literal.data() + 2);
  literal.data()[2 + hex.size()] = '\'';
  if (sqlite3_key_v2(raw, "main", literal.data(), static_cast<int>(literal.size())) != SQLITE_OK) return std::nullopt;
  const int read = sqlite3_exec(raw, "SELECT COUNT(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
  if (read == SQLITE_OK) return true;
  if ((read & 0xff) == SQLITE_NOTADB) return false;
  return std::nullopt;
}

std::filesystem::path salt_file_path(const std::filesystem::path& db_path) {
  const auto name = db_path.filename();
  if (name.empty() || !util::is_valid_utf8(name.native())) {
    auto p = db_path;
    p.replace_extension("salt");
    return p;
  }
  return db_path.parent_path() / (name.native() + ".salt");
}

DbResult<DatabaseHandle> open_pool_with_password(const std::filesystem::path& path, std::string_view password,
                                                 const PoolConfig& pool) {
  auto key = load_master_key(path, password);
  if (!key) {
    DbError error = DbError::io(key.error());
    if (key.error() == kWrongPasswordText) return std::unexpected(std::move(error).as_wrong_key());
    return std::unexpected(std::move(error));
  }
  return open_pool_with_key(path, std::move(*key), pool);
}

}  // namespace tolvarin::db
