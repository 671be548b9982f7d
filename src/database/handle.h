#pragma once
// The open database. The state keeps it whole (its path, the shared pool of
// keyed connections and a copy of the master key that wipes itself); what
// commands, services and workers get is a PoolHandle: the path and a share of
// the pool, never the key. The few commands that need the key (a new
// password, a recovery code, the backup key) copy it on their own.
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "util/secret.h"

namespace tolvarin::db {

class ConnectionPool;

namespace detail {
struct PoolEndSignal;
}

// Tells whether a connection pool has ended: every one of its connections
// closed and what it kept to open more (the key) let go. That is when the
// last share of the pool and the last connection lent from it are gone.
class PoolEnd {
 public:
  // Watches no pool: ended.
  PoolEnd() = default;
  [[nodiscard]] bool ended() const;
  // Waits at most `limit`; whether the pool has ended.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds limit) const;

 private:
  friend class ConnectionPool;
  explicit PoolEnd(std::shared_ptr<detail::PoolEndSignal> signal) : signal_(std::move(signal)) {}
  std::shared_ptr<detail::PoolEndSignal> signal_;
};

// A share of the open database's pool. Every command works on its own copy,
// so AppState's slot lock is held only while copying.
struct PoolHandle {
  std::filesystem::path path;
  std::shared_ptr<ConnectionPool> pool;
};

struct DatabaseHandle {
  std::filesystem::path path;
  std::shared_ptr<ConnectionPool> pool;
  util::Key32 master_key;

  PoolHandle pool_handle() const { return {path, pool}; }
};

}  // namespace tolvarin::db
