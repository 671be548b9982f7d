#pragma once
// The last step of a restore: the backup's database, master-key file, invoices
// folder and invoice settings take the place of the live ones, with the
// previous ones saved first in a rollback folder beside the database and put
// back when the replacement fails.
//
// Crash safety. Files are put in place by copying (never moved out of the
// staging or rollback folder): each is copied, flushed, under a temporary name
// inside the target's own folder and then renamed over the live file. The
// backup's invoices folder is copied beside the live one, which is set aside
// (".restore-old") and replaced by two renames; the previous folder stays
// aside until the restore is complete, so an undo is two renames back. A
// state file in the rollback folder (flushed, like the folder's own name,
// before anything live changes) records how far the restore went, so that a
// restore cut short (power cut, crash) is finished or undone the next time
// the program starts:
//
//   saving   the previous files are being saved; nothing live has changed  -> the folder is dropped
//   saved    the previous files are whole in the folder; the swap may have
//            begun, or its undo failed                                    -> undo (put them back)
//   swapped  the backup is whole in place                                 -> finish: leftovers
//                                                                            beside the live files,
//                                                                            then the folder, go
//   undone   a failed restore was undone; the live files are the previous
//            ones again                                                   -> kept until the next restore
//
// A folder without a state file is one just made or one whose finished
// restore was being removed: it is dropped. A state file that stands there
// but cannot be read (damaged, cut short, of an unknown phase) says nothing
// of what the folder holds, perhaps the only copy of the previous practice:
// nothing is removed or put back, and the folder is set aside whole under a
// name of its own (set_aside_unreadable_restore). The state names the files
// it will remove by what they are (KeyBoundFile), never by their paths.
//
// Leftovers. What a restore leaves beside the live files under its fixed
// names (the previous invoices folder set aside, a copy or temporary file)
// or in the rollback folder is removed once the restore is complete. What
// cannot be removed (a file the system refuses to delete) is renamed to a
// name of its own ("<fixed name>-<16 hexadecimal digits>"), so that it never
// stands in the way of a later restore nor passes for one of its parts, and
// listed in a record beside the database. The restore reports it; every
// start, unlock and restore tries the removal again and keeps the record to
// what is still there.
//
// The state also records what may have moved: a live invoices folder or
// settings file that never moved counts as in place. Once an undo has the
// previous database and key file back, the unlock may open them even when
// some invoices or settings could not be put back yet (the failure says
// where they wait); later attempts then remove nothing live, and no other
// restore starts until they are back. A folder whose database could not be
// put back is never removed, and the unlock stays refused until it is.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::backup {

// The four live places a restore writes.
struct RestoreTargets {
  std::filesystem::path db_path;                // the database file
  std::filesystem::path mkw_path;               // <db_path>.mkw
  std::filesystem::path invoices_dir;           // "invoices" in the home folder
  std::filesystem::path invoice_settings_path;  // "invoice_setting.json" in the application data folder
};

// Beside the database, named after it with its last extension replaced by
// "restore_rollback" (quenterra.db3 -> quenterra.restore_rollback).
std::filesystem::path rollback_dir_for(const std::filesystem::path& db_path);

// Crash-injection seam for tests: called with the name of each step just
// before the step runs. Production passes nothing.
using StepHook = std::function<void(std::string_view step)>;

// Files that belong to the master key rather than to the practice. A restore
// that brings another master key removes them once the swap is complete
// (they would no longer open, or would open nothing); one that brings the
// same key keeps them.
struct KeyBoundFiles {
  std::filesystem::path recovery_file;   // .rcv
  std::filesystem::path metadata_file;   // .bkm
  std::filesystem::path signing_key;     // practitioner_signing.key
  std::filesystem::path signing_public;  // practitioner_signing.pub
};

// One of them, as the state file names it: by what it is, never by its path,
// so that a state file can make a start remove nothing but these.
enum class KeyBoundFile : std::uint8_t { Recovery, Metadata, SigningKey, SigningPublic };

struct SwapOptions {
  // Where the key's own files lie, and those of them to remove once the swap
  // is complete (the restored database has another key).
  KeyBoundFiles key_bound;
  std::vector<KeyBoundFile> remove_when_done;
  StepHook at_step;
};

// A completed restore. `leftovers`: what could not be removed of the practice
// it replaced (or of an earlier restore), each where it now lies; it is
// removed at a later start, unlock or restore once the system lets it go.
struct RestoreDone {
  std::vector<std::filesystem::path> leftovers;
};

// Saves the live files, then replaces them from `staging` (its "db/quenterra.db3",
// "files/invoices" and "config/invoice_setting.json"; only the first must
// exist) and `mkw_image`. A failure while saving returns its own text and
// changes nothing live; a failure while replacing puts the saved files back
// and returns "restauration échouée (rollback effectué): " and the failure,
// or, when putting back failed as well, a text that says so and where the
// previous files are kept. A rollback folder of an earlier restore is
// settled first; one whose state cannot be read is set aside, and this
// restore refused with the text that says where.
[[nodiscard]] std::expected<RestoreDone, std::string> restore_rollback(const std::filesystem::path& staging,
                                                                       std::span<const std::uint8_t> mkw_image,
                                                                       const RestoreTargets& targets,
                                                                       const SwapOptions& options = {});

enum class RecoveryOutcome : std::uint8_t {
  Nothing,       // no rollback folder, or one that needs no work
  Dropped,       // an interrupted save was dropped; the live files had not changed
  Finished,      // an interrupted restore had put the backup whole in place
  Undone,        // an interrupted restore was undone: the previous files are back
  PartlyUndone,  // the previous database and key file are back, not yet all of
                 // the invoices and settings (they wait in the rollback folder)
};

// What the program runs at start (and a restore before it saves anything):
// finishes or undoes a restore cut short, then tries the leftovers again
// (retry_restore_leftovers). `key_bound`: where the key's own files lie, for
// a restore that was complete and still had to remove them. The error says
// that the previous files could not be put back; they stay in the rollback
// folder. A state file that cannot be read (damaged, cut short, of a phase
// this program does not know) tells nothing of what the folder holds: every
// file stays where it is, the error says so, and set_aside_unreadable_restore
// moves the folder out of the way when the practitioner next unlocks or
// restores.
[[nodiscard]] std::expected<RecoveryOutcome, std::string> recover_interrupted_restore(
    const RestoreTargets& targets, const KeyBoundFiles& key_bound = {}, const StepHook& at_step = {});

// A rollback folder whose state file cannot be read is renamed, whole, to a
// name of its own beside the database ("<name>.restore_kept-<16 hexadecimal
// digits>"), which nothing of the program removes: it may hold the only copy
// of the previous practice. The text (for the answer of the unlock or the
// restore that found it) says so and where it now is; nothing when there is
// no such folder. While it cannot be renamed the text says that too, and the
// folder stays where it is.
[[nodiscard]] std::optional<std::string> set_aside_unreadable_restore(const std::filesystem::path& db_path);

// Removes the leftovers of earlier restores: those of the record, and
// whatever stands under the fixed names while no restore needs them. What is
// still there afterwards is the result (and the record); a failure is logged,
// never an error.
std::vector<std::filesystem::path> retry_restore_leftovers(const RestoreTargets& targets);

// The record of leftovers: beside the database, named after it with its last
// extension replaced by "restore_leftovers".
std::filesystem::path leftovers_record_for(const std::filesystem::path& db_path);

// Whether a rollback folder still waits for its previous files to be put
// back (the live files may be a mix of two practices until they are).
[[nodiscard]] bool restore_left_unfinished(const std::filesystem::path& db_path);

// Creates the destination's parent folders, then copies the file over it.
[[nodiscard]] std::expected<void, std::string> copy_file_with_parents(const std::filesystem::path& from,
                                                                      const std::filesystem::path& to);

// Copies a folder tree. The source folder itself may be a link to a folder;
// links inside it (and sockets, pipes, devices) are skipped with a log line,
// so a link loop cannot make the copy endless and nothing outside the tree is
// read. `synced`: every file copied reaches the disk before this returns.
[[nodiscard]] std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to, bool synced = false);

}  // namespace tolvarin::backup
