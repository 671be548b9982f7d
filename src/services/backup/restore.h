#pragma once
// The restore engine: a backup artifact folder and the master password that
// sealed it become the live practice (database, master-key file, invoices
// folder, invoice settings). Everything that can be checked is checked
// before a live file is touched: the manifest's versions and names, the
// password, the archive's authenticity and size, the extracted files' digests
// and the database's integrity. Then the live files are replaced with
// rollback (rollback.h).
//
// It runs while no connection to the live database is open (the caller tore
// the session down and waited for every user of its pool). Errors are texts;
// the engine logs nothing itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/backup/archive.h"
#include "services/backup/artifact.h"
#include "services/backup/rollback.h"
#include "util/secret.h"

namespace tolvarin::backup {

struct RestoreOptions {
  std::uint32_t schema_version = 0;
  // The master key of the practice being replaced, when the caller knows it
  // (the session it tore down). Otherwise the live database file is asked
  // whether the restored key opens it.
  std::optional<util::Key32> live_master_key;
  KeyBoundFiles key_bound;
  StepHook at_step;
  // After a successful swap the staging folder (a copy of the whole practice)
  // is removed on a thread of its own, so the caller has its answer without
  // waiting for the file system; on failure it is always removed before the
  // call returns.
  bool remove_staging_in_background = false;
};

// Manifests naming more files than this are refused.
inline constexpr std::size_t kMaxManifestEntries = 1'000'000;

// Where an artifact comes from: its manifest's text, and its archive, read
// only once the password has opened the key.
struct ArtifactSource {
  // The archive's bytes where they were read: a container's are left in the
  // container's buffer rather than moved to the front of it. The buffer is
  // filled straight from the file, without being zeroed first: for a file as
  // large as the practice that pass over the memory is a good part of the
  // reading.
  struct Archive {
    std::unique_ptr<std::uint8_t[]> storage;
    std::size_t size = 0;
    std::size_t offset = 0;
    [[nodiscard]] std::span<std::uint8_t> bytes() { return {storage.get() + offset, size - offset}; }
  };
  std::string manifest_text;
  // The archive in memory (a downloaded backup), or where it lies in a file:
  // then it is authenticated, decompressed and extracted in blocks of a fixed
  // size, and a backup as large as the practice is never whole in memory.
  std::function<std::expected<Archive, std::string>()> archive;
  std::function<std::expected<BkzRegion, std::string>()> archive_in_file;

  // An artifact folder: "read manifest: " and the manifest's text; the first
  // ".bkz" in listing order ("read artifact dir: ", "archive .bkz absente de
  // l'artefact", "read bkz: ").
  [[nodiscard]] static std::expected<ArtifactSource, std::string> folder(const std::filesystem::path& dir);
  // A container file, checked as unpack_backup_file checks it
  // (container.h), its manifest read and its archive left where it lies;
  // "lecture fichier: " and the error when it cannot be read. Only a regular
  // file is opened ("lecture fichier: pas un fichier ordinaire" for a FIFO, a
  // device, a folder), as for the folder's two files.
  [[nodiscard]] static std::expected<ArtifactSource, std::string> container_file(const std::filesystem::path& file);
};

// The completed restore tells what it could not remove (rollback.h).
[[nodiscard]] std::expected<RestoreDone, std::string> restore_artifact(const std::filesystem::path& artifact_dir,
                                                                       std::string_view password,
                                                                       const RestoreTargets& targets,
                                                                       const RestoreOptions& options);
[[nodiscard]] std::expected<RestoreDone, std::string> restore_artifact(const ArtifactSource& source,
                                                                       std::string_view password,
                                                                       const RestoreTargets& targets,
                                                                       const RestoreOptions& options);

// Each manifest entry's file in `staging`, by its digest (a regular file, read
// without following links). `known` holds the digests the extraction took of
// what it wrote; an entry found there is not read again.
[[nodiscard]] std::expected<void, std::string> verify_entry_hashes(
    const std::filesystem::path& staging, const BackupArtifactManifest& manifest,
    const std::map<std::string, std::string>& known = {});

// Opens the staged database with the key (running the migrations, so an older
// backup reaches the current schema in the staging folder) and runs PRAGMA
// integrity_check; only "ok" passes. Every connection is closed on return.
[[nodiscard]] std::expected<void, std::string> check_restored_db_integrity(const std::filesystem::path& db_file,
                                                                           const util::Key32& master_key);

// What a manifest declares: the archive's decompressed size and entry count
// cannot honestly exceed these (files, their headers, and room for folders).
struct ArchiveBounds {
  std::uint64_t max_bytes = 0;
  std::uint64_t max_entries = 0;
};
ArchiveBounds archive_bounds(const BackupArtifactManifest& manifest);

}  // namespace tolvarin::backup
