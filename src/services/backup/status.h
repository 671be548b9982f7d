#pragma once
// How the managed backups stand: the status record that get_backup_status
// answers and the "backup://status" events carry, the configuration view of
// get_backup_config, and the memory of the last managed run (running, failed
// and why), which the metadata file does not hold.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "services/backup/metadata.h"
#include "util/record.h"

namespace tolvarin::backup {

enum class BackupState : std::uint8_t { Idle, Running, Error };
inline constexpr std::array<std::string_view, 3> kBackupStateNames{"idle", "running", "error"};
inline std::span<const std::string_view> choice_names(BackupState) { return kBackupStateNames; }

struct BackupStatus {
  BackupState state = BackupState::Idle;
  std::optional<float> progress;
  std::optional<std::int64_t> last_backup_at;
  std::optional<std::string> last_backup_type;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> next_backup_at;
  IncludeConfig include;
  bool auto_enabled = true;

  static constexpr auto describe() {
    return json::record<BackupStatus>(
        "BackupStatus", json::member("state", &BackupStatus::state), json::member("progress", &BackupStatus::progress),
        json::member("last_backup_at", &BackupStatus::last_backup_at),
        json::member("last_backup_type", &BackupStatus::last_backup_type),
        json::member("last_error", &BackupStatus::last_error),
        json::member("next_backup_at", &BackupStatus::next_backup_at), json::member("include", &BackupStatus::include),
        json::member("auto_enabled", &BackupStatus::auto_enabled));
  }
};

// The configuration object of get_backup_config: members (and nested
// members) in ascending order of their names.
struct IncludeFlags {
  bool attachments = true;
  bool db = true;
  bool invoices = true;

  static constexpr auto describe() {
    return json::record<IncludeFlags>("IncludeFlags", json::member("attachments", &IncludeFlags::attachments),
                                      json::member("db", &IncludeFlags::db),
                                      json::member("invoices", &IncludeFlags::invoices));
  }
};

struct ScheduleFlags {
  bool auto_enabled = true;
  bool cloud_auto_enabled = true;
  std::uint32_t interval_hours = 24;

  static constexpr auto describe() {
    return json::record<ScheduleFlags>("ScheduleFlags", json::member("auto_enabled", &ScheduleFlags::auto_enabled),
                                       json::member("cloud_auto_enabled", &ScheduleFlags::cloud_auto_enabled),
                                       json::member("interval_hours", &ScheduleFlags::interval_hours));
  }
};

struct BackupConfig {
  IncludeFlags include;
  std::optional<std::int64_t> last_backup_at;
  std::optional<std::string> last_backup_type;
  std::optional<std::int64_t> next_backup_at;
  ScheduleFlags schedule;

  static constexpr auto describe() {
    return json::record<BackupConfig>("BackupConfig", json::member("include", &BackupConfig::include),
                                      json::member("last_backup_at", &BackupConfig::last_backup_at),
                                      json::member("last_backup_type", &BackupConfig::last_backup_type),
                                      json::member("next_backup_at", &BackupConfig::next_backup_at),
                                      json::member("schedule", &BackupConfig::schedule));
  }
};

// The last managed backup plus the interval, while automatic backups are on
// and one was made; computed anew from the file by every reader.
std::optional<std::int64_t> next_backup_at(const BackupMetadata& metadata);

// "idle", no progress, no error; the rest from the file.
BackupStatus status_from_metadata(const BackupMetadata& metadata);
BackupConfig config_from_metadata(const BackupMetadata& metadata);

// The file of `path` under `backup_key`, or the values of a new record when
// there is none (nothing is written); the error is the file's text.
[[nodiscard]] std::expected<BackupMetadata, std::string> read_metadata_or_default(const std::filesystem::path& path,
                                                                                  const util::Key32& backup_key);

// "database locked" when the lower-cased text holds "lock" anywhere, else the
// text unchanged: a managed run that failed on such a text was only deferred.
std::string normalize_lock_error(std::string_view error);

// What the last managed run left: running (with its progress), failed (and
// why), or nothing to say. One per process, shared by the worker's runs and
// the status command, so the screen sees a failure the metadata file cannot
// hold.
class RunBoard {
 public:
  struct Run {
    BackupState state = BackupState::Idle;
    std::optional<float> progress;
    std::optional<std::string> last_error;
  };
  void set(Run run) {
    std::lock_guard lock(mutex_);
    run_ = std::move(run);
  }
  Run get() const {
    std::lock_guard lock(mutex_);
    return run_;
  }
  // The status with this run's state, progress and error in place.
  BackupStatus apply(BackupStatus status) const {
    Run run = get();
    status.state = run.state;
    status.progress = run.progress;
    status.last_error = std::move(run.last_error);
    return status;
  }

 private:
  mutable std::mutex mutex_;
  Run run_;
};

}  // namespace tolvarin::backup
