#pragma once
// The fixed configuration the program runs under: what the product is called,
// its version and identifier, and its main window. Built once at start on a
// thread of its own, read-only afterwards.
#include <expected>
#include <string>

namespace tolvarin::app {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Tolvarin";
  std::string url = "index.html";
  int width = 1280;
  int height = 800;
  bool maximized = true;
};

struct AppConfiguration {
  std::string product_name = "Tolvarin";
  std::string version;
  std::string identifier;
  std::string deep_link_scheme = "tolvarin";
  WindowConfig main_window;
};

// Fails when the version is not a semantic version (a build fault).
[[nodiscard]] std::expected<AppConfiguration, std::string> build_app_configuration();

}  // namespace tolvarin::app
