/*
 * Builds the status and configuration views from one metadata record. Both take their next run
 * from next_backup_at, so they cannot disagree on it.
 */
#include "services/backup/status.h"

#include "util/unicode_text.h"

namespace tolvarin::backup {

std::optional<std::int64_t> next_backup_at(const BackupMetadata& m) {
  if (!m.schedule.auto_enabled || !m.last_backup_at) return std::nullopt;
  // Widened before multiplying, so the product is formed in 64 bits: 24 hours add 86400. The clock
  // is not consulted, so the result may lie in the past.
  return *m.last_backup_at + static_cast<std::int64_t>(m.schedule.interval_hours) * 3600;
}

BackupStatus status_from_metadata(const BackupMetadata& m) {
  BackupStatus s;
  // RunBoard::apply later overwrites this, progress and last_error.
  s.state = BackupState::Idle;
  s.last_backup_at = m.last_backup_at;
  s.last_backup_type = m.last_backup_type;
  s.next_backup_at = next_backup_at(m);
  s.include = m.include;
  s.auto_enabled = m.schedule.auto_enabled;
  return s;
}

BackupConfig config_from_metadata(const BackupMetadata& m) {
  BackupConfig c;
  // Filled by position: swapped bools would still compile.
  c.include = IncludeFlags{m.include.attachments, m.include.db, m.include.invoices};
  c.last_backup_at = m.last_backup_at;
  c.last_backup_type = m.last_backup_type;
  c.next_backup_at = next_backup_at(m);
  c.schedule = ScheduleFlags{m.schedule.auto_enabled, m.schedule.cloud_auto_enabled, m.schedule.interval_hours};
  return c;
}

std::expected<BackupMetadata, std::string> read_metadata_or_default(const std::filesystem::path& path,
                                                                    const util::Key32& backup_key) {
  auto loaded = load_metadata(path, backup_key);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The load succeeded but held no record, unlike the failure above.
  if (!*loaded) return new_backup_metadata();
  return std::move(**loaded);
}

std::string normalize_lock_error(std::string_view error) {
  // Only the searched copy is lower-cased; "Database LOCKED" matches.
  if (util::to_lower(error).find("lock") != std::string::npos) return "database locked";
  return std::string(error);
}

}  // namespace tolvarin::backup
