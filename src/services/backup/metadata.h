#pragma once
// The backup metadata file ("<database path>.bkm"): the schedule of the
// managed backups, the include flags and the time of the last managed
// backup, sealed under the backup key (so it is readable only while the
// database is unlocked). Layout: a 12-byte nonce, the AES-256-GCM ciphertext
// of the record's compact JSON, its 16-byte tag; associated data a fixed
// label of this format.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/record.h"
#include "util/secret.h"

namespace tolvarin::backup {

struct ScheduleConfig {
  bool auto_enabled = true;
  std::uint32_t interval_hours = 24;
  bool cloud_auto_enabled = true;  // missing in a stored file means true

  static constexpr auto describe() {
    return json::record<ScheduleConfig>("ScheduleConfig", json::member("auto_enabled", &ScheduleConfig::auto_enabled),
                                        json::member("interval_hours", &ScheduleConfig::interval_hours),
                                        json::member("cloud_auto_enabled", &ScheduleConfig::cloud_auto_enabled));
  }
  // `cloud_auto_enabled` may be missing (or left off the end of the array
  // form); null is refused like any other non-boolean.
  static std::expected<ScheduleConfig, std::string> from_json(const json::Json& j);
  bool operator==(const ScheduleConfig&) const = default;
};

struct IncludeConfig {
  bool db = true;
  bool invoices = true;
  bool attachments = true;

  static constexpr auto describe() {
    return json::record<IncludeConfig>("IncludeConfig", json::member("db", &IncludeConfig::db),
                                       json::member("invoices", &IncludeConfig::invoices),
                                       json::member("attachments", &IncludeConfig::attachments));
  }
  bool operator==(const IncludeConfig&) const = default;
};

// The record of the file (its JSON texts name it "Manifest").
struct BackupMetadata {
  std::uint8_t version = 1;
  std::string salt_backup;  // 32 random bytes in base64; kept by every update, used by nothing
  std::optional<std::string> last_backup_id;
  std::optional<std::int64_t> last_backup_at;
  std::optional<std::string> last_backup_type;
  ScheduleConfig schedule;
  IncludeConfig include;

  static constexpr auto describe() {
    return json::record<BackupMetadata>("Manifest", json::member("version", &BackupMetadata::version),
                                        json::member("salt_backup", &BackupMetadata::salt_backup),
                                        json::member("last_backup_id", &BackupMetadata::last_backup_id),
                                        json::member("last_backup_at", &BackupMetadata::last_backup_at),
                                        json::member("last_backup_type", &BackupMetadata::last_backup_type),
                                        json::member("schedule", &BackupMetadata::schedule),
                                        json::member("include", &BackupMetadata::include));
  }
  bool operator==(const BackupMetadata&) const = default;
};

// The database path with ".bkm" appended to the whole name.
std::filesystem::path metadata_path(const std::filesystem::path& db_path);

// A new record: version 1, a fresh salt, automatic backups every 24 hours,
// cloud push on, every include flag on, no last backup. Touches no file.
BackupMetadata new_backup_metadata();

// The record, nullopt when there is no file, or: "read .bkm: ", "bkm file too
// short", "bkm decryption failed (wrong key or corrupted)", "bkm json parse
// error: " and the reader's text. Never writes.
[[nodiscard]] std::expected<std::optional<BackupMetadata>, std::string> load_metadata(const std::filesystem::path& path,
                                                                                      const util::Key32& backup_key);

// Seals the record with a fresh nonce and replaces the file (write_atomic).
// "bkm json serialize: ", "bkm encryption: ", "write_atomic .bkm: ".
[[nodiscard]] std::expected<void, std::string> save_metadata(const std::filesystem::path& path,
                                                             const BackupMetadata& record,
                                                             const util::Key32& backup_key);

struct MetadataUpdateError {
  enum class Stage : std::uint8_t { Load, Save } stage;
  std::string text;
};

// One read-change-write of the file: load (a new record when there is none;
// an unreadable file is never overwritten), `change`, save. Updates of one
// process take turns, so the schedule command and the managed run never undo
// each other's change.
[[nodiscard]] std::expected<BackupMetadata, MetadataUpdateError> update_metadata(
    const std::filesystem::path& path, const util::Key32& backup_key,
    const std::function<void(BackupMetadata&)>& change);

}  // namespace tolvarin::backup
