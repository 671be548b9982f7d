#pragma once
// The guard every data command passes first, and the one common stop of the
// unlocked session (locking the database, restoring a backup).
#include <chrono>
#include <optional>

#include "database/handle.h"
#include "runtime/app_state.h"
#include "util/command_error.h"
#include "util/secret.h"

namespace tolvarin::app {

// The caller's own share of the open database's pool (with its path; never
// the master key), or Unauthorized "[require_unlocked_database] unauthorized"
// while the database is locked. The slot's lock is held only for the copy.
[[nodiscard]] CommandResult<db::PoolHandle> require_unlocked_database(AppState& state);

// A copy of the open database's master key (the caller's to wipe; a Key32
// wipes itself), or nullopt while the database is locked. The slot's lock is
// held only for the copy. Only the commands that need the key itself (a new
// password, a recovery code, the backup key) call it.
[[nodiscard]] std::optional<util::Key32> copy_master_key(AppState& state);

// Stops everything the unlock started, one slot at a time and strictly in this
// order: cancel the full-text worker, cancel the embedding worker, release the
// full-text index and the embedding provider, tell the backup worker and the
// calendar-sync worker to shut down, clear the vector index, wipe the signing
// keys, empty the database slot (forgetting whether it had been unlocked with
// a recovery code). Then waits for the backup worker to end, after its
// backup in progress has given up at its next step (a full backup channel is
// waited on for room), and retires the database's pool: its upkeep ends at
// once, while whoever still holds a share (a command that passed the guard,
// a note worker ending its step) finishes on it; the pool closes with the
// last of them, and wait_for_ended_sessions tells when. Waits for no other
// worker's thread. Harmless on a locked session. Not for the backup
// worker's own thread.
void teardown_unlocked_session(AppState& state);

// Retires the pool of a database taken out of the state (see
// ConnectionPool::retire) and watches it until it closes.
void retire_database(AppState& state, const db::DatabaseHandle& handle);

// Waits, at most `limit`, until the pools of every ended session have closed
// (their last command or worker has let go): nothing of them touches the
// database files any more. Whether they all have. For what replaces or
// deletes those files.
[[nodiscard]] bool wait_for_ended_sessions(AppState& state, std::chrono::milliseconds limit);

// How long a restore or a reset waits for them: far beyond a command's work
// (its checkout alone may wait 30 s) or a worker's step, which end within
// moments once the session is locked.
inline constexpr std::chrono::minutes kEndedSessionsWait{10};

}  // namespace tolvarin::app
