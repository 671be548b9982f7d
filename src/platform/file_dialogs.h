#pragma once
// The native dialogs that let the practitioner choose a file or a folder.
// Behind an interface so that tests answer with a recorded choice instead of
// opening a window.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace tolvarin::platform {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "tlbackup"

  static std::expected<DialogFilter, std::string> from_json(const json::Json& j);
};

// What the page asks of an open dialog (the `options` argument).
struct OpenDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = false;  // choose a folder instead of a file
  bool multiple = false;
  std::vector<DialogFilter> filters;

  static std::expected<OpenDialogOptions, std::string> from_json(const json::Json& j);
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Shows the dialog and waits for the practitioner's choice: the chosen
  // paths, none when the dialog was cancelled. Must not be called on the
  // thread that runs the windows.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, std::string> open(
      const OpenDialogOptions& options) = 0;
};

}  // namespace tolvarin::platform
