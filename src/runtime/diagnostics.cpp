/*
 * Builds a support bundle in a fixed order: a fresh private folder, then the log copies, then a
 * JSON summary written last, since it lists the names of the logs that were copied. Settings come
 * from environment variables, the caller's paths, a shared consent flag and a callback that tells
 * whether the database is locked. The first step that returns an error ends the run, and a folder
 * already created stays on disk. No state is kept between calls, and bundles are kept apart by
 * exclusive folder creation alone.
 */
#include "runtime/diagnostics.h"

#include <date/date.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "runtime/telemetry.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/private_dirs.h"
#include "util/search_text.h"
#include "util/utf8.h"
#include "util/write_atomic.h"

namespace tolvarin::app {
namespace {

namespace fs = std::filesystem;

constexpr int kSchemaVersion = 1;
constexpr std::size_t kLogsPerBundle = 3;

// Unset and non-UTF-8 values both give nullopt, so callers fall back to their default; a variable
// set to an empty text counts as set and gets no default.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Bytes that are not valid UTF-8 are replaced, so the text fits in JSON but may then differ from
// the real path.
std::string path_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

// Bundles a single second may hold before the next one is refused.
constexpr int kBundlesPerSecond = 1000;

// A new bundle folder: "diagnostics-<time>", or that name followed by "-2",
// "-3"… when bundles of the same second already hold it. Each is created
// exclusively, so two bundles made at once never share a folder.
std::expected<fs::path, std::error_code> create_bundle_folder(const fs::path& diagnostics_dir) {
  // The parent must exist first, because mkdir creates only the last component of a path.
  if (std::error_code ec = util::create_private_directories(diagnostics_dir)) return std::unexpected(ec);
  const std::string name = bundle_folder_name();
  for (int n = 1; n <= kBundlesPerSecond; ++n) {
    const fs::path candidate = diagnostics_dir / (n == 1 ? name : name + "-" + std::to_string(n));
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    // Only a taken name moves on to the next suffix: with the plain name and "-2" present, the
    // third try makes "-3". Another error, such as a full disk, would repeat for every name, so it
    // ends the search.
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::string bundle_folder_name() {
  // Flooring to whole seconds keeps "%S" at two digits; a finer time point would print a fraction
  // as well, 27.9 s as "27.9…" instead of "27".
  return "diagnostics-" + date::format("%Y%m%d-%H%M%S", std::chrono::floor<std::chrono::seconds>(util::now()));
}

std::expected<std::vector<std::string>, std::string> copy_recent_logs(const fs::path& log_dir,
                                                                      const fs::path& bundle_dir) {
  struct Candidate {
    std::string name;
    fs::path path;
    std::chrono::system_clock::time_point modified;
  };
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<Candidate> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the listing
    const std::string name = it->path().filename().native();
    if (!util::is_valid_utf8(name) || !name.starts_with("app.log")) continue;
    std::error_code time_ec;
    auto when = fs::last_write_time(it->path(), time_ec);
    // A file whose time cannot be read gets the epoch, so it sorts behind recently written logs
    // instead of failing the bundle.
    auto modified = time_ec ? std::chrono::system_clock::time_point{}
                            : std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                  std::chrono::file_clock::to_sys(when));
    found.push_back({name, it->path(), modified});
  }
  // Newest first, so the resize below drops the oldest: files modified at 10:00, 12:00, 09:00 and
  // 11:00 leave 12:00, 11:00 and 10:00. Equal times keep their listing order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  if (found.size() > kLogsPerBundle) found.resize(kLogsPerBundle);

  std::vector<std::string> copied;
  for (const auto& c : found) {
    std::error_code copy_ec;
    fs::copy_file(c.path, bundle_dir / c.name, fs::copy_options::overwrite_existing, copy_ec);
    // One failed copy fails the whole call; copies made before it remain in the bundle folder.
    if (copy_ec) return std::unexpected(copy_ec.message());
    // A copy takes its source's mode; a log written by an older version may
    // be readable by others, its copy never is.
    fs::permissions(bundle_dir / c.name, fs::perms::owner_read | fs::perms::owner_write, copy_ec);
    copied.push_back(c.name);
  }
  return copied;
}

std::expected<DiagnosticsBundle, std::string> create_diagnostics_bundle(const DiagnosticsSources& sources) {
  auto created = create_bundle_folder(sources.diagnostics_dir);
  if (!created) return std::unexpected(created.error().message());
  const fs::path bundle_dir = std::move(*created);

  std::vector<std::string> logs;
  std::error_code status_ec;
  const fs::file_status log_dir_status = fs::status(sources.log_dir, status_ec);
  // A missing log folder is no error and leaves the list empty, while one that exists but cannot
  // be listed fails the bundle.
  if (!status_ec && fs::exists(log_dir_status)) {
    auto copied = copy_recent_logs(sources.log_dir, bundle_dir);
    if (!copied) return std::unexpected(std::move(copied.error()));
    logs = std::move(*copied);
  }

  const std::string locale = env_text("APP_LOCALE").value_or("fr");
  const std::string app_version = TOLVARIN_VERSION;
  std::optional<std::string> environment = env_text(kShellEnvironmentVariable);
  if (!environment) environment = env_text("MODE");
  const bool consent = sources.telemetry_consent && sources.telemetry_consent->load();
  // Without consent both switches read false whatever the environment says; with it, only the
  // exact text "true" or no usable value turns them on, so "1" counts as off.
  const bool sentry_enabled = consent && env_text("SENTRY_TELEMETRY_ENABLED").value_or("true") == "true";
  const bool posthog_enabled = consent && env_text(kAnalyticsSwitchVariable).value_or("true") == "true";
  const bool database_locked = sources.database_locked ? sources.database_locked() : true;

  // Members in ascending order of their names.
  json::Json summary = json::Json::object();
  summary["app_version"] = app_version;
  summary["database_locked"] = database_locked;
  summary["database_path_set"] = !sources.db_path.empty();
  summary["environment"] = environment.value_or("production");
  summary["locale"] = locale;
  // Encoded here because the list is moved into the returned bundle further down.
  summary["log_files"] = json::encode(logs);
  summary["os"] = std::string(kTelemetryOs);
  summary["posthog_enabled"] = posthog_enabled;
  summary["schema_version"] = kSchemaVersion;
  summary["sentry_enabled"] = sentry_enabled;
  summary["telemetry_consent_granted"] = consent;

  const fs::path diagnostics_path = bundle_dir / "diagnostics.json";
  if (auto written = util::write_atomic(diagnostics_path, json::indented(summary)); !written) {
    return std::unexpected(written.error().message());
  }

  DiagnosticsBundle bundle{kSchemaVersion, path_text(diagnostics_path), std::move(logs), path_text(bundle_dir)};
  log::info("support", "diagnostics bundle created",
            {{"bundle_dir", log::display(bundle.bundle_dir)}, {"diagnostics_path", log::display(bundle.diagnostics_path)}});
  return bundle;
}

}  // namespace tolvarin::app
