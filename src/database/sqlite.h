#pragma once
// A small layer over SQLite (SQLCipher) through which every subsystem writes
// its SQL: a connection, prepared statements with numbered parameters ?1..?N,
// rows read by column name with typed getters, and transactions that roll
// back unless committed. Errors are values (SqlResult); nothing throws.
//
//   auto conn = ...;                                  // a pooled connection
//   auto n = conn->execute("UPDATE patient SET notes = ?1 WHERE id = ?2", {notes, id});
//   auto p = conn->query_row("SELECT first_name, email FROM patient WHERE id = ?1", {id},
//       [](const db::Row& r) -> db::SqlResult<Person> {
//         auto first = r.text("first_name");       if (!first) return std::unexpected(first.error());
//         auto email = r.opt_text("email");         if (!email) return std::unexpected(email.error());
//         return Person{*first, *email};
//       });
//   if (!p && p.error().is_no_row()) ...              // db::command_error -> NotFound
//
// A Statement (and a Row) must not outlive the Connection it came from; a
// Connection serves one thread at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvarin::db {

// ---------------------------------------------------------------------------
// Errors

struct SqlError {
  enum class Kind : std::uint8_t {
    Sqlite,             // the library refused; `code` holds its extended result code
    NoRow,              // a query that expects a row found none
    InvalidColumnName,  // a row was read by a name the statement does not return
    InvalidColumnType,  // a cell of another storage class (or NULL) for a typed getter
    InvalidParameter,   // wrong number of parameters, or a value the binding cannot take
    InvalidPath,        // a database path that SQLite cannot be given
  };

  Kind kind = Kind::Sqlite;
  int code = 0;         // SQLite extended result code; 0 for errors of this layer
  std::string message;  // the text callers show ("Database" errors carry it alone)
  std::string sql;      // the statement that failed, when known; never part of `message`

  bool is_no_row() const { return kind == Kind::NoRow; }
  int primary_code() const { return code & 0xff; }

  static SqlError no_row();
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

// ---------------------------------------------------------------------------
// Parameters: bound in order to ?1..?N. Texts and blobs are copied by SQLite
// at bind time, so a Param may view a temporary of the calling expression.

class Param {
 public:
  enum class Kind : std::uint8_t { Null, Integer, Real, Text, Blob };

  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(bool v) : kind_(Kind::Integer), i_(v ? 1 : 0) {}
  Param(int v) : kind_(Kind::Integer), i_(v) {}
  Param(unsigned v) : kind_(Kind::Integer), i_(v) {}
  Param(long v) : kind_(Kind::Integer), i_(v) {}
  Param(long long v) : kind_(Kind::Integer), i_(v) {}
  Param(double v) : kind_(Kind::Real), d_(v) {}
  Param(const char* v) : kind_(v ? Kind::Text : Kind::Null), text_(v ? v : "") {}
  Param(std::string_view v) : kind_(Kind::Text), text_(v) {}
  Param(const std::string& v) : kind_(Kind::Text), text_(v) {}
  Param(std::span<const std::uint8_t> v) : kind_(Kind::Blob), blob_(v) {}
  Param(const std::vector<std::uint8_t>& v) : kind_(Kind::Blob), blob_(v) {}
  template <class T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(nullptr)) {}

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return i_; }
  double real() const { return d_; }
  std::string_view text() const { return text_; }
  std::span<const std::uint8_t> blob() const { return blob_; }

 private:
  Kind kind_ = Kind::Null;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string_view text_;
  std::span<const std::uint8_t> blob_;
};

using Params = std::initializer_list<Param>;

// ---------------------------------------------------------------------------
// Rows

namespace detail {
struct ColumnNames;
}

// The current row of a stepping statement, valid until the next step. Getters
// are strict: an integer getter takes an INTEGER cell only, a real getter an
// INTEGER or REAL cell, a text getter a TEXT cell that is valid UTF-8, a blob
// getter a BLOB cell. A NULL fails every non-optional getter; optional
// getters turn NULL into nullopt and are otherwise as strict.
class Row {
 public:
  // Supported T: std::int64_t, int, bool, double, std::string,
  // std::vector<std::uint8_t>, and std::optional of each.
  template <class T>
  SqlResult<T> get(std::string_view column) const;
  template <class T>
  SqlResult<T> get(int index) const;

  SqlResult<std::int64_t> int64(std::string_view column) const { return get<std::int64_t>(column); }
  SqlResult<std::optional<std::int64_t>> opt_int64(std::string_view column) const {
    return get<std::optional<std::int64_t>>(column);
  }
  SqlResult<double> real(std::string_view column) const { return get<double>(column); }
  SqlResult<std::optional<double>> opt_real(std::string_view column) const {
    return get<std::optional<double>>(column);
  }
  SqlResult<std::string> text(std::string_view column) const { return get<std::string>(column); }
  SqlResult<std::optional<std::string>> opt_text(std::string_view column) const {
    return get<std::optional<std::string>>(column);
  }
  SqlResult<std::vector<std::uint8_t>> blob(std::string_view column) const {
    return get<std::vector<std::uint8_t>>(column);
  }
  SqlResult<std::optional<std::vector<std::uint8_t>>> opt_blob(std::string_view column) const {
    return get<std::optional<std::vector<std::uint8_t>>>(column);
  }
  SqlResult<bool> is_null(std::string_view column) const;

  // Index of a result column by name: exact match first, then ASCII
  // case-insensitive (as SQLite itself resolves names).
  SqlResult<int> column_index(std::string_view name) const;
  int column_count() const;
  std::string_view column_name(int index) const;

  // A cell as stored, without a copy and unchecked: its storage class, and
  // its integer, its decimal or its text's bytes (valid until the next step;
  // not checked as UTF-8). One call into the library where a typed getter makes
  // several, for rows read by the thousand; anything that is not plainly
  // what the caller expects goes back to the typed getters.
  struct Cell {
    enum class Type : std::uint8_t { Null, Integer, Real, Text, Blob };
    Type type = Type::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string_view text;
  };
  Cell cell(int index) const;

 private:
  friend class Statement;
  Row(sqlite3_stmt* stmt, detail::ColumnNames* names) : stmt_(stmt), names_(names) {}
  sqlite3_stmt* stmt_;
  detail::ColumnNames* names_;
};

// ---------------------------------------------------------------------------
// Statements

namespace detail {
struct ConnectionState;

// Lets a row mapper return either T or SqlResult<T>.
template <class R>
struct Mapped {
  using type = R;
  static SqlResult<R> wrap(R&& r) { return SqlResult<R>(std::move(r)); }
};
template <class T>
struct Mapped<std::expected<T, SqlError>> {
  using type = T;
  static SqlResult<T> wrap(std::expected<T, SqlError>&& r) { return std::move(r); }
};
template <class F>
using MappedType = typename Mapped<std::remove_cvref_t<std::invoke_result_t<F&, const Row&>>>::type;
}  // namespace detail

class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Resets the statement, clears earlier bindings and binds `params` to
  // ?1..?N; the count must equal the statement's parameter count.
  [[nodiscard]] SqlResult<void> bind(Params params);
  // Binds one value to ?index (1-based) without resetting.
  [[nodiscard]] SqlResult<void> bind_at(int index, const Param& value);
  // Advances: true when a row is available through row(), false when done.
  [[nodiscard]] SqlResult<bool> step();
  Row row() const;
  [[nodiscard]] SqlResult<void> reset();

  // Binds and runs to completion; gives the number of rows changed.
  [[nodiscard]] SqlResult<std::int64_t> execute(Params params = {});

  // The first row mapped by `map` (further rows are not read); no row is
  // the NoRow error.
  template <class F>
  [[nodiscard]] SqlResult<detail::MappedType<F>> query_row(Params params, F&& map);
  // The first row mapped, or nullopt when there is none.
  template <class F>
  [[nodiscard]] SqlResult<std::optional<detail::MappedType<F>>> query_optional(Params params, F&& map);
  // Every row mapped, in order; the first failing mapping stops the read.
  template <class F>
  [[nodiscard]] SqlResult<std::vector<detail::MappedType<F>>> query_all(Params params, F&& map);
  // The first column of the first row (NoRow when there is none).
  template <class T>
  [[nodiscard]] SqlResult<T> query_value(Params params = {});

  int column_count() const;
  int parameter_count() const;
  std::string_view sql() const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, detail::ConnectionState* connection, bool cached);

  sqlite3_stmt* stmt_ = nullptr;
  detail::ConnectionState* connection_ = nullptr;
  bool cached_ = false;  // true: returns to the connection's cache when dropped
  std::unique_ptr<detail::ColumnNames> names_;
};

// ---------------------------------------------------------------------------
// Connections

// SQLite open flags: READWRITE | CREATE | URI (a missing file is created), and
// READWRITE | URI without create.
inline constexpr int kOpenReadWriteCreate = 70;
inline constexpr int kOpenReadWrite = 66;

enum class TransactionMode : std::uint8_t { Deferred, Immediate, Exclusive };

namespace detail {
class WriteTurns;
}

class Transaction;
struct FaultPlan;

class Connection {
 public:
  // Opens `path` (":memory:" for a private in-memory database). Nothing is
  // keyed or configured here; see database/open.h for the practice database.
  [[nodiscard]] static SqlResult<Connection> open(const std::filesystem::path& path, int flags = kOpenReadWriteCreate);

  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements without parameters. On failure the error's
  // `sql` names the statement that failed; earlier statements stay applied.
  [[nodiscard]] SqlResult<void> exec(std::string_view batch);

  // One statement, prepared for this call only.
  [[nodiscard]] SqlResult<Statement> prepare(std::string_view sql);
  // One statement from this connection's cache; it goes back there (reset,
  // bindings cleared) when the Statement is dropped.
  [[nodiscard]] SqlResult<Statement> prepare_cached(std::string_view sql);

  // Shorthands on a cached statement.
  [[nodiscard]] SqlResult<std::int64_t> execute(std::string_view sql, Params params = {});
  template <class F>
  [[nodiscard]] SqlResult<detail::MappedType<F>> query_row(std::string_view sql, Params params, F&& map);
  template <class F>
  [[nodiscard]] SqlResult<std::optional<detail::MappedType<F>>> query_optional(std::string_view sql, Params params,
                                                                                F&& map);
  template <class F>
  [[nodiscard]] SqlResult<std::vector<detail::MappedType<F>>> query_all(std::string_view sql, Params params, F&& map);
  template <class T>
  [[nodiscard]] SqlResult<T> query_value(std::string_view sql, Params params = {});

  // BEGIN IMMEDIATE by default: the write lock is taken at the start, so a
  // writer waits for another's short transaction. The connections of this
  // process to one database file take their turns for it in the order they
  // asked (SQLite's own lock goes to whoever looks first, so a steady stream
  // of writers could keep one waiting past any time-out); a turn not come
  // within kWriteTurnTimeout (at once, on a connection without a busy
  // time-out) fails with "database is locked". A DEFERRED
  // transaction that has read cannot wait: its first write fails at once
  // with "database is locked" when another connection holds or has moved
  // past the lock. Deferred is for read-only snapshots alone.
  // Rolled back when dropped without commit(). Inside a transaction already
  // open on this connection it is a savepoint of that transaction instead
  // (the mode does not apply): commit() releases it into the outer
  // transaction, a drop without commit() undoes only its own work. So a
  // service that keeps its writes whole with a transaction of its own
  // composes with a command that runs it inside one.
  [[nodiscard]] SqlResult<Transaction> transaction(TransactionMode mode = TransactionMode::Immediate);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // Rows inserted, updated or deleted through this connection since it opened.
  std::int64_t total_changes() const;
  bool in_transaction() const;
  // How long a statement waits for another connection's lock before it
  // fails with SQLITE_BUSY (0: not at all); it looks again every millisecond
  // or few meanwhile.
  void set_busy_timeout(int milliseconds);
  // Makes the statement under way on this connection fail with
  // SQLITE_INTERRUPT at its next check (a wait for another connection's lock
  // ends too). The one call that may come from another thread while the
  // connection is in use.
  void interrupt() const;
  sqlite3* raw() const;

 private:
  friend void arm_fault(Connection& conn, std::shared_ptr<FaultPlan> plan);
  Connection() = default;
  std::unique_ptr<detail::ConnectionState> state_;
};

// While it lives, the statements of `conn` fail with SQLITE_INTERRUPT once
// `flag` is true (the library looks at it every few thousand steps): a long
// statement can be given up from another thread without touching the
// connection there.
class InterruptWhenSet {
 public:
  InterruptWhenSet(Connection& conn, const std::atomic<bool>& flag);
  InterruptWhenSet(const InterruptWhenSet&) = delete;
  InterruptWhenSet& operator=(const InterruptWhenSet&) = delete;
  ~InterruptWhenSet();

 private:
  Connection& conn_;
};

class Transaction {
 public:
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back when still open (never committed, or a commit that failed).
  ~Transaction();

  [[nodiscard]] SqlResult<void> commit();
  [[nodiscard]] SqlResult<void> rollback();
  Connection& connection() const { return *conn_; }
  Connection* operator->() const { return conn_; }

 private:
  friend class Connection;
  Transaction(Connection* conn, std::string savepoint, std::shared_ptr<detail::WriteTurns> turn = {});
  // Ends this transaction's turn at the write lock, if it holds one.
  void end_turn();
  Connection* conn_;
  std::string savepoint_;  // empty: the outermost transaction (BEGIN ... COMMIT)
  bool open_ = true;
  // The turn an outermost writing transaction holds until it ends.
  std::shared_ptr<detail::WriteTurns> turn_;
};

// How long a writing transaction waits for its turn at the write lock.
inline constexpr std::chrono::seconds kWriteTurnTimeout{30};

// ---------------------------------------------------------------------------
// Template definitions

template <class F>
SqlResult<detail::MappedType<F>> Statement::query_row(Params params, F&& map) {
  using T = detail::MappedType<F>;
  if (auto b = bind(params); !b) return std::unexpected(std::move(b.error()));
  auto has = step();
  if (!has) return std::unexpected(std::move(has.error()));
  if (!*has) {
    (void)reset();
    return std::unexpected(SqlError::no_row());
  }
  SqlResult<T> out = detail::Mapped<std::remove_cvref_t<std::invoke_result_t<F&, const Row&>>>::wrap(map(row()));
  (void)reset();
  return out;
}

template <class F>
SqlResult<std::optional<detail::MappedType<F>>> Statement::query_optional(Params params, F&& map) {
  using T = detail::MappedType<F>;
  auto r = query_row(params, std::forward<F>(map));
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().is_no_row()) return std::optional<T>();
  return std::unexpected(std::move(r.error()));
}

template <class F>
SqlResult<std::vector<detail::MappedType<F>>> Statement::query_all(Params params, F&& map) {
  using T = detail::MappedType<F>;
  if (auto b = bind(params); !b) return std::unexpected(std::move(b.error()));
  std::vector<T> out;
  for (;;) {
    auto has = step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) break;
    SqlResult<T> one = detail::Mapped<std::remove_cvref_t<std::invoke_result_t<F&, const Row&>>>::wrap(map(row()));
    if (!one) {
      (void)reset();
      return std::unexpected(std::move(one.error()));
    }
    out.push_back(std::move(*one));
  }
  (void)reset();
  return out;
}

template <class T>
SqlResult<T> Statement::query_value(Params params) {
  return query_row(params, [](const Row& r) { return r.get<T>(0); });
}

template <class F>
SqlResult<detail::MappedType<F>> Connection::query_row(std::string_view sql, Params params, F&& map) {
  auto st = prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->query_row(params, std::forward<F>(map));
}

template <class F>
SqlResult<std::optional<detail::MappedType<F>>> Connection::query_optional(std::string_view sql, Params params,
                                                                            F&& map) {
  auto st = prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->query_optional(params, std::forward<F>(map));
}

template <class F>
SqlResult<std::vector<detail::MappedType<F>>> Connection::query_all(std::string_view sql, Params params, F&& map) {
  auto st = prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->query_all(params, std::forward<F>(map));
}

template <class T>
SqlResult<T> Connection::query_value(std::string_view sql, Params params) {
  auto st = prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->template query_value<T>(params);
}

}  // namespace tolvarin::db
