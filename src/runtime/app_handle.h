#pragma once
// What commands and workers need of the program that hosts the interface (the
// desktop window or the loopback server): pushing events to the page,
// handing addresses and files to the system, the native dialogs and the menu.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/file_dialogs.h"
#include "platform/file_manager.h"
#include "platform/opener.h"
#include "platform/web_window.h"

namespace tolvarin::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the event `name` (e.g. "backup://status") with its JSON payload to
  // every listening page. Callable from any thread; never blocks on the page.
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;

  // Opens web pages, "mailto:" addresses and folders with the system's
  // default programs. Tests give a recording opener instead.
  virtual platform::Opener& opener() { return *platform::system_opener(); }

  // Shows a file selected in the desktop's file manager (else its folder).
  virtual platform::FileManager& file_manager() { return *platform::system_file_manager(); }

  // The native file and folder dialogs; nullptr where the host has no window
  // to show them over (the loopback server).
  virtual platform::FileDialogs* dialogs() { return nullptr; }

  // Second windows showing outside pages (the account portal); nullptr where
  // the host has none (the loopback server: such pages open in the browser).
  virtual platform::WebWindows* windows() { return nullptr; }

  // Builds the application menu again in the language of the moment and
  // installs it in place of the old one (after the interface changed its
  // language). The old menu stays when this fails. Callable from any thread;
  // hosts without a menu have nothing to do.
  [[nodiscard]] virtual std::expected<void, std::string> rebuild_menu() { return {}; }

  // Ends the program with `code` (an update was staged for the next start),
  // flushing telemetry and logs first. Test hosts record it instead.
  virtual void quit(int code) { (void)code; }
};

}  // namespace tolvarin::app
