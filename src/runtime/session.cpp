#include "runtime/session.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "database/pool.h"

namespace tolvarin::app {

CommandResult<db::PoolHandle> require_unlocked_database(AppState& state) {
  std::optional<db::PoolHandle> handle;
  {
    auto guard = state.database.lock();
    if (guard->has_value()) handle = (*guard)->pool_handle();
  }
  if (!handle) return std::unexpected(CommandError::unauthorized("require_unlocked_database"));
  return std::move(*handle);
}

std::optional<util::Key32> copy_master_key(AppState& state) {
  auto guard = state.database.lock();
  if (!guard->has_value()) return std::nullopt;
  return (*guard)->master_key;
}

namespace {

template <class Worker>
void stop_worker(util::Slot<std::shared_ptr<Worker>>& slot) {
  auto guard = slot.lock();
  std::optional<std::shared_ptr<Worker>> handle = std::exchange(*guard, std::nullopt);
  if (handle && *handle) (*handle)->stop();
  // Dropping the handle here drops the state's queue sender.
}

template <class T>
void release(util::Slot<T>& slot) {
  auto guard = slot.lock();
  std::optional<T> value = std::exchange(*guard, std::nullopt);
}

}  // namespace

void teardown_unlocked_session(AppState& state) {
  stop_worker(state.search_worker);
  stop_worker(state.embedding_worker);
  release(state.search_index);
  release(state.embedder);
  // The backup worker is waited for below, once the database slot is empty:
  // it uses the database, the pool, the event sink and this state, none of
  // which may go while it still runs.
  std::shared_ptr<backup::BackupWorkerThread> backup_thread;
  {
    auto guard = state.backup_worker.lock();
    std::optional<backup::BackupWorkerHandle> handle = std::exchange(*guard, std::nullopt);
    if (handle) {
      // A backup in progress gives up at its next step.
      if (handle->context) handle->context->stopping = true;
      // Waits for room when the channel is full; a worker that already ended
      // (closed channel) is ignored.
      (void)handle->commands.send(backup::BackupWorkerCommand::Shutdown);
      backup_thread = std::move(handle->thread);
    }
  }
  {
    auto guard = state.calendar_sync_worker.lock();
    std::optional<calendar_sync::CalendarSyncHandle> handle = std::exchange(*guard, std::nullopt);
    if (handle) calendar_sync::stop_calendar_sync_worker(*handle);
  }
  state.vector_index.clear();
  state.crypto_transport->zeroize();
  std::optional<db::DatabaseHandle> handle;
  {
    auto guard = state.database.lock();
    handle = std::exchange(*guard, std::nullopt);
    state.unlocked_with_recovery_code = false;
  }
  // No slot lock is held here: the worker's last steps (the guard, the
  // blocking pool, its events) can all still complete.
  if (backup_thread) backup_thread->wait_for_end();
  // The lock does not wait for the rest of the ended session: a command
  // that passed the guard finishes its work on the pool, and the note
  // workers, told to stop, end their step on it. The pool closes (and the
  // key it keeps to open connections goes) with the last of them; only its
  // own upkeep ends now, so the ended session starts nothing more on the
  // file.
  if (handle) retire_database(state, *handle);
  // The handle (its key copy wiped, its share of the pool released) goes
  // after the slot's lock is let go.
  handle.reset();
}

void retire_database(AppState& state, const db::DatabaseHandle& handle) {
  if (!handle.pool) return;
  handle.pool->retire();
  auto ended = state.ended_pools.lock();
  std::erase_if(*ended, [](const db::PoolEnd& e) { return e.ended(); });
  ended->push_back(handle.pool->end_watch());
}

bool wait_for_ended_sessions(AppState& state, std::chrono::milliseconds limit) {
  std::vector<db::PoolEnd> pending = *state.ended_pools.lock();
  const auto until = std::chrono::steady_clock::now() + limit;
  for (const db::PoolEnd& pool : pending) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!pool.wait_for(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  std::erase_if(*state.ended_pools.lock(), [](const db::PoolEnd& e) { return e.ended(); });
  return true;
}

}  // namespace tolvarin::app
