#pragma once
// The remembered geometry of the program's windows, kept between runs in
// ".window-state.json" in the application's data folder: for each window
// label its size, position, maximised state, visibility, decorations and
// full-screen state.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::platform {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowState {
  // The size and place of the window when neither maximised nor full screen,
  // in logical pixels; no position when the system placed it.
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// The remembered windows. A missing file is no window; an unreadable or
// malformed file, or an entry without a usable size, is ignored (and logged):
// the window then opens as configured.
WindowStates load_window_states(const std::filesystem::path& file);

// Replaces the file (atomically), two blanks per level.
[[nodiscard]] std::expected<void, std::string> save_window_states(const std::filesystem::path& file,
                                                                  const WindowStates& states);

}  // namespace tolvarin::platform
