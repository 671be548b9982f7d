/*
 * Builds the configuration from the version and identifier constants and the page's policy, and
 * returns an error instead when the version is malformed.
 */
#include "app/app_config.h"

#include <string_view>

#include "app/setup.h"

namespace tolvarin::app {
namespace {

// MAJOR.MINOR.PATCH with decimal parts, no leading zeros.
bool is_semantic_version(std::string_view v) {
  // Each pass eats one number and, after the first two, the dot behind it. "1.10.0" ends with
  // nothing left and passes; "1.02.0" fails on the leading zero, "1.2" on the missing dot.
  for (int part = 0; part < 3; ++part) {
    std::size_t n = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    if (n == 0 || (n > 1 && v[0] == '0')) return false;
    v.remove_prefix(n);
    if (part < 2) {
      if (v.empty() || v.front() != '.') return false;
      v.remove_prefix(1);
    }
  }
  // Leftover text, such as the "-rc" of "1.2.0-rc", is refused.
  return v.empty();
}

}  // namespace

std::string desktop_content_security_policy() {
  std::string connect = "connect-src 'self' data:";
  // Each origin brings its own leading space, so the list can simply follow "data:".
  for (std::string_view origin : {kAnalyticsOrigin, kTelemetryIngestOrigins, kUpdateOrigin, kApiOrigin}) {
    connect += ' ';
    connect += origin;
  }
  return "default-src 'self'; script-src 'self' blob: 'wasm-unsafe-eval'; worker-src blob:; "
         "style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data: blob:; "
         "frame-src data:; " +
         connect;
}

std::expected<AppConfiguration, std::string> build_app_configuration() {
  AppConfiguration c;
  c.content_security_policy = desktop_content_security_policy();
  c.version = std::string(kAppVersion);
  c.identifier = std::string(kAppIdentifier);
  if (!is_semantic_version(c.version)) return std::unexpected("invalid application version " + c.version);
  return c;
}

}  // namespace tolvarin::app
