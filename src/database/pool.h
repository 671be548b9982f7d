#pragma once
// The pool of keyed connections that every command and worker draws from.
// It keeps all its connections open, hands one out at a time per caller,
// replaces connections that sat idle or lived too long, and gives up a
// checkout after a time-out instead of waiting forever.
//
//   auto conn = db::pooled_connection(handle);   // waits at most 30 s
//   if (!conn) return std::unexpected(db::command_error(conn.error()));
//   auto n = (*conn)->execute("DELETE FROM x WHERE id = ?1", {id});
//   // the connection goes back to the pool when `conn` is dropped
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "database/db_error.h"
#include "database/handle.h"
#include "database/sqlite.h"
#include "util/worker.h"

namespace tolvarin::db {

struct PoolConfig {
  std::size_t max_size = 8;  // all kept open (no minimum-idle setting)
  // Longest wait for a connection, at checkout and for the initial fill.
  std::chrono::milliseconds connection_timeout{std::chrono::seconds(30)};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::milliseconds housekeeping_interval{std::chrono::seconds(30)};
  bool test_on_checkout = true;
  // Whether the pool's own thread runs the upkeep hook (the planner's
  // statistics). Off only where a test compares the whole file before and
  // after a command: the statistics are tables of the file, and the upkeep
  // borrows a connection as any user does.
  bool background_upkeep = true;
};

// Upkeep the pool does besides lending connections (the planner's
// statistics, for the practice database). Optional.
struct PoolHooks {
  // Runs on the pool's own thread, on a connection it takes as any user
  // does, each time upkeep is asked for (asks that arrive before it starts
  // count once): by request_maintenance(), and when a connection comes back
  // after its user changed at least `large_write_rows` rows through it.
  // `closing` turns true (and the statement under way is interrupted) when
  // the pool closes: the hook then stops at once. It answers whether it
  // changed what a connection reads once, when it first reads the schema:
  // the pool then replaces its connections, each as soon as it is idle.
  std::function<bool(Connection&, const std::atomic<bool>& closing)> maintain;
  std::int64_t large_write_rows = 1000;
};

namespace detail {
struct PoolShared;
}

class PooledConnection;

class ConnectionPool {
 public:
  // Opens and sets up one connection (for the practice database: opens the
  // file and runs configure_connection).
  using Opener = std::function<SqlResult<Connection>()>;

  // Opens `config.max_size` connections, retrying failures until the
  // connection time-out; Pool error "timed out waiting for connection"
  // (": " and the last connection error, when there was one).
  [[nodiscard]] static DbResult<std::shared_ptr<ConnectionPool>> build(Opener opener, PoolConfig config = {},
                                                                       PoolHooks hooks = {});

  // Ends the upkeep as close() does and closes the idle connections, without
  // waiting for those still out (closed as they come back).
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Waits at most the configured connection time-out.
  [[nodiscard]] DbResult<PooledConnection> get();
  [[nodiscard]] DbResult<PooledConnection> get(std::chrono::milliseconds timeout);

  struct State {
    std::size_t connections = 0;  // open, idle or handed out
    std::size_t idle = 0;
  };
  State state() const;
  const PoolConfig& config() const;

  // The periodic pass (every housekeeping interval on the pool's own worker):
  // closes idle connections past the idle time-out or the lifetime and opens
  // replacements up to max_size. Public so that tests need not wait for it.
  void run_housekeeping();

  // Asks the pool's own thread for the upkeep hook, `delay` from now (or
  // sooner when another ask is due sooner); returns at once.
  void request_maintenance(std::chrono::milliseconds delay = {});

  // Ends the pool's life: no connection is lent any more (a checkout fails
  // with Pool "connection pool closed"), upkeep under way is interrupted and
  // waited for, connections still out are waited for (their users finish
  // with them), then every connection is closed. Once it has returned
  // nothing of this pool touches the database file again. Harmless when
  // repeated. Never from a thread that holds one of its connections.
  void close();

  // The pool's session has ended, but whoever still holds a share of it (a
  // command that passed the guard, a worker finishing its step) keeps
  // borrowing from it until they let go; the connections close with the
  // last share. Only the pool's own upkeep ends here: a run under way is
  // interrupted and none starts. Returns at once; harmless when repeated.
  void retire();

  // Tells when this pool has ended (see PoolEnd).
  [[nodiscard]] PoolEnd end_watch() const;

 private:
  ConnectionPool() = default;
  void end(bool wait_for_users);
  // `for_upkeep`: the pool's own upkeep, which also gives up once the pool
  // is retired.
  static DbResult<PooledConnection> checkout(const std::shared_ptr<detail::PoolShared>& shared,
                                             std::chrono::milliseconds timeout, bool for_upkeep = false);
  std::shared_ptr<detail::PoolShared> shared_;
  util::WorkerHandle upkeep_;
};

// One connection taken out of a pool; it goes back when dropped. A
// connection left inside a transaction is rolled back on its way back (or
// closed, should that fail), so the next user starts clean.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& o) noexcept;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const;
  Connection* operator->() const;
  Connection& get() const { return **this; }

  struct Entry;

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<detail::PoolShared> pool, std::unique_ptr<Entry> entry);
  void give_back();
  std::shared_ptr<detail::PoolShared> pool_;
  std::unique_ptr<Entry> entry_;
};

// Takes one connection from the open database's pool (waiting at most the
// pool's checkout time-out); failure is the Pool error.
[[nodiscard]] DbResult<PooledConnection> pooled_connection(const PoolHandle& db);
[[nodiscard]] DbResult<PooledConnection> pooled_connection(const DatabaseHandle& db);

}  // namespace tolvarin::db
