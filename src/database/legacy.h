#pragma once
// The earlier database format and its one-time conversion.
//
// Databases of earlier versions were keyed directly with Argon2id of the
// master password and a salt kept in "<db>.salt". The current format keys the
// file with a random master key sealed in "<db>.mkw". The conversion happens
// in place, at the first unlock with the right password, and is recorded step
// by step in the marker "<db>.migration" so that a crash or a power cut at any
// point is either finished or undone at the next unlock:
//
//   marker            .mkw     next unlock
//   none              absent   earlier format: open with the salt, convert
//   started           absent   roll back from "<db>.bak", convert again
//   rekey_done        absent   roll back from "<db>.bak", convert again
//   started/rekey_done present finish the clean-up, open with the master key
//   committed         any      finish the clean-up, open with the master key
//
// Every step runs inside the unlock, with no other connection to the file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "database/sqlite.h"
#include "util/secret.h"

namespace tolvarin::db {

// In this order; the names are the marker's form in log fields.
enum class MigrationMarkerState : std::uint8_t { Absent, Started, RekeyDone, Committed };
std::string_view marker_state_name(MigrationMarkerState state);  // "Absent", "Started", ...

std::filesystem::path migration_marker_path(const std::filesystem::path& db_path);  // <db>.migration
std::filesystem::path conversion_copy_path(const std::filesystem::path& db_path);   // <db>.bak

// The points between the conversion's steps, where a crash can leave the
// files. Tests stop the process at each of them.
enum class ConversionStep : std::uint8_t {
  Started,                   // marker "started" written
  BackedUp,                  // log checkpointed, copy complete under <db>.bak
  Rekeyed,                   // every page re-encrypted under the new key
  RekeyDone,                 // marker "rekey_done" written
  MasterKeyWritten,          // <db>.mkw written
  Committed,                 // marker "committed" written
  FinalizeBackupRemoved,     // clean-up: copy removed
  FinalizeSaltRemoved,       // clean-up: salt file removed
  FinalizeMarkerRemoved,     // clean-up: marker removed
  RollbackJournalRemoved,    // undo: the write-ahead log of the failed attempt removed
  RollbackRestored,          // undo: copy written back over the database
  RollbackBackupRemoved,     // undo: copy removed
  RollbackMarkerRemoved,     // undo: marker removed
  RollbackMasterKeyRemoved,  // undo: master-key file of the failed attempt removed
};

// Called after each step; production passes none.
struct ConversionHooks {
  std::function<void(ConversionStep)> after_step;
};

// Why an earlier-format database did not open: the text, and whether the
// key the password gave does not open the file.
struct LegacyOpenError {
  std::string text;
  bool wrong_password = false;
};

// Opens a database of the earlier format with the password: reads the salt
// file whole, derives the key (Argon2id, 47104 KiB, 1 pass, 1 lane), opens
// the existing file (never creating one) and keys it. Errors: "cannot read
// .salt: ...", "argon2: ...", "open db: ...", "PRAGMA key: ..." (a wrong
// password usually ends here with "file is not a database"), "invalid master
// password"; the wrong password's are marked.
[[nodiscard]] std::expected<Connection, LegacyOpenError> open_legacy_database(const std::filesystem::path& db_path,
                                                                              std::string_view password);

// True when the metadata of <db>.mkw cannot be read (normally: no such file).
bool needs_master_key_migration(const std::filesystem::path& db_path);

// Converts the open earlier-format database in place and returns its new
// master key. Before the copy is taken, the write-ahead log is checkpointed
// into the file, so the copy holds every committed transaction; the copy is
// written under a temporary name, flushed and then renamed, so "<db>.bak"
// only ever names a complete copy. A failure leaves the files as they are at
// that step, for resume_migration to sort out.
[[nodiscard]] std::expected<util::Key32, std::string> run_migration(const std::filesystem::path& db_path,
                                                                   std::string_view password, Connection& legacy,
                                                                   const ConversionHooks& hooks = {});

// Finishes (true) or undoes (false) an interrupted conversion; true as well
// when nothing was pending. The error is that of the clean-up or the undo.
[[nodiscard]] std::expected<bool, std::string> resume_migration(const std::filesystem::path& db_path,
                                                               const ConversionHooks& hooks = {});

// Never fails: a missing marker is Absent; an unreadable one or an unknown
// text is Absent with a warning in the log.
MigrationMarkerState read_migration_marker(const std::filesystem::path& db_path);

// Writes "started", "rekey_done" or "committed" and flushes it.
[[nodiscard]] std::expected<void, std::error_code> write_migration_marker(const std::filesystem::path& db_path,
                                                                         MigrationMarkerState state);

// Removes the copy (its failure is returned), then the salt file and the
// marker (failures ignored).
[[nodiscard]] std::expected<void, std::string> finalize_migration(const std::filesystem::path& db_path,
                                                                 const ConversionHooks& hooks = {});

// Puts the copy back over the database file and removes it, then the marker
// and any master-key file of the failed attempt. The write-ahead log beside
// the database belongs to the attempt (its frames are under the new key, or
// already in the copy), so it is removed before the copy goes back: replayed
// over the restored file it would make it unreadable. Without a copy the
// database file and its log are left alone (the conversion never touched
// them). The salt file stays, so the earlier-format opening works again.
[[nodiscard]] std::expected<void, std::string> rollback_migration(const std::filesystem::path& db_path,
                                                                 const ConversionHooks& hooks = {});

}  // namespace tolvarin::db
