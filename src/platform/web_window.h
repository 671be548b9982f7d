#pragma once
// A second window of the desktop showing an outside web page (the account
// portal's registration and password pages). Every navigation inside it is
// put to the window's rule; one it refuses does not happen and the address
// is handed to the system's browser instead.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tolvarin::platform {

struct WebWindowSpec {
  std::string label;  // at most one open window per label
  std::string url;
  std::string title;
  int width = 560;  // inner size, logical pixels
  int height = 760;
  std::function<bool(std::string_view url)> allow_navigation;
};

class WebWindows {
 public:
  virtual ~WebWindows() = default;
  // Brings the open window `label` to the front; false when none is open.
  virtual bool focus(std::string_view label) = 0;
  // Opens a new window; the error is the shell's text.
  [[nodiscard]] virtual std::expected<void, std::string> open(const WebWindowSpec& spec) = 0;
};

}  // namespace tolvarin::platform
