#pragma once
// Extraction of a backup's tar archive into an empty staging folder, refusing
// everything that could write outside it or create anything but plain files
// and folders: links, devices and other special entries, absolute paths,
// parent-folder components and entries outside the archive's top folder. Only
// the three parts of a backup are written (regular files under "db/",
// "files/invoices/" and "config/"); other regular files are passed over.
// Nothing here touches a live file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "services/backup/archive.h"

namespace tolvarin::backup {

// The archive's top folder: the first component of the first entry whose
// path starts with a plain name. "archive vide" when there is none;
// "tar entries: ", "tar entry: ", "entry path: " for a stream that cannot be
// read.
[[nodiscard]] std::expected<std::string, std::string> scan_tar_prefix(TarStream stream);

// What an archive may hold, as its manifest declares it.
struct ExtractLimits {
  // At most this many entries are read ("archive: plus d'entrées que n'en
  // déclare son manifeste" beyond).
  std::uint64_t max_entries = UINT64_MAX;
  // The size of each file, by its path below the staging folder; a file not
  // named here may reach `other_file_bytes`. A file whose entry is larger
  // is refused before it is written, and no write goes past its size
  // ("entrée plus volumineuse que ce que déclare son manifeste: " and the
  // path).
  std::map<std::string, std::uint64_t, std::less<>> file_sizes;
  std::uint64_t other_file_bytes = UINT64_MAX;
};

// Extracts the entries below `top` into `staging` (created when missing; it
// must be empty), within `limits`. Files written before a failure stay in
// the staging folder. Permissions, owners and times in the archive are not
// applied: folders are made 0700, files 0600.
// `digests`, when given, receives the SHA-256 of every file written, by its
// path below the staging folder (the last entry of a path wins, as on disk).
[[nodiscard]] std::expected<void, std::string> extract_tar_hardened(
    TarStream stream, const std::filesystem::path& staging, std::string_view top, const ExtractLimits& limits = {},
    std::map<std::string, std::string>* digests = nullptr);

// Whether `name` (a relative path with "/" separators, as a manifest names a
// file) is made only of plain components: not empty, not absolute, no empty,
// "." or ".." component, no drive prefix, no NUL.
[[nodiscard]] bool is_plain_relative_name(std::string_view name);

}  // namespace tolvarin::backup
