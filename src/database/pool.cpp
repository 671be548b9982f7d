#include "database/pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/log.h"

namespace tolvarin::db {

struct PooledConnection::Entry {
  Connection conn;
  util::SystemTime created;
  util::SystemTime idle_since;
  std::int64_t changes_at_checkout = 0;
};

namespace detail {

using Entry = PooledConnection::Entry;
using SteadyClock = std::chrono::steady_clock;

struct PoolShared {
  ConnectionPool::Opener opener;
  PoolConfig config;
  PoolHooks hooks;

  mutable std::mutex mutex;
  std::condition_variable available;  // an idle connection or room to open one
  std::vector<std::unique_ptr<Entry>> idle;
  std::size_t total = 0;  // open (idle or out) plus being opened
  std::optional<std::string> last_error;

  // Every connection still here goes through the closing hook; none is out,
  // since each one out keeps this state alive.
  ~PoolShared() {
    for (auto& e : idle) close(std::move(e));
  }

  SqlResult<std::unique_ptr<Entry>> open_one() const {
    auto conn = opener();
    if (!conn) return std::unexpected(std::move(conn.error()));
    const auto now = util::now();
    return std::make_unique<Entry>(Entry{std::move(*conn), now, now, 0});
  }

  // Closes a connection that worked until now (not one found broken).
  void close(std::unique_ptr<Entry> entry) const {
    if (entry && hooks.before_close) hooks.before_close(entry->conn);
  }

  bool expired(const Entry& e, util::SystemTime now) const {
    return now - e.created >= config.max_lifetime || now - e.idle_since >= config.idle_timeout;
  }

  std::string timeout_text() const {
    std::string t = "timed out waiting for connection";
    if (last_error) {
      t += ": ";
      t += *last_error;
    }
    return t;
  }

  // Opens connections until the pool is full or one fails (its error is
  // kept as the last error). Called without the lock held.
  void fill() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (total >= config.max_size) return;
        ++total;
      }
      auto opened = open_one();
      std::lock_guard lock(mutex);
      if (!opened) {
        --total;
        last_error = opened.error().message;
        available.notify_all();
        return;
      }
      last_error.reset();
      idle.push_back(std::move(*opened));
      available.notify_one();
    }
  }

  void housekeeping() {
    std::vector<std::unique_ptr<Entry>> doomed;
    {
      std::lock_guard lock(mutex);
      const auto now = util::now();
      auto keep = std::stable_partition(idle.begin(), idle.end(), [&](const auto& e) { return !expired(*e, now); });
      for (auto it = keep; it != idle.end(); ++it) doomed.push_back(std::move(*it));
      idle.erase(keep, idle.end());
      total -= doomed.size();
      if (!doomed.empty()) available.notify_all();
    }
    // Closed outside the lock: closing the last one checkpoints the WAL.
    for (auto& e : doomed) close(std::move(e));
    fill();
  }

  void give_back(std::unique_ptr<Entry> entry) {
    bool healthy = true;
    if (entry->conn.in_transaction()) {
      healthy = entry->conn.exec("ROLLBACK").has_value() && !entry->conn.in_transaction();
    }
    if (!healthy) {
      entry.reset();
      std::lock_guard lock(mutex);
      --total;
      available.notify_one();
      return;
    }
    if (hooks.after_large_write && entry->conn.total_changes() - entry->changes_at_checkout >= hooks.large_write_rows) {
      hooks.after_large_write(entry->conn);
    }
    entry->idle_since = util::now();
    std::lock_guard lock(mutex);
    idle.push_back(std::move(entry));
    available.notify_one();
  }
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "db";

bool passes_validity_test(Connection& conn) { return conn.query_value<std::int64_t>("SELECT 1").has_value(); }

}  // namespace

DbResult<std::shared_ptr<ConnectionPool>> ConnectionPool::build(Opener opener, PoolConfig config, PoolHooks hooks) {
  auto shared = std::make_shared<detail::PoolShared>();
  shared->opener = std::move(opener);
  shared->config = config;
  shared->hooks = std::move(hooks);

  const auto deadline = detail::SteadyClock::now() + config.connection_timeout;
  auto backoff = std::chrono::milliseconds(10);
  for (;;) {
    shared->fill();
    {
      std::lock_guard lock(shared->mutex);
      if (shared->total >= config.max_size) break;
    }
    const auto now = detail::SteadyClock::now();
    if (now >= deadline) {
      std::lock_guard lock(shared->mutex);
      return std::unexpected(DbError::pool(shared->timeout_text()));
    }
    std::this_thread::sleep_for(std::min<detail::SteadyClock::duration>(backoff, deadline - now));
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }

  std::shared_ptr<ConnectionPool> pool(new ConnectionPool());
  pool->shared_ = shared;
  // The worker holds the pool only weakly and sleeps interruptibly, so
  // dropping the pool (or quitting) never waits for it.
  pool->housekeeper_ = util::WorkerHandle(
      [weak = std::weak_ptr<detail::PoolShared>(shared), interval = config.housekeeping_interval](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        while (!st.stop_requested()) {
          cv.wait_for(lock, st, interval, [] { return false; });
          if (st.stop_requested()) return;
          auto s = weak.lock();
          if (!s) return;
          s->housekeeping();
        }
      });
  return pool;
}

ConnectionPool::~ConnectionPool() = default;

const PoolConfig& ConnectionPool::config() const { return shared_->config; }

ConnectionPool::State ConnectionPool::state() const {
  std::lock_guard lock(shared_->mutex);
  return State{shared_->total, shared_->idle.size()};
}

void ConnectionPool::run_housekeeping() { shared_->housekeeping(); }

DbResult<PooledConnection> ConnectionPool::get() { return get(shared_->config.connection_timeout); }

DbResult<PooledConnection> ConnectionPool::get(std::chrono::milliseconds timeout) {
  auto& s = *shared_;
  const auto deadline = detail::SteadyClock::now() + timeout;
  auto backoff = std::chrono::milliseconds(10);
  std::unique_lock lock(s.mutex);
  for (;;) {
    while (!s.idle.empty()) {
      auto entry = std::move(s.idle.back());
      s.idle.pop_back();
      const bool fresh = !s.expired(*entry, util::now());
      lock.unlock();
      if (fresh && (!s.config.test_on_checkout || passes_validity_test(entry->conn))) {
        entry->changes_at_checkout = entry->conn.total_changes();
        return PooledConnection(shared_, std::move(entry));
      }
      // Closed outside the lock; a replacement is opened below.
      if (fresh) {
        entry.reset();
      } else {
        s.close(std::move(entry));
      }
      lock.lock();
      --s.total;
    }

    if (s.total < s.config.max_size) {
      ++s.total;
      lock.unlock();
      auto opened = s.open_one();
      if (opened) {
        lock.lock();
        s.last_error.reset();
        lock.unlock();
        (*opened)->changes_at_checkout = (*opened)->conn.total_changes();
        return PooledConnection(shared_, std::move(*opened));
      }
      log::warn(kTarget, "pooled connection could not be opened", {{"error", log::display(opened.error().message)}});
      lock.lock();
      --s.total;
      s.last_error = opened.error().message;
      s.available.notify_all();
      // Try again after a short pause, unless a connection comes back first.
      const auto retry_at = std::min(deadline, detail::SteadyClock::now() + backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      s.available.wait_until(lock, retry_at, [&] { return !s.idle.empty(); });
      if (s.idle.empty() && detail::SteadyClock::now() >= deadline) {
        return std::unexpected(DbError::pool(s.timeout_text()));
      }
      continue;
    }

    if (!s.available.wait_until(lock, deadline,
                                [&] { return !s.idle.empty() || s.total < s.config.max_size; })) {
      return std::unexpected(DbError::pool(s.timeout_text()));
    }
  }
}

// ---------------------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolShared> pool, std::unique_ptr<Entry> entry)
    : pool_(std::move(pool)), entry_(std::move(entry)) {}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (entry_ && pool_) pool_->give_back(std::move(entry_));
  entry_.reset();
  pool_.reset();
}

Connection& PooledConnection::operator*() const { return entry_->conn; }
Connection* PooledConnection::operator->() const { return &entry_->conn; }

DbResult<PooledConnection> pooled_connection(const PoolHandle& db) {
  if (!db.pool) return std::unexpected(DbError::pool("the database has no connection pool"));
  return db.pool->get();
}

DbResult<PooledConnection> pooled_connection(const DatabaseHandle& db) {
  if (!db.pool) return std::unexpected(DbError::pool("the database has no connection pool"));
  return db.pool->get();
}

}  // namespace tolvarin::db
