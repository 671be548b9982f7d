#pragma once
// The guard every data command passes first, and the one common stop of the
// unlocked session (locking the database, restoring a backup).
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
// waited on for room), and closes the database's pool: its upkeep is cut
// short, the connections in use are waited for, then all are closed, so
// that nothing of the session touches the database after it returns. Waits
// for no other worker's thread (one stuck outside the database finds the
// pool closed). Harmless on a locked session. Not for the backup worker's
// own thread, nor for one holding a pooled connection.
void teardown_unlocked_session(AppState& state);

}  // namespace tolvarin::app
