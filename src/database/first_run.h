#pragma once
// What the start-up screen needs to know about the database files before it
// asks for a password, the creation of a new database on a first run, the
// first-run sentinel, and the removal of a database so the practitioner can
// start over.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tolvarin::db {

// In this order.
enum class DatabaseState : std::uint8_t {
  FirstRun,      // no database file
  Corrupted,     // a file that cannot be used: unreadable metadata, empty, or no key side file
  Inconsistent,  // a key side file, but the first run never completed (no sentinel, under 4096 bytes)
  Ready,         // anything else
};

// "first_run", "corrupted", "inconsistent", "ready".
std::string_view database_state_text(DatabaseState state);

// The same names, as a choice the interface's contract can name.
inline constexpr std::array<std::string_view, 4> kDatabaseStateNames{"first_run", "corrupted", "inconsistent", "ready"};
inline std::span<const std::string_view> choice_names(DatabaseState) { return kDatabaseStateNames; }

// Decides the state from the database file, its master-key file, the earlier
// format's salt file and the sentinel. A sentinel left without a database file
// is removed on sight.
DatabaseState detect_database_state(const std::filesystem::path& db_path);

// A first run: a fresh random master key sealed under the password into the
// master-key file, then the encrypted database created and brought to the
// current schema. The opened database is closed again (it stays locked).
// Errors: "password required" (blank after trimming; the password itself is
// used as typed), "database already exists", the master-key file's text, the
// opening's text.
[[nodiscard]] std::expected<void, std::string> create_new_database(const std::filesystem::path& db_path,
                                                                  std::string_view password);

// Creates the empty sentinel in the database's folder; a failure is logged
// ("failed to create sentinel file") and otherwise ignored.
void create_initialized_sentinel(const std::filesystem::path& db_path);

// Removes everything that belongs to the database, ignoring every failure:
// the file with its write-ahead log, the salt file, the sentinel, the
// master-key and recovery files, the biometric marker, what an interrupted
// conversion left, the folders of the derived note indexes and the e-mail
// bookkeeping waiting for an unlock of this database. Backups and
// their metadata stay: they are the way back.
void delete_database_files(const std::filesystem::path& db_path);

}  // namespace tolvarin::db
