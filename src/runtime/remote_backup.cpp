#include "runtime/remote_backup.h"

#include <algorithm>

#include "runtime/backup_session.h"
#include "services/backup/enrollment.h"
#include "services/backup/recovery_client.h"
#include "services/backup/restore.h"
#include "services/backup/temp_folder.h"
#include "util/log.h"
#include "util/sha256.h"

namespace tolvarin::app {
namespace {

constexpr std::string_view kRemoteBackupTarget = "backup";
constexpr std::string_view kNoLocalKey = "clé locale absente";

std::string integrity_text(const std::string& expected, const std::string& computed) {
  return "intégrité sha256 invalide (attendu " + expected + ", obtenu " + computed + ")";
}

std::expected<backup::RemoteClient, std::string> service_client(AppState& state,
                                                                const util::HttpAbort& cancelled = {}) {
  auto client = backup::backup_http_client(backup::backup_service_url(state.api_base_url), state.crypto_transport);
  if (client) client->cancelled = cancelled;
  return client;
}

// The first snapshot of that id in the service's order.
std::expected<backup::RemoteSnapshot, std::string> listed_snapshot(const std::vector<backup::RemoteSnapshot>& listed,
                                                                   const std::string& snapshot_id) {
  for (const auto& s : listed) {
    if (s.snapshot_id == snapshot_id) return s;
  }
  return std::unexpected("snapshot_id introuvable: " + snapshot_id);
}

// Downloads the listed snapshot into a private temporary folder (the body is
// written as it arrives, never held whole by the transfer, and refused past
// the listed size), checks it against the listed digest and restores it. The
// folder goes once the container has been read.
template <class Download>
std::expected<backup::RestoreDone, std::string> restore_downloaded(AppState& state,
                                                                   const backup::RemoteSnapshot& snapshot,
                                                                   const std::string& password, Download download) {
  // The download stays in its private folder until the restore has read it:
  // the archive is read from the file in blocks, never whole in memory.
  auto folder = backup::TempFolder::create(backup::kRestoreStagingPrefix);
  if (!folder) return std::unexpected(folder.error().message());
  const std::filesystem::path file = folder->path() / "download.tlbackup";
  auto computed = download(file, static_cast<std::uint64_t>(std::max<std::int64_t>(snapshot.size_bytes, 0)));
  if (!computed) return std::unexpected(std::move(computed.error()));
  if (*computed != snapshot.sha256) return std::unexpected(integrity_text(snapshot.sha256, *computed));
  auto source = backup::ArtifactSource::container_file(file);
  if (!source) return std::unexpected(std::move(source.error()));
  return restore_from_artifact(state, *source, password);
}

}  // namespace

std::vector<backup::RemoteSnapshot> snapshots_to_prune(std::vector<backup::RemoteSnapshot> listed, std::size_t keep) {
  // Byte-wise: std::string compares its chars as unsigned through char_traits.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  if (listed.size() <= keep) return {};
  return {listed.begin() + static_cast<std::ptrdiff_t>(keep), listed.end()};
}

std::optional<backup::RemoteSnapshot> latest_snapshot(const std::vector<backup::RemoteSnapshot>& listed) {
  std::optional<backup::RemoteSnapshot> latest;
  for (const auto& s : listed) {
    if (!latest || s.created_at > latest->created_at) latest = s;
  }
  return latest;
}

std::expected<std::string, std::string> current_license_sub(AppState& state) {
  const std::string api = state.api_base_url;
  return backup::fetch_license_sub(*state.api_client, api);
}

std::expected<std::string, std::string> push_remote_backup(AppState& state, const std::atomic<bool>* stop) {
  auto public_key = state.crypto_transport->verifying_key();
  if (!public_key) return std::unexpected(std::string(kNoLocalKey));
  util::HttpAbort stopped;
  if (stop != nullptr) stopped = [stop] { return stop->load(); };
  // A push that the session's end cut short says so, whatever step it was
  // in, rather than the text of the request it was making.
  const auto failed = [&](std::string text) {
    if (stop != nullptr && stop->load()) return std::unexpected(std::string(backup::kBackupInterrupted));
    if (!state.crypto_transport->verifying_key()) return std::unexpected(std::string(kNoLocalKey));
    return std::unexpected(std::move(text));
  };
  const std::string api = state.api_base_url;
  const std::string service = backup::backup_service_url(api);
  const auth_http::AuthHttpClient& account = *state.api_client;

  if (auto registered = backup::register_device_key(account, service, *public_key, stopped); !registered) {
    return failed(std::move(registered.error()));
  }
  auto license_sub = backup::fetch_license_sub(account, api, stopped);
  if (!license_sub) return failed(std::move(license_sub.error()));

  // The container is made block by block into a staging folder of its own
  // and sent from there, so a practice of any size takes the same memory;
  // the folder goes with the push, whatever its outcome.
  auto staging = backup::TempFolder::create(backup::kBackupStagingPrefix);
  if (!staging) return failed("staging: " + staging.error().message());
  auto container = create_backup_file(state, staging->path(), backup_now_seconds(), stop);
  if (!container) return failed(std::move(container.error()));
  const std::string sha256 = container->sha256;
  const std::uint64_t size_bytes = container->size;

  auto client = service_client(state, stopped);
  if (!client) return failed(std::move(client.error()));
  auto init = backup::init_snapshot(*client, *license_sub, size_bytes, sha256);
  if (!init && init.error().find("KEY_NOT_FOUND") != std::string::npos) {
    if (auto again = backup::register_device_key(account, service, *public_key, stopped); !again) {
      return failed(std::move(again.error()));
    }
    init = backup::init_snapshot(*client, *license_sub, size_bytes, sha256);
  }
  if (!init) return failed(std::move(init.error()));
  if (auto put = backup::put_blob(*client, init->upload_url, container->path, size_bytes); !put)
    return failed(std::move(put.error()));
  if (auto done = backup::complete_snapshot(*client, *license_sub, init->snapshot_id); !done) {
    return failed(std::move(done.error()));
  }
  log::info(kRemoteBackupTarget, "push_remote_backup completed",
            {{"snapshot_id", init->snapshot_id}, {"size_bytes", size_bytes}});

  // Pruning cannot fail the push: a list or a deletion that fails (or that
  // a stop cuts short) leaves those snapshots for the next push.
  if (auto listed = backup::list_snapshots(*client, *license_sub)) {
    for (const auto& old : snapshots_to_prune(std::move(*listed), kRemoteSnapshotsKept)) {
      (void)backup::delete_snapshot(*client, *license_sub, old.snapshot_id);
    }
  }
  return std::move(init->snapshot_id);
}

std::expected<std::vector<backup::RemoteSnapshot>, std::string> list_remote_backups(AppState& state) {
  auto license_sub = current_license_sub(state);
  if (!license_sub) return std::unexpected(std::move(license_sub.error()));
  auto client = service_client(state);
  if (!client) return std::unexpected(std::move(client.error()));
  return backup::list_snapshots(*client, *license_sub);
}

std::expected<backup::RestoreDone, std::string> restore_remote_backup(AppState& state, const std::string& snapshot_id,
                                                                      const std::string& password) {
  auto license_sub = current_license_sub(state);
  if (!license_sub) return std::unexpected(std::move(license_sub.error()));
  auto client = service_client(state);
  if (!client) return std::unexpected(std::move(client.error()));
  auto listed = backup::list_snapshots(*client, *license_sub);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto snapshot = listed_snapshot(*listed, snapshot_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto url = backup::get_download_url(*client, *license_sub, snapshot_id);
  if (!url) return std::unexpected(std::move(url.error()));
  return restore_downloaded(state, *snapshot, password, [&](const std::filesystem::path& file, std::uint64_t max) {
    return backup::get_blob(*client, *url, file, max);
  });
}

std::expected<std::vector<backup::RemoteSnapshot>, std::string> list_recoverable_backups(AppState& state) {
  auto client = backup::recovery_http_client(backup::backup_service_url(state.api_base_url));
  if (!client) return std::unexpected(std::move(client.error()));
  return backup::recovery_list_snapshots(*client, *state.api_client);
}

std::expected<backup::RestoreDone, std::string> restore_from_cloud_onboarding(AppState& state,
                                                                              const std::string& snapshot_id,
                                                                              const std::string& password) {
  auto client = backup::recovery_http_client(backup::backup_service_url(state.api_base_url));
  if (!client) return std::unexpected(std::move(client.error()));
  auto listed = backup::recovery_list_snapshots(*client, *state.api_client);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto snapshot = listed_snapshot(*listed, snapshot_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto url = backup::recovery_download_url(*client, *state.api_client, snapshot_id);
  if (!url) return std::unexpected(std::move(url.error()));
  return restore_downloaded(state, *snapshot, password, [&](const std::filesystem::path& file, std::uint64_t max) {
    return backup::recovery_get_blob(*client, *url, file, max);
  });
}

}  // namespace tolvarin::app
