/*
 * Brings up the background work of a session whose database was just opened: note search,
 * embeddings, backups, signing keys and calendar sync, in one fixed order. The subsystems are
 * started through replaceable function objects, and the default set adapts the real ones and turns
 * their errors into text. Workers receive shares of the connection pool, and their handles are
 * parked in slots of the shared state, where the teardown finds them. The database slot is locked
 * anew for each look at it, so a session locked between two steps is noticed at a later check.
 * Some failures reject the unlock, others are only logged.
 */
#include "runtime/session_start.h"

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "database/pool.h"
#include "database/side_files.h"
#include "platform/paths.h"
#include "runtime/backup_session.h"
#include "runtime/identity.h"
#include "runtime/session.h"
#include "services/ai/embedding_worker.h"
#include "services/backup/key_derivation.h"
#include "services/backup/remote_client.h"
#include "services/backup/signing_keys.h"
#include "services/calendar_export/export.h"
#include "services/calendar_sync/worker.h"
#include "services/search/fulltext_index.h"
#include "services/search/search_worker.h"
#include "util/log.h"
#include "util/private_dirs.h"
#include "util/regular_file.h"

namespace tolvarin::app {
namespace {

// Log target of the progress lines; the warnings below go under "backup", "crypto" or "startup"
// instead.
constexpr std::string_view kSessionStartTarget = "unlock";

constexpr std::string_view kNotInitialized = "database not initialized after unlock";
constexpr std::string_view kUnavailable = "db unavailable after unlock";

// Parks a new worker in its slot. A worker still parked there (an unlock of
// a session that was never torn down) is stopped first: dropped without a
// word it would go on working for a session that no longer exists.
template <class Worker>
void park_worker(util::Slot<std::shared_ptr<Worker>>& slot, std::shared_ptr<Worker> worker) {
  // Declared outside the inner block so that the old handle outlives the guard: stopping and
  // dropping it both happen with the slot's lock released.
  std::optional<std::shared_ptr<Worker>> previous;
  {
    auto guard = slot.lock();
    // The exchange puts the new worker in and takes the old one out under one lock, so nobody sees
    // the slot empty in between.
    previous = std::exchange(*guard, std::optional<std::shared_ptr<Worker>>(std::move(worker)));
  }
  if (previous && *previous) (*previous)->stop();
}

// The backup worker needs more than a stop call: it is flagged, sent a shutdown command and waited
// for. On return the previous worker has ended, while the new one already sits in the slot and may
// be running.
void park_worker(util::Slot<backup::BackupWorkerHandle>& slot, backup::BackupWorkerHandle worker) {
  std::optional<backup::BackupWorkerHandle> previous;
  {
    auto guard = slot.lock();
    previous = std::exchange(*guard, std::optional<backup::BackupWorkerHandle>(std::move(worker)));
  }
  if (!previous) return;
  // Set before the command is sent: a backup in progress looks at this flag at its next step,
  // whereas the queued command alone would be read only after that backup.
  if (previous->context) previous->context->stopping = true;
  (void)previous->commands.send(backup::BackupWorkerCommand::Shutdown);
  // May block until the old worker's current step is over. The slot's lock is already released
  // here, and the caller holds no database lock at step 9, so the worker's last steps can still
  // take either.
  if (previous->thread) previous->thread->wait_for_end();
}

// Same exchange as above; the calendar worker has its own stop function, which again runs after
// the slot's lock is released.
void park_worker(util::Slot<calendar_sync::CalendarSyncHandle>& slot, calendar_sync::CalendarSyncHandle worker) {
  std::optional<calendar_sync::CalendarSyncHandle> previous;
  {
    auto guard = slot.lock();
    previous = std::exchange(*guard, std::optional<calendar_sync::CalendarSyncHandle>(std::move(worker)));
  }
  if (previous) calendar_sync::stop_calendar_sync_worker(*previous);
}

// Step 9 once the master key is copied: the backup worker with its context.
// False when the key derivation failed (the later services then stay off).
bool start_backup(const std::shared_ptr<AppHandle>& app, AppState& state, const SessionServices& services,
                  util::Key32 master_key) {
  // The salt is derived from the master key itself, so nothing has to be read from the database
  // for it. It must be computed before the key is wiped below.
  const util::Key32 salt = backup::derive_backup_salt(master_key);
  auto context = std::make_shared<backup::BackupWorkerContext>();
  context->db_path = state.db_path;
  context->db_dir = state.db_path.has_parent_path() ? state.db_path.parent_path() : state.db_path;
  context->metadata_path = db::path_with_suffix(state.db_path, ".bkm");
  context->work_dir = platform::temp_dir() / "tolvarin-backup";
  (void)util::create_private_directories(context->work_dir);
  // The one address the remote backups use, so the worker and the backup
  // commands never reach two different services.
  context->service_url = backup::backup_service_url(state.api_base_url);

  auto key = backup::derive_backup_key_from_salt(master_key, salt);
  // The derivation above was the last use of this copy. Wiping it before the result is examined
  // covers the failure path too, and the worker starts with the derived key only.
  master_key.wipe();
  if (!key) {
    log::warn("backup", "backup key derivation failed — backup disabled", {{"error", log::display(key.error())}});
    // The caller takes this as a successful end of the whole start: the unlock stands, but steps
    // 10 and 11 are skipped, so neither signing keys nor calendar sync come up.
    return false;
  }
  // The key goes in before the context is handed over, because from then on the worker shares the
  // context.
  context->backup_key = std::move(*key);
  park_worker(state.backup_worker, services.start_backup_worker(app, state, std::move(context)));
  log::info(kSessionStartTarget, "backup worker started");
  return true;
}

// Step 10 while the caller holds the database slot: load the key pair. A
// missing key file, or one that does not open (torn, sealed under another
// master key), gets a new pair; a missing public file is written again from
// the seed, so the key the backup service knows stays the device's key. Any
// other failure is logged (never with key material) and leaves the key
// places as they were.
void load_signing_keys(AppState& state, const SessionServices& services, const util::Key32& master_key) {
  // The key file is sealed under a key derived from the master key, which is why a file left from
  // another master key fails to open and leads to a new pair.
  const util::SecretBytes transport_key = backup::derive_transport_db_key(master_key);
  const auto& keys_dir = state.crypto_transport->keys_dir();
  const auto pub = keys_dir / backup::kSigningPublicFile;
  const auto key_file = keys_dir / backup::kSigningKeyFile;
  // Logs its own failure and reports only whether it worked, so the two callers below simply
  // return on false.
  auto generate = [&]() -> bool {
    auto made = services.signing_keys.generate(keys_dir, transport_key.view());
    if (!made) log::warn("crypto", "signing keypair generation failed", {{"error", log::display(made.error())}});
    return made.has_value();
  };
  auto open = [&]() -> std::expected<backup::SigningKeyPair, std::string> {
    // The sealed seed has one size: anything larger is not a key file.
    auto contents = util::read_regular_file_bytes(key_file, backup::kSealedSeedSize);
    if (!contents) return std::unexpected("key storage error: read signing key: " + contents.error().text);
    util::SecretBytes sealed(std::span<const std::uint8_t>(contents->data(), contents->size()));
    // The sealed bytes now live in the secret buffer, so the plain read buffer is cleared; the
    // order matters, as the copy is taken from it.
    util::secure_wipe(contents->data(), contents->size());
    return services.signing_keys.decrypt(sealed.span(), transport_key.view());
  };

  // Read before anything is generated, so it tells what was on disk at the start. When both files
  // are missing it stays false, and the branch that writes the public file also runs for the pair
  // just generated.
  const bool had_public = db::exists_quietly(pub);
  if (!db::exists_quietly(key_file)) {
    log::info("crypto", "no signing keypair found, generating");
    if (!generate()) return;
  }
  auto pair = open();
  // One retry only: the first failure replaces the pair and opens it again, a second one gives up
  // before the store below, leaving the keys in memory untouched.
  if (!pair) {
    log::warn("crypto", "signing key unreadable, generating a new pair", {{"error", log::display(pair.error())}});
    if (!generate()) return;
    pair = open();
    if (!pair) {
      log::warn("crypto", "new signing key unreadable", {{"error", log::display(pair.error())}});
      return;
    }
  } else if (!had_public && services.signing_keys.write_public) {
    // A failed write is only logged: the pair itself opened, so it is still stored and usable for
    // this session.
    if (auto written = services.signing_keys.write_public(keys_dir, pair->verifying_key); !written) {
      log::warn("crypto", "signing public key not rewritten", {{"error", log::display(written.error())}});
    } else {
      log::info("crypto", "signing public key rebuilt from the stored key", {{"kid", log::display(pair->kid)}});
    }
  }
  // Reached only with a pair that opened, whether it was found on disk or just generated.
  state.crypto_transport->store(pair->signing_secret, pair->verifying_key);
  log::info("crypto", "signing key loaded", {{"kid", log::display(pair->kid)}});
}

// A share of the open database's pool, or nullopt once it is locked.
std::optional<db::PoolHandle> pool_share(AppState& state) {
  // The guard lives until the return, so the share is taken while the database cannot leave its
  // slot; afterwards the share keeps the pool alive by itself.
  auto guard = state.database.lock();
  if (!guard->has_value()) return std::nullopt;
  return (*guard)->pool_handle();
}

}  // namespace

namespace {

// Each member is a thin adapter: it fills in a subsystem's configuration, drops the arguments that
// subsystem does not need, and flattens its error type to display text.
SessionServices build_default_services() {
  SessionServices s;
  s.open_search_index =
      [](const db::PoolHandle& db,
         const std::filesystem::path&) -> std::expected<std::shared_ptr<ai::SearchIndex>, std::string> {
    auto opened = search::open_search_index(db);
    if (!opened) return std::unexpected(opened.error().display());
    return std::shared_ptr<ai::SearchIndex>(std::move(*opened));
  };
  s.rebuild_vector_index = [](const ai::VectorIndex& index,
                              const db::PoolHandle& db) -> std::expected<void, std::string> {
    auto conn = db::pooled_connection(db);
    // A failure to get a connection is wrapped as a database error of the vector index, so both
    // failures of this step reach the user in the same form.
    if (!conn)
      return std::unexpected(
          ai::VectorIndexError{ai::VectorIndexError::Kind::Database, conn.error().display()}.display());
    auto built = ai::rebuild_vector_index(index, conn->get());
    if (!built) return std::unexpected(built.error().display());
    return {};
  };
  s.embedding_worker.start = [](const db::PoolHandle& db, const ai::VectorIndex& index, std::shared_ptr<AppHandle> app,
                                const std::filesystem::path& db_path, const std::filesystem::path& model_cache,
                                std::function<void(std::shared_ptr<ai::EmbeddingProvider>)> publish) {
    ai::EmbeddingWorkerConfig config;
    config.db = db;
    config.vector_index = index;
    config.db_path = db_path;
    config.cache_dir = model_cache;
    // Captures the application handle by value, since the worker calls this long after the lambda
    // has returned. Without an application the status is silently dropped.
    config.emit_status = [app](const nlohmann::ordered_json& payload) {
      if (app) app->emit("indexing://status", payload);
    };
    config.publish_provider = std::move(publish);
    return ai::start_embedding_worker(std::move(config));
  };
  s.embedding_worker.enqueue_rebuild_all = [](ai::EmbeddingWorkerHandle& worker) {
    return worker.enqueue({ai::EmbeddingEvent::Kind::RebuildAll, 0});
  };
  s.search_worker.start = [](const db::PoolHandle& db, std::shared_ptr<ai::SearchIndex> index) {
    // The cast gives a null pointer when the index is null or of another type, as with a replaced
    // opener that returns its own kind of index.
    return search::start_search_worker({db, std::dynamic_pointer_cast<search::FullTextIndex>(index)});
  };
  s.search_worker.enqueue_rebuild_all = [](ai::SearchWorkerHandle& worker) {
    return worker.enqueue({ai::SearchJob::Kind::RebuildAll, 0});
  };
  s.start_backup_worker = [](std::shared_ptr<AppHandle> app, AppState& state,
                             std::shared_ptr<backup::BackupWorkerContext> context) {
    return start_session_backup_worker(std::move(app), state, std::move(context));
  };
  s.signing_keys.generate = [](const std::filesystem::path& keys_dir,
                               std::string_view transport_key) -> std::expected<void, std::string> {
    if (auto made = backup::generate_signing_keypair(keys_dir, transport_key); !made) {
      return std::unexpected(made.error().display());
    }
    return {};
  };
  s.signing_keys.decrypt = [](std::span<const std::uint8_t> key_file,
                              std::string_view transport_key) -> std::expected<backup::SigningKeyPair, std::string> {
    auto pair = backup::decrypt_signing_seed(key_file, transport_key);
    if (!pair) return std::unexpected(pair.error().display());
    return std::move(*pair);
  };
  s.signing_keys.write_public = [](const std::filesystem::path& keys_dir,
                                   const backup::VerifyingKey& public_key) -> std::expected<void, std::string> {
    if (auto written = backup::write_signing_public_key(keys_dir, public_key); !written) {
      return std::unexpected(written.error().display());
    }
    return {};
  };
  s.start_calendar_sync_worker = [](const db::PoolHandle& db, const std::string&, const std::string& api_base_url,
                                    std::shared_ptr<AppHandle> app,
                                    std::shared_ptr<const auth_http::AuthHttpClient> client) {
    calendar_sync::CalendarSyncWorkerConfig config;
    config.db = db;
    config.api_base_url = api_base_url;
    config.client = client;
    config.emit_synced = [app] {
      if (app) app->emit("calendar-sync://synced", nullptr);
    };
    // The client and address are captured by copy because the worker runs this later, while the
    // pool share and the stop token come in with each call.
    config.export_push = [client, api_base_url](const db::PoolHandle& pass_db, std::stop_token stop) {
      calendar_export::periodic_export_push({pass_db, client, api_base_url}, stop);
    };
    return calendar_sync::start_calendar_sync_worker(std::move(config));
  };
  return s;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference may be held; the
// language makes this first construction safe across threads.
const SessionServices& default_session_services() {
  // Services of the unlocked session that this build has: the full-text
  // index and its worker, the vector index and the embedding worker (note
  // search), the backup worker and the calendar-sync worker (calendar). Not
  // built yet: the signing keys (remote backups).
  static const SessionServices services = build_default_services();
  return services;
}

// Expects the open database to be in the state already. An error return leaves the earlier steps
// running, so the caller has to tear the session down.
std::expected<void, std::string> start_session_services(const std::shared_ptr<AppHandle>& app, AppState& state,
                                                        std::string_view request_id, const SessionServices& services) {
  // 1: the workers get a share of the pool, never the key.
  std::optional<db::PoolHandle> handle = pool_share(state);
  if (!handle) return std::unexpected(std::string(kNotInitialized));

  // 2-3
  std::shared_ptr<ai::SearchIndex> search_index;
  if (services.open_search_index) {
    auto opened = services.open_search_index(*handle, state.db_path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    search_index = std::move(*opened);
    // The state gets one share and the local variable keeps another for the worker of step 7; the
    // index is visible to the rest of the application before that worker starts.
    state.search_index.store(search_index);
  }

  // 4
  if (services.rebuild_vector_index) {
    // Runs before the embedding worker starts, so the stored embeddings are loaded before that
    // worker begins to use the same index.
    if (auto r = services.rebuild_vector_index(state.vector_index, *handle); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  // 5-6
  if (services.embedding_worker.start) {
    const std::filesystem::path model_cache = app_data_dir() / "models";
    // Holds the state by reference and is called once the model is loaded, possibly well after
    // this function returned, so the state must outlive the worker.
    auto publish = [&state](std::shared_ptr<ai::EmbeddingProvider> provider) {
      state.embedder.store(std::move(provider));
    };
    auto worker =
        services.embedding_worker.start(*handle, state.vector_index, app, state.db_path, model_cache, publish);
    // Has to precede the parking, which moves the handle away. A refused rebuild does not reject
    // the unlock: the worker is parked all the same.
    if (auto queued = services.embedding_worker.enqueue_rebuild_all(*worker); !queued) {
      log::warn("startup", "failed to notify embedding worker at startup — worker channel may be closed",
                {{"error", log::display(queued.error())}});
    }
    log::info(kSessionStartTarget, "embedding worker started, RebuildAll enqueued");
    park_worker(state.embedding_worker, std::move(worker));
    log::info(kSessionStartTarget, "embedding worker stored in app state");
  }

  // 7
  if (services.search_worker.start) {
    log::info(kSessionStartTarget, "starting search index worker");
    // The index is null here when the opener of step 2 is left empty.
    auto worker = services.search_worker.start(*handle, search_index);
    log::info(kSessionStartTarget, "enqueuing search RebuildAll event");
    if (auto queued = services.search_worker.enqueue_rebuild_all(*worker); !queued) {
      log::warn("startup", "failed to notify search index worker at startup — worker channel may be closed",
                {{"error", log::display(queued.error())}});
    }
    log::info(kSessionStartTarget, "search index worker started, RebuildAll enqueued");
    park_worker(state.search_worker, std::move(worker));
    log::info(kSessionStartTarget, "search index worker stored in app state");
  }
  // The workers hold their own shares by now. Keeping this one through the key work below would
  // hold the pool open if the session were locked meanwhile.
  handle.reset();

  // 8
  log::info(kSessionStartTarget, "unlock_database succeeded", {{"request_id", log::display(request_id)}});

  // 9
  {
    std::optional<util::Key32> master_key = copy_master_key(state);
    // Rejects even though the search workers may already be running; they stay parked for the
    // teardown.
    if (!master_key) return std::unexpected(std::string(kUnavailable));
    // Without a backup worker in this build the copy is simply wiped here.
    if (services.start_backup_worker && !start_backup(app, state, services, std::move(*master_key))) return {};
  }

  // 10: the database slot stays locked while the keys are generated, read,
  // opened and stored, so no command reaches the database meanwhile.
  if (services.signing_keys.generate && services.signing_keys.decrypt) {
    auto guard = state.database.lock();
    // A session locked since step 9 is passed over here without an error; the check of step 11
    // reports it.
    if (guard->has_value()) {
      load_signing_keys(state, services, (*guard)->master_key);
      log::info(kSessionStartTarget, "crypto transport initialized");
    }
  }

  // 11
  std::optional<db::PoolHandle> current = pool_share(state);
  // Checked even when there is no calendar worker to start, so a session locked during the start
  // is never reported as unlocked by this last step.
  if (!current) return std::unexpected(std::string(kUnavailable));
  if (services.start_calendar_sync_worker) {
    park_worker(state.calendar_sync_worker,
                services.start_calendar_sync_worker(*current, state.portal_base_url, state.api_base_url, app,
                                                    state.api_client));
    log::info(kSessionStartTarget, "calendar sync worker started");
  }
  return {};
}

}  // namespace tolvarin::app
