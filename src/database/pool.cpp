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
  // The pool's generation when it was opened: an older one is replaced.
  std::uint64_t generation = 0;
};

namespace detail {

struct PoolEndSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

// Says that the pool has ended once everything else of it is gone: the
// first member of the pool's shared part, so the last one destroyed.
struct EndNotice {
  std::shared_ptr<PoolEndSignal> signal = std::make_shared<PoolEndSignal>();
  EndNotice() = default;
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;
  ~EndNotice() {
    {
      std::lock_guard lock(signal->mutex);
      signal->ended = true;
    }
    signal->changed.notify_all();
  }
};

using Entry = PooledConnection::Entry;
using SteadyClock = std::chrono::steady_clock;

// How the pool's own thread is woken for upkeep. Shared with that thread
// apart from the pool, which the thread holds only weakly while it sleeps.
struct UpkeepSignal {
  std::mutex mutex;
  std::condition_variable_any wake;
  // When the upkeep asked for is due (none asked: nullopt).
  std::optional<SteadyClock::time_point> due;

  void request(std::chrono::milliseconds delay = {}) {
    {
      std::lock_guard lock(mutex);
      const auto at = SteadyClock::now() + delay;
      due = due ? std::min(*due, at) : at;
    }
    wake.notify_all();
  }
};

struct PoolShared {
  // Declared first: it tells of the end once the connections (and the
  // opener with its key) are gone.
  EndNotice end_notice;
  ConnectionPool::Opener opener;
  PoolConfig config;
  PoolHooks hooks;
  std::shared_ptr<UpkeepSignal> upkeep = std::make_shared<UpkeepSignal>();

  mutable std::mutex mutex;
  // An idle connection, room to open one, the pool closed, or (for close())
  // the last connection back.
  std::condition_variable available;
  std::vector<std::unique_ptr<Entry>> idle;
  std::size_t total = 0;  // open (idle or out) plus being opened
  std::optional<std::string> last_error;
  bool closed = false;
  // What the upkeep hook watches: the pool is retired or closing.
  std::atomic<bool> closing{false};
  std::uint64_t generation = 0;
  const Connection* maintaining = nullptr;  // the upkeep's connection while it runs

  bool expired(const Entry& e, util::SystemTime now) const {
    return e.generation != generation || now - e.created >= config.max_lifetime ||
           now - e.idle_since >= config.idle_timeout;
  }

  SqlResult<std::unique_ptr<Entry>> open_one() const {
    auto conn = opener();
    if (!conn) return std::unexpected(std::move(conn.error()));
    const auto now = util::now();
    std::lock_guard lock(mutex);
    return std::make_unique<Entry>(Entry{std::move(*conn), now, now, 0, generation});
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
        if (closed || total >= config.max_size) return;
        ++total;
      }
      auto opened = open_one();
      std::lock_guard lock(mutex);
      if (!opened || closed) {
        --total;
        if (!opened) last_error = opened.error().message;
        available.notify_all();
        return;
      }
      last_error.reset();
      idle.push_back(std::move(*opened));
      available.notify_all();
    }
  }

  // Takes the idle connections that are past their time (or of an older
  // generation) out of the pool; closed by the caller, outside the lock.
  std::vector<std::unique_ptr<Entry>> take_expired() {
    std::vector<std::unique_ptr<Entry>> doomed;
    std::lock_guard lock(mutex);
    const auto now = util::now();
    auto keep = std::stable_partition(idle.begin(), idle.end(), [&](const auto& e) { return !expired(*e, now); });
    for (auto it = keep; it != idle.end(); ++it) doomed.push_back(std::move(*it));
    idle.erase(keep, idle.end());
    total -= doomed.size();
    if (!doomed.empty()) available.notify_all();
    return doomed;
  }

  void housekeeping() {
    // Closed outside the lock, then replaced.
    take_expired().clear();
    fill();
  }

  void give_back(std::unique_ptr<Entry> entry) {
    bool healthy = true;
    if (entry->conn.in_transaction()) {
      healthy = entry->conn.exec("ROLLBACK").has_value() && !entry->conn.in_transaction();
    }
    const bool large_write =
        healthy && entry->conn.total_changes() - entry->changes_at_checkout >= hooks.large_write_rows;
    entry->idle_since = util::now();
    {
      std::lock_guard lock(mutex);
      if (healthy && !closed && entry->generation == generation) {
        idle.push_back(std::move(entry));
        available.notify_all();
      }
    }
    if (entry) {
      // A broken connection, one of an older generation, or any once the
      // pool is closed: closed outside the lock, and only then counted out,
      // so that close() returns once it is really closed.
      entry.reset();
      std::lock_guard lock(mutex);
      --total;
      available.notify_all();
    }
    if (large_write && hooks.maintain && config.background_upkeep) upkeep->request();
  }
};

}  // namespace detail

namespace {

constexpr std::string_view kPoolTarget = "db";
constexpr std::string_view kClosedText = "connection pool closed";

bool passes_validity_test(Connection& conn) { return conn.query_value<std::int64_t>("SELECT 1").has_value(); }

// The upkeep hook once, on a connection of the pool; when it changed what
// connections read at their start, every connection is replaced: the idle
// ones at once, the others as they come back.
void run_upkeep(const std::shared_ptr<detail::PoolShared>& shared, DbResult<PooledConnection> conn) {
  auto& s = *shared;
  if (!conn) {
    if (!s.closing) {
      log::warn(kPoolTarget, "pool upkeep skipped", {{"error", log::display(conn.error().display())}});
    }
    return;
  }
  bool renew = false;
  {
    const PooledConnection held = std::move(*conn);
    {
      std::lock_guard lock(s.mutex);
      if (s.closed || s.closing) return;
      s.maintaining = &held.get();
    }
    renew = s.hooks.maintain(held.get(), s.closing);
    {
      std::lock_guard lock(s.mutex);
      s.maintaining = nullptr;
      if (renew) ++s.generation;
    }
    // An interrupt from the retire or the close may have come after the
    // hook's last statement, and would stay on the connection until its
    // next one: its next user's wait for the write lock would end at once,
    // and a last close would skip its final checkpoint. A statement clears it.
    if (s.closing) (void)held->exec("SELECT 1");
  }
  if (renew) s.housekeeping();
}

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
  // The worker holds the pool only weakly while it sleeps, and its sleep is
  // interruptible, so dropping the pool (or quitting) never waits for it;
  // close() stops it and waits for its upkeep to be cut short.
  pool->upkeep_ = util::WorkerHandle([weak = std::weak_ptr<detail::PoolShared>(shared), signal = shared->upkeep,
                                      interval = config.housekeeping_interval](std::stop_token st) {
    auto next_housekeeping = detail::SteadyClock::now() + interval;
    std::unique_lock lock(signal->mutex);
    for (;;) {
      // A new ask wakes it too: it may be due sooner than the wake-up.
      const auto asked = signal->due;
      const auto wake_at = asked ? std::min(*asked, next_housekeeping) : next_housekeeping;
      signal->wake.wait_until(lock, st, wake_at, [&] { return signal->due != asked; });
      if (st.stop_requested()) return;
      const auto now = detail::SteadyClock::now();
      const bool upkeep = signal->due && *signal->due <= now;
      if (upkeep) signal->due.reset();
      const bool housekeeping = now >= next_housekeeping;
      lock.unlock();
      {
        auto s = weak.lock();
        if (!s) return;
        if (upkeep && s->hooks.maintain && s->config.background_upkeep) {
          run_upkeep(s, checkout(s, s->config.connection_timeout, /*for_upkeep=*/true));
        }
        if (housekeeping) s->housekeeping();
      }
      if (housekeeping) next_housekeeping = detail::SteadyClock::now() + interval;
      lock.lock();
    }
  });
  return pool;
}

// The last share of the pool gone: its upkeep ends as at close(), but a
// connection still out is not waited for (its holder may be this very
// thread); it is closed when it comes back.
ConnectionPool::~ConnectionPool() { end(/*wait_for_users=*/false); }

const PoolConfig& ConnectionPool::config() const { return shared_->config; }

ConnectionPool::State ConnectionPool::state() const {
  std::lock_guard lock(shared_->mutex);
  return State{shared_->total, shared_->idle.size()};
}

void ConnectionPool::run_housekeeping() { shared_->housekeeping(); }

void ConnectionPool::request_maintenance(std::chrono::milliseconds delay) { shared_->upkeep->request(delay); }

void ConnectionPool::close() { end(/*wait_for_users=*/true); }

void ConnectionPool::retire() {
  if (!shared_) return;
  auto& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    s.closing = true;
    if (s.maintaining != nullptr) s.maintaining->interrupt();
    // The upkeep may be waiting for a connection.
    s.available.notify_all();
  }
  upkeep_.request_stop();
}

PoolEnd ConnectionPool::end_watch() const { return shared_ ? PoolEnd(shared_->end_notice.signal) : PoolEnd(); }

void ConnectionPool::end(bool wait_for_users) {
  if (!shared_) return;
  auto& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    s.closed = true;
    s.closing = true;
    if (s.maintaining != nullptr) s.maintaining->interrupt();
    s.available.notify_all();
  }
  upkeep_.stop_and_wait();
  std::vector<std::unique_ptr<detail::Entry>> doomed;
  {
    std::unique_lock lock(s.mutex);
    if (wait_for_users) s.available.wait(lock, [&] { return s.total == s.idle.size(); });
    doomed = std::move(s.idle);
    s.idle.clear();
    s.total -= doomed.size();
  }
  // Closed outside the lock; the last one checkpoints the WAL.
  doomed.clear();
}

DbResult<PooledConnection> ConnectionPool::get() { return get(shared_->config.connection_timeout); }

DbResult<PooledConnection> ConnectionPool::get(std::chrono::milliseconds timeout) { return checkout(shared_, timeout); }

DbResult<PooledConnection> ConnectionPool::checkout(const std::shared_ptr<detail::PoolShared>& shared,
                                                    std::chrono::milliseconds timeout, bool for_upkeep) {
  auto& s = *shared;
  const auto deadline = detail::SteadyClock::now() + timeout;
  auto backoff = std::chrono::milliseconds(10);
  std::unique_lock lock(s.mutex);
  const auto refused = [&] { return s.closed || (for_upkeep && s.closing); };
  for (;;) {
    if (refused()) return std::unexpected(DbError::pool(std::string(kClosedText)));
    while (!s.idle.empty()) {
      auto entry = std::move(s.idle.back());
      s.idle.pop_back();
      const bool fresh = !s.expired(*entry, util::now());
      lock.unlock();
      if (fresh && (!s.config.test_on_checkout || passes_validity_test(entry->conn))) {
        entry->changes_at_checkout = entry->conn.total_changes();
        return PooledConnection(shared, std::move(entry));
      }
      // Closed outside the lock; a replacement is opened below.
      entry.reset();
      lock.lock();
      --s.total;
      s.available.notify_all();
      if (refused()) return std::unexpected(DbError::pool(std::string(kClosedText)));
    }

    if (s.total < s.config.max_size) {
      ++s.total;
      lock.unlock();
      auto opened = s.open_one();
      if (opened) {
        lock.lock();
        s.last_error.reset();
        if (refused()) {
          --s.total;
          s.available.notify_all();
          return std::unexpected(DbError::pool(std::string(kClosedText)));
        }
        lock.unlock();
        (*opened)->changes_at_checkout = (*opened)->conn.total_changes();
        return PooledConnection(shared, std::move(*opened));
      }
      log::warn(kPoolTarget, "pooled connection could not be opened",
                {{"error", log::display(opened.error().message)}});
      lock.lock();
      --s.total;
      s.last_error = opened.error().message;
      s.available.notify_all();
      // Try again after a short pause, unless a connection comes back first.
      const auto retry_at = std::min(deadline, detail::SteadyClock::now() + backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      s.available.wait_until(lock, retry_at, [&] { return !s.idle.empty() || refused(); });
      if (s.idle.empty() && !refused() && detail::SteadyClock::now() >= deadline) {
        return std::unexpected(DbError::pool(s.timeout_text()));
      }
      continue;
    }

    if (!s.available.wait_until(lock, deadline,
                                [&] { return refused() || !s.idle.empty() || s.total < s.config.max_size; })) {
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

bool PoolEnd::ended() const {
  if (!signal_) return true;
  std::lock_guard lock(signal_->mutex);
  return signal_->ended;
}

bool PoolEnd::wait_for(std::chrono::milliseconds limit) const {
  if (!signal_) return true;
  std::unique_lock lock(signal_->mutex);
  return signal_->changed.wait_for(lock, limit, [&] { return signal_->ended; });
}

DbResult<PooledConnection> pooled_connection(const PoolHandle& db) {
  if (!db.pool) return std::unexpected(DbError::pool("the database has no connection pool"));
  return db.pool->get();
}

DbResult<PooledConnection> pooled_connection(const DatabaseHandle& db) {
  if (!db.pool) return std::unexpected(DbError::pool("the database has no connection pool"));
  return db.pool->get();
}

}  // namespace tolvarin::db
