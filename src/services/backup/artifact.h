#pragma once
// A backup artifact: a folder holding "manifest.json", which describes the
// backup, and the encrypted archive "backup-<created_at>.bkz" of a snapshot of
// the practice database, a copy of the default invoices folder and a copy of
// the invoice settings file. Every backup starts as one (a container file packs
// it) and every restore ends by reading one.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "services/backup/temp_folder.h"
#include "util/record.h"
#include "util/secret.h"

namespace tolvarin::backup {

// One regular file of the archive: its path below the archive's top folder
// with "/" separators ("db/quenterra.db3"), its SHA-256 and its length.
struct ArtifactEntry {
  std::string name;
  std::string sha256;
  std::uint64_t size = 0;

  static constexpr auto describe() {
    return json::record<ArtifactEntry>("ArtifactEntry", json::member("name", &ArtifactEntry::name),
                                       json::member("sha256", &ArtifactEntry::sha256),
                                       json::member("size", &ArtifactEntry::size));
  }
};

// manifest.json. The reader checks no value: the restore judges the versions.
struct BackupArtifactManifest {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::uint32_t db_schema_version = 0;
  std::uint64_t created_at = 0;
  std::string salt_backup;             // base64 of the archive's 32-byte salt
  std::string wrapped_master_key;      // base64 of the whole master-key file
  std::vector<ArtifactEntry> entries;  // sorted by name, byte order

  static constexpr auto describe() {
    return json::record<BackupArtifactManifest>(
        "BackupArtifactManifest", json::member("format_version", &BackupArtifactManifest::format_version),
        json::member("app_version", &BackupArtifactManifest::app_version),
        json::member("db_schema_version", &BackupArtifactManifest::db_schema_version),
        json::member("created_at", &BackupArtifactManifest::created_at),
        json::member("salt_backup", &BackupArtifactManifest::salt_backup),
        json::member("wrapped_master_key", &BackupArtifactManifest::wrapped_master_key),
        json::member("entries", &BackupArtifactManifest::entries));
  }
};

// The backup id: "backup-" and the creation time in decimal seconds. It names
// the archive ("<id>.bkz") and is the archive's top folder.
std::string backup_id(std::uint64_t created_at);

// What the build needs besides the connection and the keys.
struct ArtifactSources {
  std::filesystem::path home_dir;  // its folder "invoices" is copied
  std::string app_version;
  std::optional<std::filesystem::path> invoice_settings_path;
  std::uint32_t db_schema_version = 0;
};

// What a build answers when `cancel` was set before it ended.
inline constexpr std::string_view kBackupInterrupted = "sauvegarde interrompue";

// The snapshot (VACUUM INTO a staging folder), then the archive of the
// snapshot, the invoices folder and the settings sealed into a file of the
// staging folder as it is made, block by block, so that memory does not grow
// with the practice (the snapshot is removed once archived), and the
// manifest. The staging folder, and the archive in it, go when this is
// dropped. When `cancel` is given and becomes true, the build gives up at its
// next step (the snapshot and the sealing are themselves cut short) with
// kBackupInterrupted.
// Texts: "staging: ", "mkdir staging db: ", "VACUUM INTO failed: " and
// seal_tree_tar_into's.
struct SealedArtifact {
  std::string id;
  BackupArtifactManifest manifest;
  std::string manifest_text;
  std::filesystem::path archive;
  std::uint64_t archive_size = 0;
  TempFolder staging;
};
[[nodiscard]] std::expected<SealedArtifact, std::string> build_artifact_sealed(
    db::Connection& conn, const util::Key32& master_key, std::span<const std::uint8_t> master_key_file,
    const ArtifactSources& sources, std::uint64_t created_at, const std::atomic<bool>* cancel = nullptr);

// Snapshot, copies, archive, manifest, into `dest` (created when missing);
// returns `dest`. The staging folder (in the system temporary folder) is
// removed whatever the outcome. Texts: "mkdir dest: ", "staging: ",
// "mkdir staging db: ", "VACUUM INTO failed: ", the copy texts of the
// invoices folder, "mkdir staging config: ", "copy config: ", the archive's,
// "write bkz: ", "serialize manifest: ", "write manifest: ".
[[nodiscard]] std::expected<std::filesystem::path, std::string> build_backup_artifact(
    db::Connection& conn, const util::Key32& master_key, std::span<const std::uint8_t> master_key_file,
    const ArtifactSources& sources, const std::filesystem::path& dest, std::uint64_t created_at);

// A complete, consistent copy of the database in a new file, keyed like it.
// "VACUUM INTO failed: " and the library's text; kBackupInterrupted when
// `cancel` became true meanwhile (the copy is then incomplete).
[[nodiscard]] std::expected<void, std::string> vacuum_into(db::Connection& conn, const std::filesystem::path& target,
                                                           const std::atomic<bool>* cancel = nullptr);

// Manifests larger than this are refused before they are parsed.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{64} << 20;

// "read manifest: " and the system's text; "parse manifest: " and the
// reader's text (a member missing, given twice or mistyped, trailing text).
[[nodiscard]] std::expected<BackupArtifactManifest, std::string> read_artifact_manifest(
    const std::filesystem::path& folder);
[[nodiscard]] std::expected<BackupArtifactManifest, std::string> parse_artifact_manifest(std::string_view text);
// Two blanks per level, no final line break, through write_atomic.
[[nodiscard]] std::expected<void, std::string> write_artifact_manifest(const std::filesystem::path& folder,
                                                                       const BackupArtifactManifest& manifest);

}  // namespace tolvarin::backup
