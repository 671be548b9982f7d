#pragma once
// `tolvarin`: the desktop program. One GTK application (one running copy per
// user) with the main window, its menu bar and a WebKitGTK view showing the
// interface built into the program from the "app://localhost/" scheme.
//
// The page and the shell speak over two roads:
//   calls   window.webkit.messageHandlers.ipc.postMessage(
//             JSON.stringify({command, payload}))
//           resolves with the JSON text {"ok": bool, "value": …}, the same
//           wrapper as the loopback server's; only the page served from
//           "app://localhost" may call.
//   events  the shell calls window.__shellEmit(name, payload) once the page
//           has listened to `name`: "plugin:event|listen" with {event: name}
//           (answered with a listener number) is how the page says it is
//           ready for that event; events emitted before that, a deep link
//           included, are held and then delivered in order.
//           "plugin:event|unlisten" with {event: name} holds them again, and
//           so does a new document until it listens.
// Deep links arrive as the event "deep-link://new-url" whose payload is the
// list of "tolvarin:" addresses a start was given (the program's own start or
// a later one handed over).
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "app/embedded_assets.h"

namespace tolvarin::desktop {

struct DesktopOptions {
  // Started by WebKitWebDriver: the web view is handed to the driver's
  // session and the window closes when the session ends.
  bool automation = false;
  // The interface's files.
  std::span<const app::EmbeddedAsset> assets;
  // When the process started (for the start-up timings in the log).
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Runs the program with its command line (argv[0] included) until it quits;
// the process ends from inside (exit code 0 on quit, 0 for a later start that
// handed its arguments to the running copy).
[[noreturn]] void run_desktop(int argc, char** argv, DesktopOptions options);

}  // namespace tolvarin::desktop
