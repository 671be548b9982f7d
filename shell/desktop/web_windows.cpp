/*
 * Opens labelled GTK windows, each around a WebKit view, and steers where they may navigate. Both
 * public methods run their bodies on the window thread and wait for the result, so open_ needs no
 * lock. A Window belongs to open_ and is lent as a raw pointer to two signal handlers: one puts
 * addresses to the window's rule, the other removes the entry when the widget is destroyed.
 */
#include "desktop/web_windows.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/main_thread.h"
#include "util/log.h"

namespace tolvarin::desktop {

constexpr std::string_view kWebWindowsTarget = "tolvarin_desktop::window";

struct WindowCallbacks {
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // FALSE leaves the decision to WebKit's default handling; TRUE, further down, tells it the
      // matter is settled.
      return FALSE;
    }
    auto* window = static_cast<DesktopWebWindows::Window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = target != nullptr ? target : "";
    // A window without a rule allows nothing, so its addresses all go to the opener.
    const bool stays = window->spec.allow_navigation && window->spec.allow_navigation(uri);
    if (stays && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    // WebKit must not follow the link itself in either remaining case. An allowed new-window link
    // is loaded here instead, which raises a second decision of the navigation kind, and that one
    // passes above.
    webkit_policy_decision_ignore(decision);
    if (stays) {
      // A link meant for a new window of the portal opens in this one.
      webkit_web_view_load_uri(view, uri.c_str());
    } else if (window->owner->opener_) {
      (void)window->owner->opener_->open_uri(uri);
    }
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<DesktopWebWindows::Window*>(data);
    window->owner->open_.erase(window->spec.label);  // the Window goes with it
  }
};

bool DesktopWebWindows::focus(std::string_view label) {
  return on_main_thread_and_wait([&] {
    auto it = open_.find(label);
    if (it == open_.end()) return false;
    gtk_window_present(GTK_WINDOW(it->second->widget));
    return true;
  });
}

std::expected<void, std::string> DesktopWebWindows::open(const platform::WebWindowSpec& spec) {
  return on_main_thread_and_wait([&]() -> std::expected<void, std::string> {
    if (*application_ == nullptr) return std::unexpected(std::string("the application has no windows yet"));
    // On the heap because the handlers keep its address, which stays the same when the pointer
    // moves into open_.
    auto window = std::make_unique<Window>(Window{this, spec, nullptr});
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    // The view holds its own reference to the context.
    g_object_unref(context);
    GtkWidget* widget = gtk_application_window_new(*application_);
    gtk_window_set_title(GTK_WINDOW(widget), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(widget), spec.width, spec.height);
    gtk_container_add(GTK_CONTAINER(widget), view);
    window->widget = widget;
    // Connected before the load, so the first address is put to the rule too.
    g_signal_connect(view, "decide-policy", G_CALLBACK(WindowCallbacks::on_decide_policy), window.get());
    g_signal_connect(widget, "destroy", G_CALLBACK(WindowCallbacks::on_destroy), window.get());
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());
    gtk_widget_show_all(widget);
    log::info(kWebWindowsTarget, "portal window opened", {{"label", spec.label}});
    open_[spec.label] = std::move(window);
    return {};
  });
}

}  // namespace tolvarin::desktop
