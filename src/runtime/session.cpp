#include "runtime/session.h"

#include <optional>
#include <utility>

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
  // Nothing of the ended session touches the database once the lock has
  // answered: the pool lends no connection any more, its upkeep (the
  // planner's statistics) is cut short, and the work that holds a
  // connection (a command that passed the guard, a worker finishing its
  // step) ends before its connections close. Workers still holding a share
  // of the pool find it closed.
  if (handle && handle->pool) handle->pool->close();
  // The handle (its key copy wiped, its share of the pool released) goes
  // after the slot's lock is let go.
  handle.reset();
}

}  // namespace tolvarin::app
