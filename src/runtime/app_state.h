#pragma once
// The one application state, built by the setup step and reached by every
// command. The session slots are empty while the database is locked; unlock
// fills them and the session's teardown empties them again. Every slot is a
// plain mutex held only to copy, store or take its value.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/handle.h"
#include "services/ai/session_workers.h"
#include "services/ai/vector_index.h"
#include "services/auth_http/account.h"
#include "services/auth_http/api_client.h"
#include "services/backup/crypto_transport.h"
#include "services/backup/worker_handle.h"
#include "services/calendar_sync/worker_handle.h"
#include "services/sidecar/manager.h"
#include "util/slot.h"

namespace tolvarin::app {

// The values that do not change after setup.
struct AppStateInit {
  std::filesystem::path db_path;
  std::filesystem::path diagnostics_dir;
  std::filesystem::path log_dir;
  std::string portal_base_url;
  std::string api_base_url;
  std::shared_ptr<std::atomic<bool>> telemetry_consent;
  std::filesystem::path keys_dir;
  // The account (files, tokens, authenticated client); when none is given, one
  // whose folder is unknown, so that every account operation answers
  // "configuration unavailable".
  std::shared_ptr<auth_http::Account> account;
  // Where the shipped sidecars are; empty: the folder of the executable.
  std::filesystem::path sidecar_dir;
};

struct AppState : std::enable_shared_from_this<AppState> {
  explicit AppState(AppStateInit init);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // In declaration order, as the setup builds them.
  util::Slot<db::DatabaseHandle> database;
  // True while the open database was unlocked with a recovery code and its
  // password has not been set anew since: the one session in which the
  // password may be replaced without the current one. Read and written only
  // under the lock of `database`, together with the handle it describes.
  bool unlocked_with_recovery_code = false;
  // Serialises every operation that opens, creates, converts, re-seals or
  // deletes the database files (unlock, recovery unlock, first-run creation,
  // reset, password and recovery-code changes): a reset can then never delete
  // a file an unlock is opening, nor a key file be written beside a database
  // that is being deleted. Taken before any slot lock, never inside one.
  std::mutex lifecycle;
  // Set while a restore replaces the database files: unlocking, creating and
  // resetting are refused meanwhile (the session slots are empty, so every
  // data command is refused by the guard).
  std::atomic<bool> restore_running{false};
  // The pools of ended sessions, watched until they close: a command or a
  // worker of a session may still be finishing on its pool after the lock
  // has answered, and what replaces or deletes the database files waits
  // for them first.
  util::Locked<std::vector<db::PoolEnd>> ended_pools;
  const std::filesystem::path db_path;
  const std::filesystem::path diagnostics_dir;
  const std::filesystem::path log_dir;
  util::Slot<std::shared_ptr<ai::SearchWorkerHandle>> search_worker;
  util::Slot<std::shared_ptr<ai::SearchIndex>> search_index;
  util::Slot<std::shared_ptr<ai::EmbeddingWorkerHandle>> embedding_worker;
  util::Slot<std::shared_ptr<ai::EmbeddingProvider>> embedder;
  const ai::VectorIndex vector_index;
  // Its own locks; it lives across lock and unlock.
  const std::shared_ptr<sidecar::SidecarManager> sidecars;
  const std::string portal_base_url;
  const std::string api_base_url;
  // The one consent flag of the process, shared with the telemetry hook;
  // read and written atomically, without a lock.
  const std::shared_ptr<std::atomic<bool>> telemetry_consent;
  util::Slot<backup::BackupWorkerHandle> backup_worker;
  util::Slot<calendar_sync::CalendarSyncHandle> calendar_sync_worker;
  const std::shared_ptr<backup::CryptoTransport> crypto_transport;
  const std::shared_ptr<auth_http::Account> account;
  // The one authenticated client for the maker's services (the account's).
  const std::shared_ptr<auth_http::AuthHttpClient> api_client;
};

}  // namespace tolvarin::app
