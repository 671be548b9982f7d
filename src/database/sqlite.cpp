#include "database/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "database/fault_injection.h"
#include "util/search_text.h"

namespace tolvarin::db {

namespace detail {

// The order in which this process's writers of one database file take its
// write lock: a ticket queue. A waiter that gives up leaves its ticket
// behind, and the turn passes over it.
class WriteTurns {
 public:
  // Waits for a turn, looking every few milliseconds whether `interrupted`
  // says to stop; false when it did, or when `limit` passed first.
  template <class Interrupted>
  bool take(std::chrono::milliseconds limit, Interrupted&& interrupted) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_++;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (serving_ != ticket) {
      if (interrupted() || std::chrono::steady_clock::now() >= deadline) {
        abandoned_.insert(ticket);
        return false;
      }
      turn_changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }

  void give_back() {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
      while (abandoned_.erase(serving_) != 0) ++serving_;
    }
    turn_changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

namespace {

// One queue per database file, shared by every connection of this process
// to it. A temporary or in-memory database (no file name) has none.
std::shared_ptr<WriteTurns> write_turns_of(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return nullptr;
  static std::mutex mutex;
  static std::unordered_map<std::string, std::weak_ptr<WriteTurns>> queues;
  std::lock_guard lock(mutex);
  auto& slot = queues[file];
  auto queue = slot.lock();
  if (!queue) {
    queue = std::make_shared<WriteTurns>();
    slot = queue;
  }
  return queue;
}

}  // namespace

// Result-column names of one statement, read once on first lookup.
struct ColumnNames {
  std::vector<std::string> names;
  // Rows are mostly read column after column: the column after the last
  // one found is tried first.
  std::size_t next = 0;
};

// What a Connection owns, at a stable address so that cached statements can
// find their way back after the Connection object itself was moved.
struct ConnectionState {
  sqlite3* db = nullptr;
  // Statements ready for reuse, by SQL text. A handful per connection is
  // plenty; beyond the cap a returning statement is finalized.
  std::unordered_multimap<std::string, sqlite3_stmt*> cache;
  static constexpr std::size_t kCacheCapacity = 64;
  // Names the savepoints of nested transactions.
  std::uint64_t savepoints = 0;
  // Tests only: the plan that fails one step of this connection.
  std::shared_ptr<FaultPlan> fault;
  // The longest wait for another connection's lock, and when the current
  // wait began.
  std::chrono::milliseconds busy_timeout{0};
  std::chrono::steady_clock::time_point busy_since;
  // The write-turn queue of this connection's database file, found at its
  // first writing transaction.
  std::shared_ptr<WriteTurns> write_turns;
  bool write_turns_looked_up = false;

  // Counts one step (a prepare, a statement step or an exec) of an armed
  // connection; true when it is the step that must fail.
  bool fault_due() {
    if (!fault) return false;
    ++fault->steps;
    if (fault->steps != fault->fail_at) return false;
    fault->fired = true;
    return true;
  }

  ~ConnectionState() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    cache.clear();
    // close_v2: should a statement still be alive somewhere, the handle
    // becomes a zombie and is freed with the last statement instead of
    // failing with SQLITE_BUSY and leaking.
    if (db) sqlite3_close_v2(db);
  }

  void give_back(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (cache.size() >= kCacheCapacity) {
      sqlite3_finalize(stmt);
      return;
    }
    const char* sql = sqlite3_sql(stmt);
    cache.emplace(sql ? sql : "", stmt);
  }
};

}  // namespace detail

namespace {

SqlError error_from_db(sqlite3* db, int rc, std::string_view sql = {}) {
  SqlError e;
  e.kind = SqlError::Kind::Sqlite;
  e.code = rc;
  const char* msg = sqlite3_errstr(rc);
  // The connection's own message is more precise ("no such table: x") when
  // it belongs to this failure.
  if (db && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    e.code = sqlite3_extended_errcode(db);
    msg = sqlite3_errmsg(db);
  }
  e.message = msg ? msg : "unknown error";
  e.sql = std::string(sql);
  return e;
}

// Another connection's schema change (the planner's statistics creating
// their table, the first time) that lands while this connection connects a
// virtual table fails the statement with SQLITE_SCHEMA ("vtable constructor
// failed"), at its preparation or, for a statement whose schema went stale,
// at its first step, and can do so after the library's own retry. The schema
// has then been read again: one more try works. A statement that has
// returned rows is never run again from its start.
bool schema_changed(int rc) { return (rc & 0xff) == SQLITE_SCHEMA; }

int prepare_statement(sqlite3* db, std::string_view sql, unsigned flags, sqlite3_stmt** stmt, const char** tail) {
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, stmt, tail);
  if (schema_changed(rc)) rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, stmt, tail);
  return rc;
}

int step_statement(sqlite3_stmt* stmt) {
  const bool first_step = sqlite3_stmt_busy(stmt) == 0;
  int rc = sqlite3_step(stmt);
  if (first_step && schema_changed(rc)) {
    sqlite3_reset(stmt);
    rc = sqlite3_step(stmt);
  }
  return rc;
}

// What an injected fault looks like: the library's I/O error.
SqlError injected_error(std::string_view sql) {
  SqlError e;
  e.kind = SqlError::Kind::Sqlite;
  e.code = SQLITE_IOERR;
  e.message = sqlite3_errstr(SQLITE_IOERR);
  e.sql = std::string(sql);
  return e;
}

SqlError layer_error(SqlError::Kind kind, std::string message) {
  SqlError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
  }
  return "Unknown";
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

SqlError SqlError::no_row() { return layer_error(Kind::NoRow, "query returned no rows"); }

// ---------------------------------------------------------------------------
// Row

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Row::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? std::string_view(n) : std::string_view();
}

Row::Cell Row::cell(int index) const {
  // One call takes the connection's lock; the value's type and bytes are
  // then read without it, which is sound while no other thread uses the
  // connection (a connection serves one thread at a time).
  sqlite3_value* v = sqlite3_column_value(stmt_, index);
  Cell c;
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      c.type = Cell::Type::Integer;
      c.integer = sqlite3_value_int64(v);
      break;
    case SQLITE_FLOAT:
      c.type = Cell::Type::Real;
      c.real = sqlite3_value_double(v);
      break;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      // No bytes (the library out of memory) reads as a blob: not plainly a text.
      c.type = p ? Cell::Type::Text : Cell::Type::Blob;
      if (p) c.text = std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
      break;
    }
    case SQLITE_BLOB:
      c.type = Cell::Type::Blob;
      break;
    default:
      break;
  }
  return c;
}

SqlResult<int> Row::column_index(std::string_view name) const {
  if (names_->names.empty()) {
    const int n = sqlite3_column_count(stmt_);
    names_->names.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* c = sqlite3_column_name(stmt_, i);
      names_->names.emplace_back(c ? c : "");
    }
  }
  const auto& names = names_->names;
  if (names_->next < names.size() && names[names_->next] == name) return static_cast<int>(names_->next++);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      names_->next = i + 1;
      return static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (ascii_iequal(names[i], name)) return static_cast<int>(i);
  }
  return std::unexpected(layer_error(SqlError::Kind::InvalidColumnName, "invalid column name: " + std::string(name)));
}

SqlResult<bool> Row::is_null(std::string_view column) const {
  auto idx = column_index(column);
  if (!idx) return std::unexpected(std::move(idx.error()));
  return sqlite3_column_type(stmt_, *idx) == SQLITE_NULL;
}

namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

SqlError type_error(sqlite3_stmt* stmt, int index, int type) {
  const char* name = sqlite3_column_name(stmt, index);
  std::string m = "invalid column type ";
  m += storage_class_name(type);
  m += " at index: ";
  m += std::to_string(index);
  m += ", name: ";
  m += name ? name : "";
  return layer_error(SqlError::Kind::InvalidColumnType, std::move(m));
}

template <class T>
SqlResult<T> read_plain(sqlite3_stmt* stmt, int index) {
  const int type = sqlite3_column_type(stmt, index);
  if constexpr (std::is_same_v<T, std::int64_t>) {
    if (type != SQLITE_INTEGER) return std::unexpected(type_error(stmt, index, type));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt, index));
  } else if constexpr (std::is_same_v<T, int>) {
    if (type != SQLITE_INTEGER) return std::unexpected(type_error(stmt, index, type));
    const sqlite3_int64 v = sqlite3_column_int64(stmt, index);
    if (v < INT_MIN || v > INT_MAX) {
      return std::unexpected(layer_error(SqlError::Kind::InvalidColumnType,
                                         "integer " + std::to_string(v) + " out of range at index: " +
                                             std::to_string(index)));
    }
    return static_cast<int>(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (type != SQLITE_INTEGER) return std::unexpected(type_error(stmt, index, type));
    return sqlite3_column_int64(stmt, index) != 0;
  } else if constexpr (std::is_same_v<T, double>) {
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::unexpected(type_error(stmt, index, type));
    return sqlite3_column_double(stmt, index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (type != SQLITE_TEXT) return std::unexpected(type_error(stmt, index, type));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    const int n = sqlite3_column_bytes(stmt, index);
    std::string s(p ? p : "", static_cast<std::size_t>(n));
    if (!util::is_valid_utf8(s)) {
      return std::unexpected(layer_error(SqlError::Kind::InvalidColumnType,
                                         "invalid UTF-8 text at index: " + std::to_string(index) + ", name: " +
                                             std::string(sqlite3_column_name(stmt, index))));
    }
    return s;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    if (type != SQLITE_BLOB) return std::unexpected(type_error(stmt, index, type));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, index));
    const int n = sqlite3_column_bytes(stmt, index);
    return std::vector<std::uint8_t>(p, p + n);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

template <class T>
SqlResult<T> read_cell(sqlite3_stmt* stmt, int index) {
  if (index < 0 || index >= sqlite3_column_count(stmt)) {
    return std::unexpected(
        layer_error(SqlError::Kind::InvalidColumnName, "invalid column index: " + std::to_string(index)));
  }
  if constexpr (IsOptional<T>::value) {
    using Inner = typename IsOptional<T>::inner;
    if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return T();
    auto v = read_plain<Inner>(stmt, index);
    if (!v) return std::unexpected(std::move(v.error()));
    return T(std::move(*v));
  } else {
    return read_plain<T>(stmt, index);
  }
}

}  // namespace

template <class T>
SqlResult<T> Row::get(std::string_view column) const {
  auto idx = column_index(column);
  if (!idx) return std::unexpected(std::move(idx.error()));
  return read_cell<T>(stmt_, *idx);
}

template <class T>
SqlResult<T> Row::get(int index) const {
  return read_cell<T>(stmt_, index);
}

#define TOLVARIN_ROW_GETTERS(T)                                   \
  template SqlResult<T> Row::get<T>(std::string_view) const;      \
  template SqlResult<T> Row::get<T>(int) const;                   \
  template SqlResult<std::optional<T>> Row::get<std::optional<T>>(std::string_view) const; \
  template SqlResult<std::optional<T>> Row::get<std::optional<T>>(int) const;
TOLVARIN_ROW_GETTERS(std::int64_t)
TOLVARIN_ROW_GETTERS(int)
TOLVARIN_ROW_GETTERS(bool)
TOLVARIN_ROW_GETTERS(double)
TOLVARIN_ROW_GETTERS(std::string)
TOLVARIN_ROW_GETTERS(std::vector<std::uint8_t>)
#undef TOLVARIN_ROW_GETTERS

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(sqlite3_stmt* stmt, detail::ConnectionState* connection, bool cached)
    : stmt_(stmt), connection_(connection), cached_(cached), names_(std::make_unique<detail::ColumnNames>()) {}

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      connection_(std::exchange(o.connection_, nullptr)),
      cached_(std::exchange(o.cached_, false)),
      names_(std::move(o.names_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) {
      if (cached_) {
        connection_->give_back(stmt_);
      } else {
        sqlite3_finalize(stmt_);
      }
    }
    stmt_ = std::exchange(o.stmt_, nullptr);
    connection_ = std::exchange(o.connection_, nullptr);
    cached_ = std::exchange(o.cached_, false);
    names_ = std::move(o.names_);
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cached_) {
    connection_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

std::string_view Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? std::string_view(s) : std::string_view();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

SqlResult<void> Statement::bind_at(int index, const Param& value) {
  int rc = SQLITE_OK;
  switch (value.kind()) {
    case Param::Kind::Null: rc = sqlite3_bind_null(stmt_, index); break;
    case Param::Kind::Integer: rc = sqlite3_bind_int64(stmt_, index, value.integer()); break;
    case Param::Kind::Real: rc = sqlite3_bind_double(stmt_, index, value.real()); break;
    case Param::Kind::Text: {
      const auto t = value.text();
      rc = sqlite3_bind_text64(stmt_, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Param::Kind::Blob: {
      const auto b = value.blob();
      // A zero-length blob is still a blob, not NULL: give SQLite a valid pointer.
      static const std::uint8_t kEmpty = 0;
      rc = sqlite3_bind_blob64(stmt_, index, b.empty() ? &kEmpty : b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) {
    SqlError e = error_from_db(sqlite3_db_handle(stmt_), rc, sql());
    if ((rc & 0xff) == SQLITE_RANGE) e.kind = SqlError::Kind::InvalidParameter;
    return std::unexpected(std::move(e));
  }
  return {};
}

SqlResult<void> Statement::bind(Params params) {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != expected) {
    SqlError e = layer_error(SqlError::Kind::InvalidParameter,
                             "wrong number of parameters: the statement takes " + std::to_string(expected) +
                                 ", " + std::to_string(params.size()) + " given");
    e.sql = std::string(sql());
    return std::unexpected(std::move(e));
  }
  int index = 1;
  for (const Param& p : params) {
    if (auto r = bind_at(index++, p); !r) return r;
  }
  return {};
}

SqlResult<bool> Statement::step() {
  if (connection_ && connection_->fault_due()) {
    sqlite3_reset(stmt_);
    return std::unexpected(injected_error(sql()));
  }
  const int rc = step_statement(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqlError e = error_from_db(sqlite3_db_handle(stmt_), rc, sql());
  // Leave the statement ready for another run (and release its locks).
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

Row Statement::row() const { return Row(stmt_, names_.get()); }

SqlResult<void> Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error_from_db(sqlite3_db_handle(stmt_), rc, sql()));
  return {};
}

SqlResult<std::int64_t> Statement::execute(Params params) {
  if (auto b = bind(params); !b) return std::unexpected(std::move(b.error()));
  for (;;) {
    auto has = step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) break;
  }
  const auto n = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return static_cast<std::int64_t>(n);
}

// ---------------------------------------------------------------------------
// Connection

SqlResult<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(layer_error(SqlError::Kind::InvalidPath, "invalid database path: it contains a NUL byte"));
  }
  if (!util::is_valid_utf8(native)) {
    return std::unexpected(layer_error(SqlError::Kind::InvalidPath, "invalid database path: it is not valid UTF-8"));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqlError e = error_from_db(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection c;
  c.state_ = std::make_unique<detail::ConnectionState>();
  c.state_->db = db;
  return c;
}

Connection::Connection(Connection&& o) noexcept = default;
Connection& Connection::operator=(Connection&& o) noexcept = default;
Connection::~Connection() = default;

sqlite3* Connection::raw() const { return state_ ? state_->db : nullptr; }

SqlResult<void> Connection::exec(std::string_view batch) {
  // A rollback is never failed on purpose: it is how a failure is undone.
  if (!batch.starts_with("ROLLBACK") && state_->fault_due()) return std::unexpected(injected_error(batch));
  sqlite3* db = raw();
  const char* p = batch.data();
  const char* end = batch.data() + batch.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = prepare_statement(db, std::string_view(p, static_cast<std::size_t>(end - p)), 0, &stmt, &tail);
    if (rc != SQLITE_OK) {
      SqlError e = error_from_db(db, rc, std::string_view(p, static_cast<std::size_t>(end - p)));
      return std::unexpected(std::move(e));
    }
    if (!stmt) break;  // only white space or comments remained
    do {
      rc = step_statement(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      const char* s = sqlite3_sql(stmt);
      SqlError e = error_from_db(db, rc, s ? s : "");
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(e));
    }
    sqlite3_finalize(stmt);
    p = tail;
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  if (state_->fault_due()) return std::unexpected(injected_error(sql));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = prepare_statement(raw(), sql, 0, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_from_db(raw(), rc, sql));
  if (!stmt) {
    SqlError e = layer_error(SqlError::Kind::InvalidParameter, "empty statement");
    e.sql = std::string(sql);
    return std::unexpected(std::move(e));
  }
  return Statement(stmt, state_.get(), false);
}

SqlResult<Statement> Connection::prepare_cached(std::string_view sql) {
  if (state_->fault_due()) return std::unexpected(injected_error(sql));
  auto& cache = state_->cache;
  if (auto it = cache.find(std::string(sql)); it != cache.end()) {
    sqlite3_stmt* stmt = it->second;
    cache.erase(it);
    return Statement(stmt, state_.get(), true);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = prepare_statement(raw(), sql, SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_from_db(raw(), rc, sql));
  if (!stmt) {
    SqlError e = layer_error(SqlError::Kind::InvalidParameter, "empty statement");
    e.sql = std::string(sql);
    return std::unexpected(std::move(e));
  }
  return Statement(stmt, state_.get(), true);
}

SqlResult<std::int64_t> Connection::execute(std::string_view sql, Params params) {
  auto st = prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->execute(params);
}

SqlResult<Transaction> Connection::transaction(TransactionMode mode) {
  if (in_transaction()) {
    std::string savepoint = "tolvarin_savepoint_" + std::to_string(++state_->savepoints);
    if (auto r = exec("SAVEPOINT " + savepoint); !r) return std::unexpected(std::move(r.error()));
    return Transaction(this, std::move(savepoint));
  }
  std::string_view begin = "BEGIN IMMEDIATE";
  if (mode == TransactionMode::Deferred) begin = "BEGIN DEFERRED";
  if (mode == TransactionMode::Exclusive) begin = "BEGIN EXCLUSIVE";
  std::shared_ptr<detail::WriteTurns> turn;
  if (mode != TransactionMode::Deferred) {
    if (!state_->write_turns_looked_up) {
      state_->write_turns = detail::write_turns_of(raw());
      state_->write_turns_looked_up = true;
    }
    turn = state_->write_turns;
    // A connection told not to wait for locks does not wait for its turn.
    const std::chrono::milliseconds limit =
        state_->busy_timeout.count() == 0 ? std::chrono::milliseconds(0) : std::chrono::milliseconds(kWriteTurnTimeout);
    if (turn && !turn->take(limit, [this] { return sqlite3_is_interrupted(raw()) != 0; })) {
      SqlError e;
      e.code = sqlite3_is_interrupted(raw()) != 0 ? SQLITE_INTERRUPT : SQLITE_BUSY;
      e.message = sqlite3_errstr(e.code);
      e.sql = std::string(begin);
      return std::unexpected(std::move(e));
    }
  }
  // Through the statement cache: a short read transaction (the session
  // list's) would otherwise parse BEGIN and COMMIT every time.
  if (auto r = execute(begin); !r) {
    if (turn) turn->give_back();
    return std::unexpected(std::move(r.error()));
  }
  return Transaction(this, {}, std::move(turn));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(raw()); }
std::int64_t Connection::changes() const { return sqlite3_changes64(raw()); }
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(raw()); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(raw()) == 0; }
namespace {

// Waits for another connection's lock by looking again every millisecond at
// first, then every few: the library's own handler sleeps up to 100 ms
// between looks, which adds as much to a command waiting behind a short
// background write, and lets a writer whose transactions follow each other
// closely keep the lock for as long as it goes on.
int wait_for_lock(void* arg, int attempts) {
  auto* state = static_cast<detail::ConnectionState*>(arg);
  // An interrupt ends the wait too, not only the statement's own work.
  if (sqlite3_is_interrupted(state->db) != 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) state->busy_since = now;
  const auto waited = now - state->busy_since;
  if (waited >= state->busy_timeout) return 0;
  std::this_thread::sleep_for(waited < std::chrono::milliseconds(50) ? std::chrono::milliseconds(1)
                                                                     : std::chrono::milliseconds(5));
  return 1;
}

}  // namespace

void Connection::set_busy_timeout(int milliseconds) {
  state_->busy_timeout = std::chrono::milliseconds(std::max(milliseconds, 0));
  if (milliseconds <= 0) {
    sqlite3_busy_handler(raw(), nullptr, nullptr);
    return;
  }
  sqlite3_busy_handler(raw(), &wait_for_lock, state_.get());
}
void Connection::interrupt() const { sqlite3_interrupt(raw()); }

void arm_fault(Connection& conn, std::shared_ptr<FaultPlan> plan) {
  if (plan) {
    plan->steps = 0;
    plan->fired = false;
  }
  conn.state_->fault = std::move(plan);
}

// ---------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Connection* conn, std::string savepoint, std::shared_ptr<detail::WriteTurns> turn)
    : conn_(conn), savepoint_(std::move(savepoint)), turn_(std::move(turn)) {}

Transaction::Transaction(Transaction&& o) noexcept
    : conn_(o.conn_),
      savepoint_(std::move(o.savepoint_)),
      open_(std::exchange(o.open_, false)),
      turn_(std::move(o.turn_)) {}

Transaction::~Transaction() {
  if (open_) (void)rollback();
  end_turn();
}

void Transaction::end_turn() {
  if (turn_) std::exchange(turn_, nullptr)->give_back();
}

SqlResult<void> Transaction::commit() {
  if (!open_) return std::unexpected(layer_error(SqlError::Kind::Sqlite, "transaction already finished"));
  SqlResult<void> r;
  if (savepoint_.empty()) {
    // Through the statement cache, as BEGIN.
    if (auto done = conn_->execute("COMMIT"); !done) r = std::unexpected(std::move(done.error()));
  } else {
    r = conn_->exec("RELEASE " + savepoint_);
  }
  // A failed COMMIT (SQLITE_BUSY, say) leaves the transaction open: it stays
  // ours to roll back when dropped. One that SQLite already rolled back
  // (some I/O errors) leaves nothing to do.
  if (r || !conn_->in_transaction()) open_ = false;
  if (!open_) end_turn();
  return r;
}

SqlResult<void> Transaction::rollback() {
  if (!open_) return std::unexpected(layer_error(SqlError::Kind::Sqlite, "transaction already finished"));
  open_ = false;
  if (!conn_->in_transaction()) {
    end_turn();
    return {};
  }
  if (savepoint_.empty()) {
    auto r = conn_->exec("ROLLBACK");
    end_turn();
    return r;
  }
  // Undo the savepoint's work, then drop the savepoint itself.
  return conn_->exec("ROLLBACK TO " + savepoint_ + "; RELEASE " + savepoint_);
}

namespace {

int interrupt_when_set(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }

}  // namespace

InterruptWhenSet::InterruptWhenSet(Connection& conn, const std::atomic<bool>& flag) : conn_(conn) {
  // The library only reads the flag through this pointer.
  sqlite3_progress_handler(conn_.raw(), 1000, &interrupt_when_set, const_cast<void*>(static_cast<const void*>(&flag)));
}

InterruptWhenSet::~InterruptWhenSet() { sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr); }

}  // namespace tolvarin::db
