#pragma once
// `tolvarin`: the desktop program. One GTK application (one running copy per
// user) with the main window, its menu bar and a WebKitGTK view showing the
// interface built into the program from the "app://localhost/" scheme.
//
// The page and the shell speak over two roads:
//   calls   window.webkit.messageHandlers.ipc.postMessage(
//             JSON.stringify({command, payload}))
//           resolves with the JSON text {"ok": bool, "value": …}
//   events  the shell calls window.__shellEmit(name, payload) once the page
//           has listened to `name` ("plugin:event|listen" with {event});
//           events emitted before that are held and then delivered in order.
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
