#include "desktop/desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "app/dispatcher.h"
#include "app/menu.h"
#include "app/setup.h"
#include "app/startup.h"
#include "commands/permissions.h"
#include "commands/registry.h"
#include "desktop/app_scheme.h"
#include "desktop/automation_probe.h"
#include "desktop/gtk_dialogs.h"
#include "desktop/gtk_menu.h"
#include "desktop/ipc_message.h"
#include "desktop/main_thread.h"
#include "desktop/page_events.h"
#include "desktop/web_windows.h"
#include "platform/deep_link.h"
#include "platform/single_instance.h"
#include "platform/window_state.h"
#include "runtime/app_handle.h"
#include "util/json.h"
#include "util/log.h"
#include "util/secret.h"

namespace tolvarin::desktop {
namespace {

constexpr std::string_view kDesktopAppTarget = "tolvarin_desktop::window";
constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
constexpr const char* kIpcHandler = "ipc";

// Runs in the page with the arguments `name` and `payload` (JSON text); the
// page's own handler decides what the event means.
constexpr const char* kEmitScript =
    "if (typeof window.__shellEmit === 'function') window.__shellEmit(name, JSON.parse(payload));";
// Resolves once the page's first frames have been drawn.
constexpr const char* kFirstFrameScript =
    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));";

std::string take_message(GError* error, std::string_view otherwise) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(otherwise);
  if (error != nullptr) g_error_free(error);
  return text;
}

class Desktop;

// What commands and workers reach of the desktop: events to the page, the
// dialogs over the main window, the menu.
class DesktopHandle final : public app::AppHandle {
 public:
  explicit DesktopHandle(Desktop& desktop);
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  platform::FileDialogs* dialogs() override { return &dialogs_; }
  platform::WebWindows* windows() override { return &web_windows_; }
  std::expected<void, std::string> rebuild_menu() override;
  [[noreturn]] void quit(int code) override { app::quit_process(code); }

 private:
  Desktop& desktop_;
  GtkFileDialogs dialogs_;
  DesktopWebWindows web_windows_;
};

// The running program. Lives until the process ends (which it does from
// inside the event loop, never by returning), so callbacks hold it plainly.
class Desktop final : public app::MenuHost {
 public:
  Desktop(app::ProcessStart start, DesktopOptions options)
      : start_(std::move(start)),
        options_(std::move(options)),
        assets_(options_.assets),
        handle_(std::make_shared<DesktopHandle>(*this)) {}

  [[noreturn]] void run(int argc, char** argv);

  // app::MenuHost (window thread)
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override { handle_->emit(event, payload); }
  void open_url(const std::string& url) override { (void)handle_->opener().open_uri(url); }
  // Asked from a menu item: the program ends once the item's activation has
  // been answered (it may come over the session bus).
  void exit(int code) override {
    on_main_thread_later([this, code] { exit_application(code); });
  }

  // Window thread only.
  void deliver(std::string name, std::string payload);
  std::expected<void, std::string> install_menu();
  GtkWindow* window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }
  GtkApplication* const* application_slot() const { return &application_; }

 private:
  // Signal handlers.
  static void on_startup(GApplication* application, gpointer self);
  static int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer self);
  static void on_menu_action(GSimpleAction* action, GVariant* parameter, gpointer self);
  static void on_edit_action(GSimpleAction* action, GVariant* parameter, gpointer self);
  static void on_app_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_ipc_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_first_frame(GObject* view, GAsyncResult* result, gpointer self);
  static void on_event_sent(GObject* view, GAsyncResult* result, gpointer name);
  static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static gboolean on_quit_signal(gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer self);

  void claim_instance_socket(const std::vector<std::string>& args);
  // The data folders, held for the life of the window's process.
  void hold_data_folders(int argc, char** argv);
  void hand_link_to_running_copy(int argc, char** argv);
  void open_main_window(const std::vector<std::string>& args);
  void create_web_context();
  void create_view();
  void build_dispatcher();
  void register_event_facility(app::CommandTable& facilities);
  void focus_main_window(const std::vector<std::string>& args);
  void deliver_deep_links(const std::vector<std::string>& args);
  void handle_call(JSCValue* value, WebKitScriptMessageReply* reply);
  void listen(const std::string& name);
  void send_to_page(const PageEvent& event);
  void apply_window_state();
  void save_window_state();
  [[noreturn]] void exit_application(int code);
  long long since_start_ms() const;

  app::ProcessStart start_;
  DesktopOptions options_;
  app::AssetTable assets_;
  std::shared_ptr<DesktopHandle> handle_;
  std::shared_ptr<const app::Dispatcher> dispatcher_;
  std::unique_ptr<platform::InstanceSocket> instance_socket_;
  std::vector<platform::FolderLock> data_folders_;
  std::atomic<std::int64_t> next_listener_{1};

  GtkApplication* application_ = nullptr;
  // The application's menu bar model (see install_menu).
  GMenu* menubar_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;

  PageEvents events_;
  std::filesystem::path window_state_file_;
  platform::WindowStates window_states_;
  platform::WindowState tracked_;
  bool first_load_ = true;
  // When the page was last asked to agree to closing the window, while it
  // has not answered (nor asked the practitioner) yet.
  std::optional<std::chrono::steady_clock::time_point> close_asked_;
};

DesktopHandle::DesktopHandle(Desktop& desktop)
    : desktop_(desktop),
      dialogs_([&desktop] { return desktop.window(); }),
      web_windows_(desktop.application_slot(), platform::system_opener()) {}

void DesktopHandle::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  on_main_thread([&desktop = desktop_, name = std::string(name), payload = json::compact(payload)]() mutable {
    desktop.deliver(std::move(name), std::move(payload));
  });
}

std::expected<void, std::string> DesktopHandle::rebuild_menu() {
  return on_main_thread_and_wait([this] { return desktop_.install_menu(); });
}

// ---------------------------------------------------------------- start

void Desktop::run(int argc, char** argv) {
  g_set_prgname("tolvarin");
  if (!gtk_init_check(nullptr, nullptr)) {
    // Without a display a start can still carry a link to a running copy
    // that serves the interface (`tolvarin --serve`).
    hand_link_to_running_copy(argc, argv);
    app::fail_startup(
        "running the application failed: cannot open the display "
        "(`tolvarin --serve` serves the interface to a browser instead)");
  }
  g_set_application_name(start_.config.product_name.c_str());
  application_ = gtk_application_new(start_.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
    app::fail_startup("running the application failed: " + take_message(error, "cannot register the application"));
  }
  if (g_application_get_is_remote(G_APPLICATION(application_))) {
    // Another copy owns the name on the session bus: it receives this
    // command line (and its deep links) and raises its window.
    int status = g_application_run(G_APPLICATION(application_), argc, argv);
    log::info(kDesktopAppTarget, "start handed over to the running copy",
              {{"through", "session bus"}, {"status", status}});
    app::quit_process(status);
  }
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_));
  if (bus == nullptr) {
    // Without a session bus GApplication would let every start run its own
    // copy: the instance socket takes its place.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    claim_instance_socket(args);
  } else if (options_.automation &&
             !offer_automation_probe(bus, g_application_get_dbus_object_path(G_APPLICATION(application_)),
                                     [this] { return window_; })) {
    log::warn(kDesktopAppTarget, "automation probe not offered on the session bus");
  }

  hold_data_folders(argc, argv);

  g_unix_signal_add(SIGTERM, on_quit_signal, this);
  g_unix_signal_add(SIGINT, on_quit_signal, this);
  int status = g_application_run(G_APPLICATION(application_), argc, argv);
  exit_application(status);
}

void Desktop::hand_link_to_running_copy(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (platform::deep_links_in(args, start_.config.deep_link_scheme).empty()) return;
  auto path = platform::instance_socket_path(start_.config.identifier);
  if (!path) return;
  char* cwd = g_get_current_dir();
  platform::Handoff mine{args, cwd != nullptr ? cwd : ""};
  g_free(cwd);
  auto handed = platform::InstanceSocket::hand_over(*path, mine);
  if (handed && *handed) {
    log::info(kDesktopAppTarget, "start handed over to the running copy", {{"through", "instance socket"}});
    app::quit_process(0);
  }
}

void Desktop::hold_data_folders(int argc, char** argv) {
  auto held = app::hold_data_folders(start_.settings);
  if (held) {
    data_folders_ = std::move(*held);
    return;
  }
  // Another copy works on this data (a `--serve` one, which no session bus
  // knows of): it takes this start's links when it listens for them; the
  // window is not opened beside it.
  hand_link_to_running_copy(argc, argv);
  app::fail_startup("running the application failed: another copy of Tolvarin is already running on the data folder " +
                    held.error().string());
}

void Desktop::claim_instance_socket(const std::vector<std::string>& args) {
  auto path = platform::instance_socket_path(start_.config.identifier);
  if (!path) {
    log::warn(kDesktopAppTarget, "single-instance socket unavailable", {{"error", log::display(path.error())}});
    return;
  }
  char* cwd = g_get_current_dir();
  platform::Handoff mine{args, cwd != nullptr ? cwd : ""};
  g_free(cwd);
  auto claim = platform::InstanceSocket::claim(*path, mine);
  if (!claim) {
    log::warn(kDesktopAppTarget, "single-instance socket unavailable", {{"error", log::display(claim.error())}});
    return;
  }
  if (std::holds_alternative<platform::InstanceSocket::HandedOver>(*claim)) {
    log::info(kDesktopAppTarget, "start handed over to the running copy", {{"through", "instance socket"}});
    app::quit_process(0);
  }
  if (std::holds_alternative<platform::InstanceSocket::Unanswered>(*claim)) {
    app::fail_startup("running the application failed: another copy is running but did not take this start over");
  }
  instance_socket_ = std::move(std::get<std::unique_ptr<platform::InstanceSocket>>(*claim));
  // Taken on the window thread before the later start is answered.
  instance_socket_->serve([this](platform::Handoff handoff) {
    on_main_thread_and_wait([this, &handoff] { focus_main_window(handoff.args); });
  });
}

void Desktop::on_startup(GApplication*, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  // One action per item of the program's own; the ids are the same in every
  // language.
  for (const auto& menu : app::build_menu_model(true)) {
    for (const auto& entry : menu.entries) {
      GSimpleAction* action = nullptr;
      if (entry.kind == app::MenuEntry::Kind::Item) {
        action = g_simple_action_new(std::string(entry.id).c_str(), nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(on_menu_action), d);
      } else if (entry.kind == app::MenuEntry::Kind::Edit) {
        action = g_simple_action_new(edit_action_name(entry.edit), nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(on_edit_action), d);
      }
      if (action != nullptr) {
        g_action_map_add_action(G_ACTION_MAP(d->application_), G_ACTION(action));
        g_object_unref(action);
      }
    }
  }
  if (auto installed = d->install_menu(); !installed) {
    app::fail_startup("running the application failed: " + installed.error());
  }
}

// The application keeps one menu bar model for its whole life; each
// language fills it anew (see fill_menubar), and the window's bar follows.
std::expected<void, std::string> Desktop::install_menu() {
  const bool first = menubar_ == nullptr;
  if (first) menubar_ = g_menu_new();
  fill_menubar(menubar_, app::build_menu_model(app::detect_locale()));
  if (first) gtk_application_set_menubar(application_, G_MENU_MODEL(menubar_));
  return {};
}

int Desktop::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  g_strfreev(argv);
  if (g_application_command_line_get_is_remote(command_line)) {
    d->focus_main_window(args);
  } else {
    d->open_main_window(args);
  }
  return 0;
}

void Desktop::open_main_window(const std::vector<std::string>& args) {
  if (window_ != nullptr) return;
  const app::WindowConfig& config = start_.config.main_window;
  create_web_context();
  create_view();

  window_ = gtk_application_window_new(application_);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  window_state_file_ = app::app_data_dir() / std::string(platform::kWindowStateFile);
  apply_window_state();
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // The setup step runs once the window exists, before the page can call.
  build_dispatcher();

  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, kStartUrl);
  log::info(kDesktopAppTarget, "main window opened",
            {{"since_start_ms", since_start_ms()}, {"automation", options_.automation}});
  // A link the program was started with waits for the page's listener.
  deliver_deep_links(args);
}

void Desktop::create_web_context() {
  // The page's own storage (display preferences) lives with the program's
  // data; it holds no practice data.
  const std::filesystem::path web_dir = app::app_data_dir() / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (web_dir / "data").c_str(), "base-cache-directory", (web_dir / "cache").c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Every file comes from the table in memory: nothing is worth caching.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  webkit_web_context_register_uri_scheme(context_, kAppScheme, on_app_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

void Desktop::create_view() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc_message), this);

  WebKitSettings* settings = webkit_settings_new();
  // No developer tools in the window, and no window opened by script.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // The page agrees to close first (see on_delete); the window goes when it has.
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
}

void Desktop::build_dispatcher() {
  auto state = app::setup_app(start_.settings, handle_);
  if (!state) app::fail_startup("Failed to setup app: " + state.error());
  auto facilities = app::facility_commands();
  register_event_facility(facilities);
  dispatcher_ = std::make_shared<const app::Dispatcher>(
      *state, handle_, std::make_shared<const app::CommandTable>(app::core_commands()),
      std::make_shared<const app::CommandTable>(std::move(facilities)));
}

// The page says which events it listens to; that is also how it says it is
// ready for them: events held until then are delivered at once.
void Desktop::register_event_facility(app::CommandTable& facilities) {
  app::register_event_facility(
      facilities,
      [this](app::CommandContext& c) -> app::Answer {
        auto event = c.args.required<std::string>("event");
        if (!event) return app::reject_text(std::move(event.error()));
        on_main_thread([this, name = std::move(*event)] { listen(name); });
        return app::Json(next_listener_++);
      },
      [this](app::CommandContext& c) -> app::Answer {
        auto event = c.args.required<std::string>("event");
        if (!event) return app::reject_text(std::move(event.error()));
        on_main_thread([this, name = std::move(*event)] { events_.unlisten(name); });
        return app::Json(nullptr);
      });
}

// ---------------------------------------------------------------- later starts

void Desktop::focus_main_window(const std::vector<std::string>& args) {
  deliver_deep_links(args);
  if (window_ == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void Desktop::deliver_deep_links(const std::vector<std::string>& args) {
  auto links = platform::deep_links_in(args, start_.config.deep_link_scheme);
  // Counts only: a sign-in link carries a code.
  log::info(kDesktopAppTarget, "start arguments received", {{"arguments", args.size()}, {"deep_links", links.size()}});
  if (!links.empty()) handle_->emit(kDeepLinkEvent, nlohmann::ordered_json(links));
}

// ---------------------------------------------------------------- page

void Desktop::on_app_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  SchemeAnswer answer = answer_app_request(d->assets_, webkit_uri_scheme_request_get_uri(request),
                                           d->start_.config.content_security_policy);
  if (!answer.error.empty())
    log::error(kDesktopAppTarget, "page file not served", {{"error", log::display(answer.error)}});

  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean Desktop::on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self) {
  static_cast<Desktop*>(self)->handle_call(value, reply);
  // The call's text (a password, a note) was parsed on this stack.
  util::scrub_stack();
  return TRUE;
}

void Desktop::handle_call(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // Commands answer from their own thread; the page is answered on this one.
  app::Responder answer = [context, reply](app::Answer outcome) {
    on_main_thread([context, reply, text = app::wire_text(std::move(outcome))] {
      JSCValue* result = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };

  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  std::string text = raw != nullptr ? raw : "";
  // The message may carry a password or a recovery code: no copy of it is
  // left behind in freed memory. The parsed arguments are wiped by the
  // dispatcher once the command is done.
  if (raw != nullptr) util::secure_wipe(raw, text.size());
  g_free(raw);
  auto request = parse_ipc_message(text);
  util::secure_wipe(text);
  if (!request) {
    answer(app::reject_text(std::move(request.error())));
    return;
  }
  // Only the interface built into the program may call the core: never a
  // page from elsewhere, should one ever be shown in the view.
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || !is_app_page(uri)) {
    log::warn(kDesktopAppTarget, "call from a page other than the interface refused");
    answer(app::reject_text(app::not_allowed_text(request->command)));
    return;
  }
  dispatcher_->dispatch(std::move(*request), std::move(answer));
}

gboolean Desktop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* d = static_cast<Desktop*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = target != nullptr ? target : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_page(uri) || uri.starts_with("about:"))) {
    return FALSE;
  }
  // The view shows the interface and nothing else. A web link the
  // practitioner clicked opens in the system's browser instead.
  webkit_policy_decision_ignore(decision);
  if (app::opener_url_allowed(uri) && webkit_navigation_action_is_user_gesture(action)) {
    (void)d->handle_->opener().open_uri(uri);
  } else {
    log::warn(kDesktopAppTarget, "navigation away from the interface refused");
  }
  return TRUE;
}

void Desktop::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  // Until the new document listens again, its events are held. Cleared when
  // the load starts (the old document stops receiving) and when it commits
  // (whatever the old document still listened to meanwhile is forgotten).
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) d->events_.page_reset();
  if (event != WEBKIT_LOAD_FINISHED) return;
  log::info(kDesktopAppTarget, "page loaded", {{"since_start_ms", d->since_start_ms()}});
  if (!d->first_load_) return;
  d->first_load_ = false;
  webkit_web_view_call_async_javascript_function(view, kFirstFrameScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_first_frame, d);
}

void Desktop::on_first_frame(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    g_error_free(error);
    return;
  }
  log::info(kDesktopAppTarget, "first frame shown",
            {{"since_start_ms", static_cast<Desktop*>(self)->since_start_ms()}});
}

void Desktop::deliver(std::string name, std::string payload) {
  const std::size_t dropped = events_.dropped();
  if (auto ready = events_.emit(std::move(name), std::move(payload))) send_to_page(*ready);
  if (events_.dropped() != dropped) log::warn(kDesktopAppTarget, "held event dropped: the page never listened to it");
}

void Desktop::listen(const std::string& name) {
  for (const auto& event : events_.listen(name)) send_to_page(event);
}

void Desktop::send_to_page(const PageEvent& event) {
  if (view_ == nullptr) return;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "name", "s", event.name.c_str());
  g_variant_dict_insert(&arguments, "payload", "s", event.payload.c_str());
  webkit_web_view_call_async_javascript_function(view_, kEmitScript, -1, g_variant_dict_end(&arguments), nullptr,
                                                 nullptr, nullptr, on_event_sent, g_strdup(event.name.c_str()));
}

void Desktop::on_event_sent(GObject* view, GAsyncResult* result, gpointer name) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    // The page's handler failed; its message may quote page data, so only
    // the event's name is logged.
    log::warn(kDesktopAppTarget, "event handler of the page failed", {{"event", static_cast<const char*>(name)}});
    g_error_free(error);
  }
  g_free(name);
}

// ---------------------------------------------------------------- menu

void Desktop::on_menu_action(GSimpleAction* action, GVariant*, gpointer self) {
  app::handle_menu_event(*static_cast<Desktop*>(self), g_action_get_name(G_ACTION(action)));
}

void Desktop::on_edit_action(GSimpleAction* action, GVariant*, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  if (d->view_ == nullptr) return;
  const std::string_view name = g_action_get_name(G_ACTION(action));
  const char* command = nullptr;
  if (name == edit_action_name(app::EditCommand::Undo)) command = WEBKIT_EDITING_COMMAND_UNDO;
  if (name == edit_action_name(app::EditCommand::Redo)) command = WEBKIT_EDITING_COMMAND_REDO;
  if (name == edit_action_name(app::EditCommand::Cut)) command = WEBKIT_EDITING_COMMAND_CUT;
  if (name == edit_action_name(app::EditCommand::Copy)) command = WEBKIT_EDITING_COMMAND_COPY;
  if (name == edit_action_name(app::EditCommand::Paste)) command = WEBKIT_EDITING_COMMAND_PASTE;
  if (name == edit_action_name(app::EditCommand::SelectAll)) command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
  if (command != nullptr) webkit_web_view_execute_editing_command(d->view_, command);
}

// ---------------------------------------------------------------- window state

void Desktop::apply_window_state() {
  const app::WindowConfig& config = start_.config.main_window;
  window_states_ = platform::load_window_states(window_state_file_);
  GtkWindow* w = GTK_WINDOW(window_);
  auto remembered = window_states_.find(config.label);
  if (remembered == window_states_.end()) {
    tracked_ = platform::WindowState{};
    tracked_.width = config.width;
    tracked_.height = config.height;
    tracked_.maximized = config.maximized;
  } else {
    tracked_ = remembered->second;
  }
  gtk_window_set_default_size(w, tracked_.width, tracked_.height);
  if (tracked_.x && tracked_.y) gtk_window_move(w, *tracked_.x, *tracked_.y);
  if (!tracked_.decorated) gtk_window_set_decorated(w, FALSE);
  if (tracked_.maximized) gtk_window_maximize(w);
  if (tracked_.fullscreen) gtk_window_fullscreen(w);
  // A window remembered as hidden is shown all the same: there is no other
  // way to reach the program.
}

gboolean Desktop::on_configure(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  // Only the ordinary geometry is remembered: a maximised window comes back
  // maximised over the size it had before.
  if ((state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED)) == 0) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    if (width > 0 && height > 0) {
      d->tracked_.width = width;
      d->tracked_.height = height;
    }
    d->tracked_.x = x;
    d->tracked_.y = y;
  }
  return FALSE;
}

gboolean Desktop::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  d->tracked_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  d->tracked_.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void Desktop::save_window_state() {
  if (window_ == nullptr || window_state_file_.empty()) return;
  tracked_.visible = gtk_widget_get_visible(window_) != FALSE;
  tracked_.decorated = gtk_window_get_decorated(GTK_WINDOW(window_)) != FALSE;
  window_states_[start_.config.main_window.label] = tracked_;
  if (auto saved = platform::save_window_states(window_state_file_, window_states_); !saved) {
    log::warn(kDesktopAppTarget, "window state not saved", {{"error", log::display(saved.error())}});
  }
}

// ---------------------------------------------------------------- ending

void Desktop::on_destroy(GtkWidget*, gpointer self) { static_cast<Desktop*>(self)->exit_application(0); }

// Closing the window asks the page first, as a reload does: a note being
// written makes it ask the practitioner (its "beforeunload" handler). The
// view's "close" signal then ends the window, or nothing happens. A page
// that never answers (a hung web process) does not keep the window: a
// second close after a few seconds without an answer ends it.
gboolean Desktop::on_delete(GtkWidget* window, GdkEvent*, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  if (d->view_ == nullptr) return FALSE;
  const auto now = std::chrono::steady_clock::now();
  if (d->close_asked_ && now - *d->close_asked_ > std::chrono::seconds(3)) {
    log::warn(kDesktopAppTarget, "the page did not answer the close request: closing the window");
    gtk_widget_destroy(window);
    return TRUE;
  }
  if (!d->close_asked_) d->close_asked_ = now;
  log::info(kDesktopAppTarget, "window close asked of the page");
  webkit_web_view_try_close(d->view_);
  return TRUE;
}

// The page asked the practitioner whether to leave: it is alive and the
// answer is theirs. The web view shows its own question.
gboolean Desktop::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    log::info(kDesktopAppTarget, "the page asks before closing");
    static_cast<Desktop*>(self)->close_asked_.reset();
  }
  return FALSE;
}

gboolean Desktop::on_quit_signal(gpointer self) {
  static_cast<Desktop*>(self)->exit_application(0);
  return G_SOURCE_REMOVE;
}

void Desktop::exit_application(int code) {
  save_window_state();
  log::info(kDesktopAppTarget, "application exiting", {{"code", code}});
  // The process ends without unwinding: the socket file goes now.
  instance_socket_.reset();
  // Answers still queued for the bus (an activation that asked to quit).
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  app::quit_process(code);
}

long long Desktop::since_start_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - options_.started)
      .count();
}

// ---------------------------------------------------------------- automation

void Desktop::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(d->start_.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, d->start_.config.product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), d);
  log::info(kDesktopAppTarget, "automation session started");
}

WebKitWebView* Desktop::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<Desktop*>(self)->view_;
}

// The page agreed to close (or the driver ended its session by closing the
// view): the window goes with it, and the program with the window.
void Desktop::on_view_close(WebKitWebView*, gpointer self) {
  auto* d = static_cast<Desktop*>(self);
  if (d->window_ != nullptr) gtk_widget_destroy(d->window_);
}

}  // namespace

void run_desktop(int argc, char** argv, DesktopOptions options) {
  // Log lines go to stderr, as for every mode of the program: stdout stays
  // free for what a command prints as its result.
  app::ProcessStart start = app::start_process(stderr);
  // Lives until the process ends inside run().
  auto* desktop = new Desktop(std::move(start), std::move(options));
  desktop->run(argc, argv);
}

}  // namespace tolvarin::desktop
