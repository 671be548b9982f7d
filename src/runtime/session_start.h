#pragma once
// The start of the unlocked session's services, in its fixed order, once the
// unlock has stored the open database in the state:
//
//    1  copy the open database ("database not initialized after unlock" when
//       it was locked meanwhile)
//    2  open or create the full-text index      3  park it in `search_index`
//    4  rebuild the in-memory vector index      5  resolve the model cache
//    6  start the embedding worker, queue a full rebuild, park it
//    7  start the full-text worker, queue a full rebuild, park it
//    8  log "unlock_database succeeded" with the request id
//    9  derive the backup key, start the backup worker, park it
//       ("db unavailable after unlock" when locked meanwhile)
//   10  load (or first generate) the practitioner's signing key pair; a key
//       file that does not open is replaced by a new pair, a missing public
//       file is rebuilt from the seed (the registered key stays valid)
//   11  start the calendar-sync worker, park it
//       ("db unavailable after unlock" when locked meanwhile)
//
// Each service comes from the subsystem that owns it through one member of
// SessionServices. A member left empty is a service not built yet: its step
// does nothing at all (no work, no log event), while the order, the checks of
// the database slot and the rejections stay as they are. Nothing started here
// is stopped when a later step rejects; the session's teardown stops it all.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "database/handle.h"
#include "runtime/app_handle.h"
#include "runtime/app_state.h"
#include "services/ai/session_workers.h"
#include "services/ai/vector_index.h"
#include "services/backup/crypto_transport.h"
#include "services/backup/worker_handle.h"
#include "services/calendar_sync/worker_handle.h"

namespace tolvarin::app {

struct SessionServices {
  // Steps 2-3 (note search): opens or creates the full-text index beside the
  // database. The error is its display text and rejects the unlock.
  std::function<std::expected<std::shared_ptr<ai::SearchIndex>, std::string>(const db::PoolHandle&,
                                                                             const std::filesystem::path& db_path)>
      open_search_index;

  // Step 4 (note search): loads the stored embeddings into the holder. The
  // error is its display text and rejects the unlock.
  std::function<std::expected<void, std::string>(const ai::VectorIndex&, const db::PoolHandle&)> rebuild_vector_index;

  // Step 6 (note search): starts the embedding worker, then queues RebuildAll
  // (waiting for room; the error is logged, not returned).
  struct EmbeddingWorker {
    // `publish` puts the provider, once its model is loaded, where the global
    // search finds it.
    std::function<std::shared_ptr<ai::EmbeddingWorkerHandle>(
        const db::PoolHandle&, const ai::VectorIndex&, std::shared_ptr<AppHandle>, const std::filesystem::path& db_path,
        const std::filesystem::path& model_cache, std::function<void(std::shared_ptr<ai::EmbeddingProvider>)> publish)>
        start;
    std::function<std::expected<void, std::string>(ai::EmbeddingWorkerHandle&)> enqueue_rebuild_all;
  } embedding_worker;

  // Step 7 (note search): starts the full-text worker on the index of step 2,
  // then queues RebuildAll (waiting for room; the error is logged).
  struct SearchWorker {
    std::function<std::shared_ptr<ai::SearchWorkerHandle>(const db::PoolHandle&, std::shared_ptr<ai::SearchIndex>)>
        start;
    std::function<std::expected<void, std::string>(ai::SearchWorkerHandle&)> enqueue_rebuild_all;
  } search_worker;

  // Step 9 (backups): starts the backup worker with the context the unlock
  // built (paths, service address, backup key).
  std::function<backup::BackupWorkerHandle(std::shared_ptr<AppHandle>, AppState&,
                                           std::shared_ptr<backup::BackupWorkerContext>)>
      start_backup_worker;

  // Step 10 (backups): writes a new key pair into the keys folder, sealed
  // under the transport key; opens the key file's contents with it.
  struct SigningKeys {
    std::function<std::expected<void, std::string>(const std::filesystem::path& keys_dir,
                                                   std::string_view transport_key)>
        generate;
    std::function<std::expected<backup::SigningKeyPair, std::string>(std::span<const std::uint8_t> key_file,
                                                                     std::string_view transport_key)>
        decrypt;
    // Writes the public key file again from a pair that opened.
    std::function<std::expected<void, std::string>(const std::filesystem::path& keys_dir,
                                                   const backup::VerifyingKey& public_key)>
        write_public;
  } signing_keys;

  // Step 11 (calendar): starts the calendar-sync worker, which reaches the
  // account API through the shared authenticated client.
  std::function<calendar_sync::CalendarSyncHandle(const db::PoolHandle&, const std::string& portal_base_url,
                                                  const std::string& api_base_url, std::shared_ptr<AppHandle>,
                                                  std::shared_ptr<const auth_http::AuthHttpClient>)>
      start_calendar_sync_worker;
};

// The services this build has. Each subsystem sets its member here when it
// is built; the rest stay empty.
const SessionServices& default_session_services();

// Runs the steps above inside the unlock; the rejection text is the unlock's.
[[nodiscard]] std::expected<void, std::string> start_session_services(
    const std::shared_ptr<AppHandle>& app, AppState& state, std::string_view request_id,
    const SessionServices& services = default_session_services());

}  // namespace tolvarin::app
