#pragma once
// The native dialogs that let the practitioner choose a file or a folder.
// Behind an interface so that tests answer with a recorded choice instead of
// opening a window.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/record.h"

namespace tolvarin::platform {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "tlbackup"

  static constexpr auto describe() {
    return json::record<DialogFilter>("DialogFilter", json::member("name", &DialogFilter::name),
                                      json::member("extensions", &DialogFilter::extensions));
  }
};

// What the page asks of an open dialog (the `options` argument).
struct OpenDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = false;  // choose a folder instead of a file
  bool multiple = false;
  std::vector<DialogFilter> filters;

  // Missing or null flags are false, missing or null filters none.
  static constexpr auto describe() {
    using O = OpenDialogOptions;
    return json::record<O>("OpenDialogOptions", json::member("title", &O::title),
                           json::member("defaultPath", &O::default_path), json::defaulted("directory", &O::directory),
                           json::defaulted("multiple", &O::multiple), json::defaulted("filters", &O::filters));
  }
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
