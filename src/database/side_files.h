#pragma once
// The files that live beside the database file, and the few careful file
// operations the database's lifecycle needs (removals that tolerate a missing
// file).
//
//   <db>.mkw  <db>.migration  <db>.bak  <db>-wal  <db>-shm   suffix on the whole path
//   <name>.rcv  <name>.bio                                   suffix on the file name
//   tolvarin.initialized, search-index/, vector-index/,     in the database's folder
//   unrecorded-email/
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tolvarin::db {

// The whole path with `suffix` appended ("quenterra.db3" + "-wal").
std::filesystem::path path_with_suffix(const std::filesystem::path& db_path, std::string_view suffix);

// In the database's folder, the database file's name followed by `suffix`;
// the default database name stands in when the path has no file name that is
// valid UTF-8.
std::filesystem::path side_file_beside(const std::filesystem::path& db_path, std::string_view suffix);

// SQLite's write-ahead log and its index, beside the database while it is
// open (and after a crash). They belong to the database file's current
// contents: wherever that file is copied, restored or deleted, they must be
// checkpointed into it or removed with it.
std::filesystem::path wal_path(const std::filesystem::path& db_path);
std::filesystem::path shm_path(const std::filesystem::path& db_path);

// The empty first-run sentinel in the database's folder.
std::filesystem::path initialized_sentinel_path(const std::filesystem::path& db_path);

// Folders of the derived note indexes beside the database file.
std::filesystem::path search_index_dir(const std::filesystem::path& db_path);
std::filesystem::path vector_index_dir(const std::filesystem::path& db_path);

// The sealed bookkeeping of e-mails that left while the database could not
// record them, waiting for the next unlock; it belongs to this database.
std::filesystem::path unrecorded_email_dir(const std::filesystem::path& db_path);

// Whether the file's metadata can be read.
bool exists_quietly(const std::filesystem::path& path);

// Removes a file; a file that is already gone is no error.
[[nodiscard]] std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);

}  // namespace tolvarin::db
