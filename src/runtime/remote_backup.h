#pragma once
// Backups on the backup service: the push of a fresh backup (by the
// practitioner or after a managed run), the account's list, the restore of
// one snapshot, and the recovery of a cloud backup on a computer without a
// database (with the account's login alone). Every failure is a text the
// interface shows as it is.
#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "runtime/app_state.h"
#include "services/backup/remote_client.h"
#include "services/backup/remote_snapshot.h"
#include "services/backup/rollback.h"

namespace tolvarin::app {

// How many snapshots the push keeps on the service (the newest by created_at).
inline constexpr std::size_t kRemoteSnapshotsKept = 5;

// The account's subject, as the backup protocol names it.
[[nodiscard]] std::expected<std::string, std::string> current_license_sub(AppState& state);

// A fresh backup uploaded as a new snapshot, then the service pruned to the
// newest 5; the new snapshot's id. "clé locale absente" while no signing key
// is loaded (before any request), and also when a lock took the key away
// while the push ran. `stop`, when given (the backup worker's), ends the
// push at its next step once set: the container's making, every request and
// every wait between attempts look at it, an upload under way is cut off,
// and the push fails with backup::kBackupInterrupted, having completed no
// snapshot. Once completed, the snapshot stands: a stop then only leaves
// the pruning to the next push.
[[nodiscard]] std::expected<std::string, std::string> push_remote_backup(AppState& state,
                                                                         const std::atomic<bool>* stop = nullptr);

// The account's snapshots in the service's order.
[[nodiscard]] std::expected<std::vector<backup::RemoteSnapshot>, std::string> list_remote_backups(AppState& state);

// Downloads the snapshot, checks its digest and restores it; the application
// is locked afterwards, whatever the outcome of the restore.
[[nodiscard]] std::expected<backup::RestoreDone, std::string> restore_remote_backup(AppState& state,
                                                                                    const std::string& snapshot_id,
                                                                                    const std::string& password);

// Without a database or signing key: the list through the account's login.
[[nodiscard]] std::expected<std::vector<backup::RemoteSnapshot>, std::string> list_recoverable_backups(AppState& state);
[[nodiscard]] std::expected<backup::RestoreDone, std::string> restore_from_cloud_onboarding(
    AppState& state, const std::string& snapshot_id, const std::string& password);

// The snapshots beyond the newest `keep` by created_at (compared byte by
// byte, greatest first; equal times keep the service's order), in that order.
std::vector<backup::RemoteSnapshot> snapshots_to_prune(std::vector<backup::RemoteSnapshot> listed, std::size_t keep);

// The most recent snapshot by created_at (the first of equals), if any.
std::optional<backup::RemoteSnapshot> latest_snapshot(const std::vector<backup::RemoteSnapshot>& listed);

}  // namespace tolvarin::app
