#pragma once
// Diagnostics bundles: a folder a practitioner can hand to support, holding
// a short summary of the installation (diagnostics.json) and copies of the
// three most recent log files. Written on request only, never deleted by the
// program; needs no unlocked database.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/record.h"

namespace tolvarin::app {

// The variable with which the interface's build turns product analytics on
// or off ("true" unless set).
inline constexpr const char* kAnalyticsSwitchVariable = "TOLVARIN_ANALYTICS_ENABLED";

// What a bundle is made from (the application state's paths, its consent
// flag and a look at its database slot).
struct DiagnosticsSources {
  std::filesystem::path diagnostics_dir;
  std::filesystem::path log_dir;
  std::filesystem::path db_path;
  std::shared_ptr<const std::atomic<bool>> telemetry_consent;
  // True while no database is open; takes the slot's lock only for the test.
  std::function<bool()> database_locked;
};

struct DiagnosticsBundle {
  std::int64_t schema_version = 1;
  std::string diagnostics_path;   // the full path of diagnostics.json
  std::vector<std::string> logs;  // names of the copied log files, newest first
  std::string bundle_dir;         // the full path of the bundle folder

  // {"schema_version":1,"diagnostics_path":…,"logs":[…],"bundle_dir":…}
  static constexpr auto describe() {
    using B = DiagnosticsBundle;
    return json::record<B>("DiagnosticsBundle", json::member("schema_version", &B::schema_version),
                           json::member("diagnostics_path", &B::diagnostics_path), json::member("logs", &B::logs),
                           json::member("bundle_dir", &B::bundle_dir));
  }
  json::Json to_json() const { return json::encode_described(*this); }
};

// "diagnostics-" followed by the current UTC time as "%Y%m%d-%H%M%S"; a
// bundle made in a second that already has one adds "-2", "-3"… to it.
std::string bundle_folder_name();

// Copies the three most recently modified files whose names begin with
// "app.log" from `log_dir` into `bundle_dir` and returns their names, newest
// first; the error is the system's text of the step that failed.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> copy_recent_logs(
    const std::filesystem::path& log_dir, const std::filesystem::path& bundle_dir);

// Writes a new bundle folder under `diagnostics_dir` (never one an earlier
// bundle holds) and logs "diagnostics bundle created". The error is the system's text alone; what was written before a
// failure stays.
[[nodiscard]] std::expected<DiagnosticsBundle, std::string> create_diagnostics_bundle(const DiagnosticsSources& sources);

}  // namespace tolvarin::app
