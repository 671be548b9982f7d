/*
 * Starts the processes a desktop test needs and talks to them. Child runs a program in its own
 * process group; the X server and the session bus are started through it and report their address
 * as a line on fd 3, while the driver is polled over HTTP until it answers. Those addresses go
 * into program_env(), whose result becomes the environment of the driver or the program. The bus
 * functions open a connection for each call, whereas XWindows keeps one open and must exist before
 * the program maps its window. Failures mostly come back as empty values or error texts, so
 * callers check ok() or the result.
 */
#include "harness.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/automation_probe.h"

// Last: Xlib's macros (Success, None, Status…) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tolvarin::test::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever". A passed deadline
// gives 0, which makes poll look once and return.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before the return, so the port is not reserved, which is why WebDriver tries
// more than once. A failed bind gives 0.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

std::string program_path() { return std::string(TOLVARIN_BINARY_DIR) + "/shell/tolvarin"; }

// ---------------------------------------------------------------- Child

namespace {

// The program file `name` names: itself when it holds a "/", else the first
// executable of that name on the test's own PATH.
std::string resolve_program(const std::string& name) {
  // execve does not search PATH, so the search happens here, before the fork, where allocating
  // memory is still allowed.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Not found: the bare name goes on to execve, and when that fails the child ends with code 127.
  return name;
}

}  // namespace

Child::Child(std::vector<std::string> argv, const Env& env, const std::filesystem::path& output, bool report_fd) {
  // The texts are complete before pointers to them are taken, since a growing vector moves its
  // strings. The pointer arrays end with null, as execve requires, and everything is built before
  // the fork.
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& t : env_texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string program = resolve_program(argv.at(0));

  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe out of programs started later. When the pipe cannot be made, pid_
  // stays -1 and started() is false.
  if (report_fd && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  // Appending lets several children share one log: each WebDriver attempt adds to the same file.
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Read before the fork, for the child to compare with its own view of its parent.
  const pid_t parent = ::getpid();

  // fork and exec rather than posix_spawn: the child must also end when this
  // test program dies without cleaning up (a crash, a failed assertion's
  // abort), which only a parent-death signal set in the child can promise.
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, the death signal would never come; a changed parent id
    // shows that case. Linux ties the signal to the thread that forked, so a Child must be made on
    // a thread that outlives its use.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives exec, so signals blocked in the test program would stay blocked in
    // the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    if (report_fd) ::dup2(pipe_fds[1], 3);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);  // also from here: no race with kill(-pid)
  if (out >= 0) ::close(out);
  // The parent gives up its copy of the write end. Otherwise report() would never see end of file
  // when the child ends without a line, and would wait out its timeout.
  if (report_fd) {
    ::close(pipe_fds[1]);
    report_ = pipe_fds[0];
  }
  // A pidfd becomes readable when the process ends, which gives wait_exit() something to poll with
  // a timeout; waitpid has none.
  if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Child::~Child() {
  if (pid_ > 0) {
    // The whole group: a driver's browser and the web view's own processes.
    ::kill(-pid_, SIGKILL);
    // A child that wait_exit() has reaped cannot be waited for again. The group is killed even
    // then, as its other members may still run.
    if (!exit_code_) ::waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (report_ >= 0) ::close(report_);
}

// Reads byte by byte, so nothing after the line break is consumed. The deadline covers the whole
// line, not each byte. A timeout or an end of file before the line break gives nothing, and the
// part read so far is dropped.
std::optional<std::string> Child::report(std::chrono::milliseconds timeout) {
  if (report_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  std::string line;
  for (;;) {
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
    char c;
    ssize_t n = ::read(report_, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  // A process can be reaped once, so the code is kept and later calls return it.
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    // A timeout of 0 makes this a check that does not block, as the WebDriver constructor uses it.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  // An exit with code 3 gives 3; an end by SIGKILL gives -1.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

void Child::signal(int sig) {
  // After the child is reaped the system may give its pid to another process, so no signal is sent
  // then. This reaches the child alone, not its group as the destructor does.
  if (pid_ > 0 && !exit_code_) ::kill(pid_, sig);
}

// ---------------------------------------------------------------- servers

XServer::XServer(const std::filesystem::path& dir) {
  // The 3 after -displayfd is the fd that Child connects to report(). Xvfb writes its number once
  // it accepts connections, so no polling is needed: "99" becomes ":99". Without a report,
  // display_ stays empty and ok() is false.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, Env{},
      dir / "xvfb.log", true);
  if (auto number = child_->report()) display_ = ":" + *number;
}

SessionBus::SessionBus(const std::filesystem::path& dir) {
  const auto config = dir / "session-bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it. unix:dir lets the daemon pick the socket's name, so the address is known only
  // from what it prints.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << dir.string()
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // --nofork keeps the daemon in the process that Child watches and kills; a daemon that went to
  // the background would escape both.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"},
      Env{{"PATH", "/usr/bin:/bin"}}, dir / "session-bus.log", true);
  if (auto address = child_->report()) address_ = *address;
}

Env program_env(const std::filesystem::path& home, const std::string& display, const std::string& bus_address) {
  const auto runtime = home / "runtime";
  // Also creates home when it is missing. The runtime folder is then closed to other users, as the
  // XDG rules ask of it.
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const char* path = std::getenv("PATH");
  // Built from nothing: of the test's own environment just PATH passes through, so the user's
  // settings, display and bus cannot leak in.
  return Env{
      {"PATH", path != nullptr ? path : "/usr/bin:/bin"},
      {"HOME", home.string()},
      {"APPDATA", (home / "appdata").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"TMPDIR", home.string()},
      {"DISPLAY", display},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
      {"LANG", "C.UTF-8"},
  };
}

// ---------------------------------------------------------------- bus

namespace {

// Opens a private connection, not the shared one of g_bus_get. The message bus flag makes GLib
// register with the bus, without which names could not be used. Gives null on failure; the caller
// owns the result.
GDBusConnection* connect_bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace

bool wait_for_bus_name(const std::string& bus_address, const std::string& name, std::chrono::milliseconds timeout) {
  GMainContext* context = g_main_context_new();
  // GLib delivers the watch's callbacks to the context that is the thread's default when the watch
  // is made, so the push comes first. The loop below then runs nothing but this function's own
  // sources.
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = connect_bus(bus_address);
  bool appeared = false;
  bool timed_out = false;
  if (bus != nullptr) {
    // The watch also reports a name that already has an owner, so a program that was quicker than
    // this call is not missed.
    guint watch = g_bus_watch_name_on_connection(
        bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; }, nullptr,
        &appeared, nullptr);
    // The loop blocks in each iteration, so a silent bus would hold it for ever; the timer wakes
    // it and sets the second flag.
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context);
    while (!appeared && !timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    // The callbacks write to local flags, so the timer and the watch are both removed before the
    // function returns.
    g_bus_unwatch_name(watch);
    g_object_unref(bus);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return appeared;
}

namespace {

// The object path GApplication gives `app_id` ("pro.tolvarin" -> "/pro/tolvarin").
std::string app_object_path(const std::string& app_id) {
  std::string path = "/" + app_id;
  for (auto& c : path) {
    if (c == '.') c = '/';
  }
  return path;
}

// One method call to the application; its reply, or the error's text.
std::expected<GVariant*, std::string> call_app(const std::string& bus_address, const std::string& app_id,
                                               const std::string& path, const char* interface, const char* method,
                                               GVariant* arguments) {
  GDBusConnection* bus = connect_bus(bus_address);
  if (bus == nullptr) {
    // The arguments arrive as a floating reference that the call would have taken over. Without a
    // call, it is sunk and released here.
    if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
    return std::unexpected(std::string("no bus"));
  }
  GError* error = nullptr;
  // Waits at most 30 seconds. The reply belongs to the caller, who must unref it.
  GVariant* reply = g_dbus_connection_call_sync(bus, app_id.c_str(), path.c_str(), interface, method, arguments,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string text = error != nullptr ? error->message : "failed";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  return reply;
}

}  // namespace

std::expected<void, std::string> activate_action(const std::string& bus_address, const std::string& app_id,
                                                 const std::string& action) {
  // The signature takes the action's name, an array with its parameter and a map of platform data.
  // Both containers are empty: the action is activated without a parameter.
  auto reply =
      call_app(bus_address, app_id, app_object_path(app_id), "org.gtk.Actions", "Activate",
               g_variant_new("(s@av@a{sv})", action.c_str(), g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                             g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
  if (!reply) return std::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

std::expected<std::vector<std::string>, std::string> menu_bar_labels(const std::string& bus_address,
                                                                     const std::string& app_id) {
  auto reply = call_app(bus_address, app_id, app_object_path(app_id) + tolvarin::desktop::kAutomationObjectSuffix,
                        tolvarin::desktop::kAutomationInterface, "MenuBar", nullptr);
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> labels;
  GVariantIter* iter = nullptr;
  g_variant_get(*reply, "(as)", &iter);
  // The labels point into the reply, so they are copied into the vector before the reply is
  // released.
  const gchar* label = nullptr;
  while (g_variant_iter_loop(iter, "&s", &label)) labels.emplace_back(label);
  g_variant_iter_free(iter);
  g_variant_unref(*reply);
  return labels;
}

// ---------------------------------------------------------------- X

struct XWindows::Impl {
  Display* display = nullptr;

  // Windows that are not viewable do not count, and the title must match exactly. A window that
  // vanished since it was listed makes the attribute call return 0 and is passed over.
  bool is_named(Window w, const std::string& title) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display, w, &attrs) || attrs.map_state != IsViewable) return false;
    char* name = nullptr;
    bool match = XFetchName(display, w, &name) && name != nullptr && title == name;
    if (name != nullptr) XFree(name);
    return match;
  }
};

// Without a connection display stays null, and the methods then answer -1, false or nothing. The
// error handler applies to the whole process and stays set after this object is gone.
XWindows::XWindows(const std::string& display) : impl_(std::make_unique<Impl>()) {
  // Windows come and go while they are looked at (a BadWindow then): not a
  // reason to end the test program, which Xlib's own handler would do.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // A loaded X server may turn a connection away for a moment (its queue of
  // waiting connections full): asked again for a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((impl_->display = XOpenDisplay(display.c_str())) == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (impl_->display != nullptr) {
    XSelectInput(impl_->display, DefaultRootWindow(impl_->display), SubstructureNotifyMask);
    // Xlib buffers requests; the flush makes the selection reach the server now, before a program
    // started next can map a window.
    XFlush(impl_->display);
  }
}

XWindows::~XWindows() {
  if (impl_->display != nullptr) XCloseDisplay(impl_->display);
}

// Gives -1 without a connection, to tell it from 0 for no match. Just direct children of the root
// are looked at; a window manager that wraps windows in frames would hide them from this search.
int XWindows::count(const std::string& title) {
  if (impl_->display == nullptr) return -1;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  int found = 0;
  if (XQueryTree(impl_->display, DefaultRootWindow(impl_->display), &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) found += impl_->is_named(children[i], title) ? 1 : 0;
    if (children != nullptr) XFree(children);
  }
  return found;
}

bool XWindows::close(const std::string& title) {
  if (impl_->display == nullptr) return false;
  Display* d = impl_->display;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  bool sent = false;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !sent; ++i) {
      if (!impl_->is_named(children[i], title)) continue;
      // This is the standard WM_DELETE_WINDOW message, which the program may handle as it likes,
      // for example by asking first. With an empty event mask it goes to the client that created
      // the window.
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
      event.xclient.data.l[1] = CurrentTime;
      sent = XSendEvent(d, children[i], False, NoEventMask, &event) != 0;
    }
    if (children != nullptr) XFree(children);
  }
  XFlush(d);
  // True means that the message went out, not that the window has closed.
  return sent;
}

std::optional<std::array<int, 4>> XWindows::geometry(const std::string& title) {
  if (impl_->display == nullptr) return std::nullopt;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  std::optional<std::array<int, 4>> found;
  if (XQueryTree(impl_->display, DefaultRootWindow(impl_->display), &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes attrs{};
      if (impl_->is_named(children[i], title) && XGetWindowAttributes(impl_->display, children[i], &attrs)) {
        // The position is relative to the parent, here the root, so it is a place on the screen.
        found = std::array<int, 4>{attrs.x, attrs.y, attrs.width, attrs.height};
      }
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

bool XWindows::wait_for(const std::string& title, std::chrono::milliseconds timeout) {
  if (impl_->display == nullptr) return false;
  const auto deadline = Clock::now() + timeout;
  // Mapping a window sends MapNotify to the root's substructure listeners
  // (selected before the program started), so this waits on X events.
  for (;;) {
    // Looked up before any waiting, as the window may be there already. The events' contents are
    // not read: each one just causes a new count.
    if (count(title) > 0) return true;
    // Xlib may have read events into its own queue during count(). The socket is then quiet and
    // poll would sleep although an event is waiting, so the queue is asked first.
    while (XPending(impl_->display) == 0) {
      pollfd p{ConnectionNumber(impl_->display), POLLIN, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return count(title) > 0;
    }
    XEvent event;
    XNextEvent(impl_->display, &event);
  }
}

// ---------------------------------------------------------------- WebDriver

WebDriver::WebDriver(const Env& env, const std::filesystem::path& dir) {
  // Up to three attempts, each with a new port and at most about 30 seconds of asking. port_ is
  // set only after a 200 answer, so it also serves as the sign that the driver is ready.
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    const int port = free_port();
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port)}, env,
        dir / "webdriver.log");
    // The driver says nothing when it is ready: ask until it answers (or it
    // ended, having lost the port to someone else).
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::milliseconds(200));
    while (Clock::now() < deadline && !child_->wait_exit(std::chrono::milliseconds(0))) {
      if (auto res = client.Get("/status"); res && res->status == 200) {
        port_ = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// Runs before the members are destroyed, so the driver can still end the session before child_
// kills it.
WebDriver::~WebDriver() { end_session(); }

// Does not report failure by exception when the driver is silent or its answer is not JSON: both
// give an object with "error" and no "value". Callers that take ["value"] then get null. The body
// is sent with POST alone.
Json WebDriver::call(const std::string& method, const std::string& path, const Json& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(90));
  httplib::Result res = method == "GET"      ? client.Get(path)
                        : method == "DELETE" ? client.Delete(path)
                                             : client.Post(path, body.dump(), "application/json");
  if (!res) return Json{{"error", "no answer from the driver"}};
  auto parsed = Json::parse(res->body, nullptr, false);
  if (parsed.is_discarded()) return Json{{"error", "not JSON: " + res->body}};
  return parsed;
}

std::expected<void, std::string> WebDriver::start_session(const std::vector<std::string>& args) {
  // The nested braces become objects, not arrays, because each inner pair starts with a string:
  // capabilities, alwaysMatch, the browser options, then binary and args.
  Json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program_path()}, {"args", args}}}}}}}};
  Json answer = call("POST", "/session", capabilities);
  if (!answer.contains("value") || !answer["value"].contains("sessionId")) return std::unexpected(answer.dump());
  session_ = answer["value"]["sessionId"].get<std::string>();
  // Scripts may run 30 seconds, well below the 90 seconds that call() waits, so the driver's own
  // timeout answer arrives first.
  call("POST", "/session/" + session_ + "/timeouts", Json{{"script", 30000}});
  return {};
}

void WebDriver::end_session() {
  // Clearing the id makes a second call harmless, such as the destructor's after an explicit end.
  if (session_.empty()) return;
  call("DELETE", "/session/" + session_);
  session_.clear();
}

Json WebDriver::execute(const std::string& script, const Json& args) {
  return call("POST", "/session/" + session_ + "/execute/sync", Json{{"script", script}, {"args", args}})["value"];
}

Json WebDriver::execute_async(const std::string& script, const Json& args) {
  return call("POST", "/session/" + session_ + "/execute/async", Json{{"script", script}, {"args", args}})["value"];
}

std::string WebDriver::url() {
  Json v = call("GET", "/session/" + session_ + "/url")["value"];
  // Anything but a string is returned as JSON text, so a failed call shows up as "null" or the
  // driver's error in the test's message.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string WebDriver::title() {
  Json v = call("GET", "/session/" + session_ + "/title")["value"];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string WebDriver::screenshot() {
  Json v = call("GET", "/session/" + session_ + "/screenshot")["value"];
  if (!v.is_string()) return {};
  gsize size = 0;
  guchar* bytes = g_base64_decode(v.get<std::string>().c_str(), &size);
  // PNG data contains zero bytes, so the decoded size is passed on and not found by searching for
  // an end.
  std::string png(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  return png;
}

// ---------------------------------------------------------------- files

std::string read_logs(const std::filesystem::path& appdata) {
  std::string all;
  std::error_code ec;
  // With the error code, a missing folder gives an empty loop and so an empty text, not an
  // exception. Files come in the folder's own order, which need not be by name or time.
  for (const auto& entry : std::filesystem::directory_iterator(appdata / "quenterra" / "logs", ec)) {
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

std::filesystem::path shots_dir() {
  const char* dir = std::getenv("TOLVARIN_SHOTS_DIR");
  // A variable that is set but empty counts as unset. The folder is not created here.
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::path("/tmp/shots");
}

}  // namespace tolvarin::test::desktop

// Xlib's macros end with this file: the files compiled after it in one unit
// name enumerators and types Bool, Status, None...
#undef Bool
#undef Status
#undef True
#undef False
#undef None
#undef Success
#undef Always
