/*
 * Converts a database whose key comes straight from the password to a random master key sealed in
 * a .mkw file. open_legacy_database opens the old file, then run_migration copies it to .bak,
 * rekeys it in place, writes .mkw and cleans up, noting its progress in a marker file beside the
 * database. After an interruption resume_migration goes by that marker and the presence of .mkw:
 * it either completes the cleanup through finalize_migration or puts the copy back through
 * rollback_migration. Recovery relies on the order of these steps.
 */
#include "database/legacy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "database/key_seal.h"
#include "database/master_key.h"
#include "database/open.h"
#include "database/side_files.h"
#include "util/file_sync.h"
#include "util/log.h"
#include "util/random.h"
#include "util/regular_file.h"
#include "util/write_atomic.h"
#include "util/search_text.h"
#include "util/unicode_text.h"

namespace tolvarin::db {
namespace {

constexpr std::string_view kLegacyTarget = "migration";
constexpr std::string_view kInvalidMasterPassword = "invalid master password";

std::string error_text(const std::error_code& ec) { return ec.message(); }

// These words are the marker's on-disk format and must match the ones read_migration_marker
// compares with; marker_state_name serves the log instead.
std::string_view marker_text(MigrationMarkerState state) {
  switch (state) {
    case MigrationMarkerState::Started:
      return "started";
    case MigrationMarkerState::RekeyDone:
      return "rekey_done";
    case MigrationMarkerState::Committed:
      return "committed";
    case MigrationMarkerState::Absent:
      break;
  }
  return "";
}

// Runs right after a step's work is done, so a hook sees the files as a stop at that point would
// leave them. An empty hook is skipped.
void after(const ConversionHooks& hooks, ConversionStep step) {
  if (hooks.after_step) hooks.after_step(step);
}

// The connection's message may belong to another call, so it is used only when its code agrees
// with `rc` in the low byte. An extended 266, for example, reduces to 10, the plain I/O error.
// Otherwise the generic text for `rc` is returned.
std::string connection_error(sqlite3* db, int rc) {
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// The x'<hex>' literal SQLCipher reads as a raw key, in a buffer that wipes
// itself. It goes through the key calls rather than SQL text so that the key
// never sits in the statement parser's buffers.
util::SecretBytes raw_key_literal(const util::Key32& key) {
  const util::SecretBytes hex = key_text(key);
  // Three extra bytes for the x and two quotes: 64 digits make 67 bytes, the closing quote at
  // index 66. There is no terminator, so the length must travel with the pointer.
  util::SecretBytes literal(hex.size() + 3);
  auto* d = literal.data();
  d[0] = 'x';
  d[1] = '\'';
  for (std::size_t i = 0; i < hex.size(); ++i) d[2 + i] = hex.data()[i];
  d[2 + hex.size()] = '\'';
  return literal;
}

// Both side files read whole here are a few bytes: a salt, a marker's word.
constexpr std::uint64_t kMaxSmallSideFileBytes = 4096;

// A missing file is an error here, unlike in seal::read_side_file; callers that accept absence
// look at the error code.
std::expected<std::vector<std::uint8_t>, util::FileError> read_whole_file(const std::filesystem::path& path) {
  return util::read_regular_file_bytes(path, kMaxSmallSideFileBytes);
}


// delete_database_files spells out the same suffix, so the two must change together.
std::filesystem::path copy_in_progress_path(const std::filesystem::path& db_path) {
  return path_with_suffix(db_path, ".bak.tmp");
}

// Everything committed so far moves from the write-ahead log into the file
// and the log is emptied, so that a copy of the file alone is complete.
std::expected<void, std::string> checkpoint_into_file(Connection& conn) {
  // TRUNCATE needs the log to itself: another connection still using it gives SQLITE_BUSY, which
  // stops the conversion before the copy and the rekey.
  const int rc = sqlite3_wal_checkpoint_v2(conn.raw(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected("checkpoint: " + connection_error(conn.raw(), rc));
  return {};
}

// The copy is taken under a temporary name and renamed once it is on the
// disk: "<db>.bak" must never name a partial copy, since the undo writes it
// back over the database.
std::expected<void, std::string> take_copy(const std::filesystem::path& db_path) {
  const auto tmp = copy_in_progress_path(db_path);
  const auto bak = conversion_copy_path(db_path);
  if (auto c = util::copy_file_contents(db_path, tmp); !c) return std::unexpected(error_text(c.error()));
  std::error_code ec;
  // Both names are in the same folder, so the rename swaps the complete copy in as one step and
  // replaces an older .bak.
  std::filesystem::rename(tmp, bak, ec);
  if (ec) return std::unexpected(error_text(ec));
  (void)util::sync_parent_folder(bak);
  return {};
}

}  // namespace

std::string_view marker_state_name(MigrationMarkerState state) {
  switch (state) {
    case MigrationMarkerState::Absent:
      return "Absent";
    case MigrationMarkerState::Started:
      return "Started";
    case MigrationMarkerState::RekeyDone:
      return "RekeyDone";
    case MigrationMarkerState::Committed:
      return "Committed";
  }
  return "Absent";
}

std::filesystem::path migration_marker_path(const std::filesystem::path& db_path) {
  return path_with_suffix(db_path, ".migration");
}

std::filesystem::path conversion_copy_path(const std::filesystem::path& db_path) {
  return path_with_suffix(db_path, ".bak");
}

// Goes by the presence of .mkw alone, not its content, which is why a rollback has to remove that
// file.
bool needs_master_key_migration(const std::filesystem::path& db_path) {
  return !exists_quietly(master_key_path(db_path));
}

std::expected<Connection, LegacyOpenError> open_legacy_database(const std::filesystem::path& db_path,
                                                                std::string_view password) {
  // `wrong_password` separates a key that does not fit from other failures, so the caller need not
  // search the text.
  const auto fail = [](std::string text, bool wrong_password = false) {
    return std::unexpected(LegacyOpenError{std::move(text), wrong_password});
  };
  auto salt = read_whole_file(salt_file_path(db_path));
  if (!salt) return fail("cannot read .salt: " + salt.error().cause());

  const std::span<const std::uint8_t> pw(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  // The salt file holds no costs, so kWriteCosts is in effect part of the old format. Changing it
  // for new files would derive a different key here, and the right password would no longer open
  // an old database.
  auto key = seal::argon2id(pw, *salt, seal::kWriteCosts);
  if (!key) return fail("argon2: " + key.error());

  if (auto usable = refuse_unusable_database_files(db_path); !usable) return fail("open db: " + usable.error().cause());
  auto conn = Connection::open(db_path, kOpenReadWrite);
  if (!conn) return fail("open db: " + conn.error().message);

  // Without this SQLCipher writes "hmac check failed" to stderr on a wrong key.
  if (auto r = conn->exec("PRAGMA cipher_log_level = NONE;"); !r) {
    return fail("PRAGMA key: " + r.error().message, r.error().primary_code() == SQLITE_NOTADB);
  }
  {
    // The inner scope wipes the literal as soon as the key call is over.
    const util::SecretBytes literal = raw_key_literal(*key);
    const int rc = sqlite3_key_v2(conn->raw(), "main", literal.data(), static_cast<int>(literal.size()));
    if (rc != SQLITE_OK) return fail("PRAGMA key: " + connection_error(conn->raw(), rc), (rc & 0xff) == SQLITE_NOTADB);
  }
  // A wrong key fails here with "file is not a database", or at the read below.
  if (auto r = conn->exec("PRAGMA foreign_keys=ON;\nPRAGMA journal_mode=WAL;"); !r) {
    return fail("PRAGMA key: " + r.error().message, r.error().primary_code() == SQLITE_NOTADB);
  }
  // Reading the schema forces a page to be decrypted, so the key is proven before the connection
  // is handed out.
  if (auto n = conn->query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master"); !n) {
    return fail(std::string(kInvalidMasterPassword), true);
  }
  return std::move(*conn);
}

// Meant for the three states that have a word: Absent would leave an empty file, which reads back
// as Absent with a warning.
std::expected<void, std::error_code> write_migration_marker(const std::filesystem::path& db_path,
                                                            MigrationMarkerState state) {
  const std::string_view text = marker_text(state);
  const auto path = migration_marker_path(db_path);
  // Truncation matters because the words differ in length: "committed" written over "rekey_done"
  // would otherwise leave "committede", which is read as Absent.
  auto fd = util::open_regular_for_writing(path, O_CREAT | O_TRUNC, 0600);
  if (!fd) return std::unexpected(fd.error());
  if (auto w = util::write_all(fd->get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !w) {
    return std::unexpected(w.error());
  }
  (void)::fsync(fd->get());  // a failed flush is not a failed write
  return {};
}

MigrationMarkerState read_migration_marker(const std::filesystem::path& db_path) {
  const auto path = migration_marker_path(db_path);
  const auto unreadable = [&](const std::string& error) {
    log::warn(kLegacyTarget, "failed to read migration marker — treating as Absent",
              {{"marker", log::display(path.string())}, {"error", log::display(error)}});
    return MigrationMarkerState::Absent;
  };
  auto bytes = read_whole_file(path);
  if (!bytes) {
    // No marker is the normal case and stays quiet; other read failures are logged, though they
    // give the same state.
    if (bytes.error().code == std::errc::no_such_file_or_directory) return MigrationMarkerState::Absent;
    return unreadable(bytes.error().cause());
  }
  const std::string text(bytes->begin(), bytes->end());
  if (!util::is_valid_utf8(text)) return unreadable("stream did not contain valid UTF-8");

  // Surrounding white space is ignored, so a marker ending in a newline still counts.
  const std::string_view trimmed = util::trim_white_space(text);
  if (trimmed == "started") return MigrationMarkerState::Started;
  if (trimmed == "rekey_done") return MigrationMarkerState::RekeyDone;
  if (trimmed == "committed") return MigrationMarkerState::Committed;
  log::warn(kLegacyTarget, "unknown migration marker text — treating as Absent",
            {{"marker", log::display(path.string())}, {"text", std::string(trimmed)}});
  return MigrationMarkerState::Absent;
}

// `legacy` must already be open under the old key, and after success it is keyed with the returned
// master key. A failure is returned without undoing anything: the marker and the copy stay for
// resume_migration or rollback_migration to act on.
std::expected<util::Key32, std::string> run_migration(const std::filesystem::path& db_path, std::string_view password,
                                                      Connection& legacy, const ConversionHooks& hooks) {
  // Written before any other change, so that a stop from here on can be noticed.
  if (auto w = write_migration_marker(db_path, MigrationMarkerState::Started); !w) {
    return std::unexpected("failed to write 'started' marker: " + error_text(w.error()));
  }
  after(hooks, ConversionStep::Started);

  if (auto c = checkpoint_into_file(legacy); !c) return std::unexpected("failed to backup DB: " + c.error());
  if (auto c = take_copy(db_path); !c) return std::unexpected("failed to backup DB: " + c.error());
  after(hooks, ConversionStep::BackedUp);
  log::info(kLegacyTarget, "DB backed up — starting PRAGMA rekey",
            {{"db_path", log::display(db_path.string())},
             {"bak_path", log::display(conversion_copy_path(db_path).string())}});

  // Moves into the result on success; wiped on every other path.
  util::Key32 master_key = util::random_secret<32>();
  {
    const util::SecretBytes literal = raw_key_literal(master_key);
    // Re-encrypts the database in place. Until .mkw is written the new key exists only in memory,
    // so after a crash in between the .bak copy is the one that can still be opened.
    const int rc = sqlite3_rekey_v2(legacy.raw(), "main", literal.data(), static_cast<int>(literal.size()));
    if (rc != SQLITE_OK) return std::unexpected("PRAGMA rekey failed: " + connection_error(legacy.raw(), rc));
  }
  after(hooks, ConversionStep::Rekeyed);
  log::info(kLegacyTarget, "PRAGMA rekey succeeded");

  if (auto w = write_migration_marker(db_path, MigrationMarkerState::RekeyDone); !w) {
    return std::unexpected("failed to write 'rekey_done' marker: " + error_text(w.error()));
  }
  after(hooks, ConversionStep::RekeyDone);

  // From here the password leads to the new key, so the conversion can go forward:
  // resume_migration finalizes once .mkw exists, even if the marker still says "rekey_done".
  if (auto w = write_master_key_file(db_path, master_key, password); !w) return std::unexpected(w.error());
  after(hooks, ConversionStep::MasterKeyWritten);
  log::info(kLegacyTarget, ".mkw written");

  if (auto w = write_migration_marker(db_path, MigrationMarkerState::Committed); !w) {
    return std::unexpected("failed to write 'committed' marker: " + error_text(w.error()));
  }
  after(hooks, ConversionStep::Committed);

  // A failed cleanup returns an error and wipes the key in memory, but .mkw holds it and the
  // "committed" marker lets a later resume finish.
  if (auto f = finalize_migration(db_path, hooks); !f) return std::unexpected(f.error());
  log::info(kLegacyTarget, "migration complete");
  return master_key;
}

// True when there was nothing to resume or the cleanup was completed, false when the old database
// was restored and still needs converting.
std::expected<bool, std::string> resume_migration(const std::filesystem::path& db_path, const ConversionHooks& hooks) {
  const MigrationMarkerState state = read_migration_marker(db_path);
  const bool mkw_exists = exists_quietly(master_key_path(db_path));
  log::info(kLegacyTarget, "resuming interrupted migration",
            {{"db_path", log::display(db_path.string())},
             {"state", log::display(marker_state_name(state))},
             {"mkw_exists", mkw_exists}});

  const auto finalize = [&]() -> std::expected<bool, std::string> {
    if (auto f = finalize_migration(db_path, hooks); !f) return std::unexpected(f.error());
    return true;
  };
  const auto rollback = [&]() -> std::expected<bool, std::string> {
    if (auto r = rollback_migration(db_path, hooks); !r) return std::unexpected(r.error());
    return false;
  };

  switch (state) {
    case MigrationMarkerState::Absent:
      return true;
    case MigrationMarkerState::Started:
      // With .mkw present the break leads to the finalize call after the switch.
      if (mkw_exists) break;
      log::warn(kLegacyTarget, "crash detected: STARTED state with no .mkw — rolling back");
      return rollback();
    case MigrationMarkerState::RekeyDone:
      // The database is already rekeyed, but its key was lost with the process, so going back to
      // the copy is the way out.
      if (mkw_exists) break;
      log::warn(kLegacyTarget, "crash detected: REKEY_DONE state with no .mkw — rolling back");
      return rollback();
    case MigrationMarkerState::Committed:
      log::info(kLegacyTarget, "migration was committed — cleaning up residuals");
      return finalize();
  }
  log::info(kLegacyTarget, "resuming migration: .mkw present — finalizing cleanup");
  return finalize();
}

std::expected<void, std::string> finalize_migration(const std::filesystem::path& db_path,
                                                    const ConversionHooks& hooks) {
  const auto bak = conversion_copy_path(db_path);
  // A missing copy is accepted, which lets a repeated cleanup carry on where an earlier one
  // stopped. The marker goes last, so an interrupted cleanup is found again. Failing to remove
  // .bak is the one error reported; the other removals are best effort.
  if (exists_quietly(bak)) {
    if (auto r = remove_file(bak); !r) {
      return std::unexpected("failed to remove .bak during finalize: " + error_text(r.error()));
    }
    (void)util::sync_parent_folder(bak);
  }
  (void)remove_file(copy_in_progress_path(db_path));
  after(hooks, ConversionStep::FinalizeBackupRemoved);
  (void)remove_file(salt_file_path(db_path));
  after(hooks, ConversionStep::FinalizeSaltRemoved);
  (void)remove_file(migration_marker_path(db_path));
  after(hooks, ConversionStep::FinalizeMarkerRemoved);
  log::info(kLegacyTarget, "finalize cleanup complete", {{"db_path", log::display(db_path.string())}});
  return {};
}

// No connection may be open on the database: its file is overwritten and its log removed
// underneath SQLite.
std::expected<void, std::string> rollback_migration(const std::filesystem::path& db_path,
                                                    const ConversionHooks& hooks) {
  const auto bak = conversion_copy_path(db_path);
  // When resuming, a missing .bak means that the rekey had not begun or that an earlier rollback
  // already restored the file, so the remaining cleanup is enough.
  if (exists_quietly(bak)) {
    // The log goes before the copy comes back, since SQLite could otherwise replay pages written
    // under the new key into the restored file.
    for (const auto& journal : {wal_path(db_path), shm_path(db_path)}) {
      if (auto r = remove_file(journal); !r) return std::unexpected("rollback copy failed: " + error_text(r.error()));
    }
    after(hooks, ConversionStep::RollbackJournalRemoved);
    if (auto c = util::copy_file_contents(bak, db_path); !c) {
      return std::unexpected("rollback copy failed: " + error_text(c.error()));
    }
    after(hooks, ConversionStep::RollbackRestored);
    // Removed only after the restore succeeded: a stop during the copying leaves .bak and the
    // marker, and the next rollback starts the restore again.
    if (auto r = remove_file(bak); !r) return std::unexpected("failed to remove .bak: " + error_text(r.error()));
    (void)util::sync_parent_folder(bak);
    after(hooks, ConversionStep::RollbackBackupRemoved);
  }
  (void)remove_file(copy_in_progress_path(db_path));
  (void)remove_file(migration_marker_path(db_path));
  after(hooks, ConversionStep::RollbackMarkerRemoved);
  const auto mkw = master_key_path(db_path);
  // A leftover .mkw would make needs_master_key_migration take the restored database for a
  // converted one.
  if (exists_quietly(mkw)) (void)remove_file(mkw);
  after(hooks, ConversionStep::RollbackMasterKeyRemoved);
  log::info(kLegacyTarget, "rollback complete — DB restored to legacy state",
            {{"db_path", log::display(db_path.string())}});
  return {};
}

}  // namespace tolvarin::db
