#pragma once
// The fixed configuration the program runs under: what the product is called,
// its version and identifier, and its main window. Built once at start on a
// thread of its own, read-only afterwards.
#include <expected>
#include <string>
#include <string_view>

namespace tolvarin::app {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Tolvarin";
  std::string url = "index.html";
  int width = 1280;
  int height = 800;
  bool maximized = true;
};

// The outside addresses the page itself may connect to; it reaches every
// other service only through the core's commands.
inline constexpr std::string_view kAnalyticsOrigin = "https://analytics.tolvarin.app";
inline constexpr std::string_view kTelemetryIngestOrigins = "https://*.ingest.tolvarin.app";
inline constexpr std::string_view kUpdateOrigin = "https://downloads.tolvarin.app";
inline constexpr std::string_view kApiOrigin = "https://api.tolvarin.app";

struct AppConfiguration {
  std::string product_name = "Tolvarin";
  std::string version;
  std::string identifier;
  std::string deep_link_scheme = "tolvarin";
  WindowConfig main_window;
  // The page's content-security policy; the shell adds the hashes of a
  // document's inline scripts and styles when it serves it.
  std::string content_security_policy;
};

// Eight directives: everything from the page's own origin, WebAssembly but no
// evaluated script text, workers from blob addresses only, inline styles,
// data and blob images, frames from data addresses only (the inline preview
// of an invoice the page has drawn), and connections only to data addresses
// (the PDF library's layout engine, compiled from one) and the four origins
// above.
std::string desktop_content_security_policy();

// Fails when the version is not a semantic version (a build fault).
[[nodiscard]] std::expected<AppConfiguration, std::string> build_app_configuration();

}  // namespace tolvarin::app
