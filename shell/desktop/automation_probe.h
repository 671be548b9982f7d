#pragma once
// What the window shows that WebDriver cannot reach, read for the smoke tests
// over the session bus. Only a program started with `--automation` (by
// WebKitWebDriver) offers it; the practitioner's window never does.
//
//   object    <the application's object path>/automation
//   interface pro.tolvarin.Automation
//   MenuBar() -> as   the labels of the menu bar's menus, as drawn
//
// The labels are read from the GtkMenuBar widgets inside the window, not from
// the menu model the application holds: the two can differ (a bar built from
// an earlier model), and the bar is what the practitioner sees.
#include <functional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkWidget GtkWidget;

namespace tolvarin::desktop {

inline constexpr const char* kAutomationInterface = "pro.tolvarin.Automation";
inline constexpr const char* kAutomationObjectSuffix = "/automation";

// The visible menus of every menu bar inside `window`, left to right.
std::vector<std::string> menu_bar_labels(GtkWidget* window);

// Offers the probe on `bus` below `app_object_path`; `window` gives the main
// window (none before it opens). Called on the window thread, whose loop
// then answers the calls. False when the bus refused the object.
bool offer_automation_probe(GDBusConnection* bus, const std::string& app_object_path,
                            std::function<GtkWidget*()> window);

}  // namespace tolvarin::desktop
