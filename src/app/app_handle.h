#pragma once
// What commands and workers need of the program that hosts the interface (the
// desktop window or the loopback server): pushing events to the page. Paths,
// the link opener and dialogs join here as the desktop facilities are built.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvarin::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the event `name` (e.g. "backup://status") with its JSON payload to
  // every listening page. Callable from any thread; never blocks on the page.
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;

  // Rebuilds the application menu in the language APP_LOCALE now selects and
  // installs it in place of the current one; the error is the failure's text.
  // A host without a menu (the loopback server) has nothing to rebuild.
  virtual std::expected<void, std::string> reinstall_menu() { return {}; }
};

}  // namespace tolvarin::app
