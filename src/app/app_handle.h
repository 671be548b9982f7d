#pragma once
// What commands and workers need of the program that hosts the interface (the
// desktop window or the loopback server): pushing events to the page and
// handing addresses to the system. Paths and dialogs join here as the desktop
// facilities are built.
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/opener.h"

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
};

}  // namespace tolvarin::app
