#include "bridge/serve_bridge.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "commands/registry.h"
#include "util/json.h"
#include "util/log.h"
#include "util/random.h"

namespace tolvarin::shell {
namespace {

constexpr std::string_view kTarget = "tolvarin_desktop::serve";
// How long an idle event stream waits before writing a comment line, which
// is how a stream whose page went away is noticed.
constexpr std::chrono::seconds kEventStreamIdle{15};

// One thread per connection, so that a slow command or a long-lived event
// stream never holds up another request. Stopping waits for the connections
// still open.
class ElasticTaskQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->active;
    }
    try {
      std::thread([state = state_, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(state->mutex);
        --state->active;
        state->idle.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve the connection on the accepting thread
      // rather than dropping it.
      {
        std::lock_guard lock(state_->mutex);
        --state_->active;
      }
      fn();
    }
  }

  void shutdown() override {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->active == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t active = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void forbid(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden", "text/plain");
}

void set_page_headers(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  // The page's address carries the token: never hand it on to another site.
  res.set_header("Referrer-Policy", "no-referrer");
}

std::string_view path_of_target(std::string_view target) {
  std::size_t q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

}  // namespace

std::string serve_token_from_environment() {
  const char* value = std::getenv(kTokenVariable);
  if (value && *value) return value;
  return util::random_hex(32);
}

bool tokens_equal(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

constexpr std::string_view kSessionCookie = "tolvarin_token";

// The value of cookie `name` in the request's Cookie header(s), or empty.
std::string cookie_value(const httplib::Request& req, std::string_view name) {
  for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    const std::string value = req.get_header_value("Cookie", i);
    std::string_view header = value;
    while (!header.empty()) {
      std::size_t end = header.find(';');
      std::string_view pair = header.substr(0, end);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
        return std::string(pair.substr(name.size() + 1));
      }
      if (end == std::string_view::npos) break;
      header.remove_prefix(end + 1);
    }
  }
  return {};
}

std::string inject_token(std::string_view html, std::string_view token) {
  std::string meta = "<meta name=\"tolvarin-token\" content=\"";
  for (char c : token) {
    switch (c) {
      case '&': meta += "&amp;"; break;
      case '"': meta += "&quot;"; break;
      case '<': meta += "&lt;"; break;
      case '>': meta += "&gt;"; break;
      default: meta.push_back(c);
    }
  }
  meta += "\">";
  std::size_t at = 0;
  for (std::size_t i = 0; i + 5 <= html.size(); ++i) {
    if (equals_ignoring_ascii_case(html.substr(i, 5), "<head")) {
      char after = i + 5 < html.size() ? html[i + 5] : '\0';
      if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r') continue;
      std::size_t close = html.find('>', i);
      if (close != std::string_view::npos) at = close + 1;
      break;
    }
  }
  std::string out;
  out.reserve(html.size() + meta.size());
  out.append(html.substr(0, at));
  out += meta;
  out.append(html.substr(at));
  return out;
}

void register_event_facility(app::CommandTable& facilities) {
  static std::atomic<std::int64_t> next_listener{1};
  // Every event goes to every page's stream: there is nothing to hold back.
  app::register_event_facility(
      facilities, [](app::CommandContext&) -> app::Answer { return app::Json(next_listener++); },
      [](app::CommandContext&) -> app::Answer { return app::Json(nullptr); });
}

ServeBridge::ServeBridge(ServeOptions options, std::shared_ptr<EventHub> events)
    : server_(std::make_unique<httplib::Server>()),
      events_(std::move(events)),
      pages_(std::move(options.pages)),
      token_(std::move(options.token)) {}

std::expected<std::unique_ptr<ServeBridge>, std::string> ServeBridge::bind(ServeOptions options,
                                                                           std::shared_ptr<EventHub> events) {
  if (options.port < 0 || options.port > 65535) return std::unexpected("invalid port " + std::to_string(options.port));
  if (options.token.empty()) return std::unexpected(std::string("an empty token would let anyone call the core"));
  if (!events) events = std::make_shared<EventHub>();
  int requested = options.port;
  std::unique_ptr<ServeBridge> bridge(new ServeBridge(std::move(options), std::move(events)));
  auto& server = *bridge->server_;
  server.new_task_queue = [] { return new ElasticTaskQueue(); };
  // The library's default also sets SO_REUSEPORT, which would let a second
  // server bind the same port and take part of our connections.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  if (requested == 0) {
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return std::unexpected(std::string("unable to listen on 127.0.0.1"));
    bridge->port_ = port;
  } else {
    if (!server.bind_to_port("127.0.0.1", requested))
      return std::unexpected("unable to listen on 127.0.0.1:" + std::to_string(requested));
    bridge->port_ = requested;
  }
  bridge->install_routes();
  return bridge;
}

ServeBridge::~ServeBridge() { stop(); }

std::string ServeBridge::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

void ServeBridge::start(std::shared_ptr<const app::Dispatcher> dispatcher) {
  dispatcher_ = std::move(dispatcher);
  // A page that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  listener_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
}

void ServeBridge::stop() {
  if (stopped_) return;
  stopped_ = true;
  events_->close_all();
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

void ServeBridge::install_routes() {
  auto& server = *server_;
  const std::string port = std::to_string(port_);
  const std::string own_hosts[] = {"127.0.0.1:" + port, "localhost:" + port};
  const std::string own_origins[] = {"http://127.0.0.1:" + port, "http://localhost:" + port};

  // Before any route: a request that does not name this server (another
  // site's page reaching us through DNS rebinding, or calling us from its own
  // origin) gets nothing, not even the page that carries the token.
  server.set_pre_routing_handler([own_hosts, own_origins](const httplib::Request& req, httplib::Response& res) {
    bool host_ok = req.get_header_value_count("Host") == 1 &&
                   (equals_ignoring_ascii_case(req.get_header_value("Host"), own_hosts[0]) ||
                    equals_ignoring_ascii_case(req.get_header_value("Host"), own_hosts[1]));
    std::size_t origins = req.get_header_value_count("Origin");
    bool origin_ok = origins == 0 ||
                     (origins == 1 && (equals_ignoring_ascii_case(req.get_header_value("Origin"), own_origins[0]) ||
                                       equals_ignoring_ascii_case(req.get_header_value("Origin"), own_origins[1])));
    if (host_ok && origin_ok) return httplib::Server::HandlerResponse::Unhandled;
    log::warn(kTarget, "request refused: foreign host or origin", {{"path_length", req.path.size()}});
    forbid(res);
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value_count(kTokenHeader) != 1 || !tokens_equal(req.get_header_value(kTokenHeader), token_)) {
      forbid(res);
      return;
    }
    app::Request call{req.matches[1].str(), app::Json::object()};
    if (!req.body.empty()) {
      auto parsed = json::parse(req.body);
      // Anything but an object is what the desktop channel would deliver as
      // raw bytes.
      call.payload = (parsed && parsed->is_object()) ? std::optional<app::Json>(std::move(*parsed)) : std::nullopt;
    }
    auto answered = std::make_shared<std::promise<app::Answer>>();
    auto answer_future = answered->get_future();
    dispatcher_->dispatch(std::move(call), [answered](app::Answer a) { answered->set_value(std::move(a)); });
    res.set_header("Cache-Control", "no-store");
    res.set_content(json::compact(app::wire_answer(answer_future.get())), "application/json");
  });

  server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value_count("token") != 1 || !tokens_equal(req.get_param_value("token"), token_)) {
      forbid(res);
      return;
    }
    auto subscriber = events_->subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber](std::size_t, httplib::DataSink& sink) {
          std::string text;
          switch (subscriber->next(kEventStreamIdle, text)) {
            case EventHub::Subscriber::Next::Event:
              return sink.write(text.data(), text.size());
            case EventHub::Subscriber::Next::Idle: {
              static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
              return sink.write(kKeepAlive.data(), kKeepAlive.size());
            }
            case EventHub::Subscriber::Next::Closed:
              sink.done();
              return true;
          }
          return false;
        },
        [events = events_, subscriber](bool) { events->unsubscribe(subscriber); });
  });

  server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    set_page_headers(res);
    if (!pages_) {
      res.status = 404;
      res.set_content("this program was built without the interface", "text/plain");
      return;
    }
    auto file = pages_->resolve(path_of_target(req.target));
    if (!file) {
      log::error(kTarget, "page file not served", {{"error", log::display(file.error())}});
      res.status = 500;
      res.set_content(file.error(), "text/plain");
      return;
    }
    if (file->html) {
      // The document carries the token, so only a browser that already knows
      // it gets one: through the address printed at start (?token=), or the
      // cookie set on that first load (reloads of client routes). Any other
      // local user or program is refused.
      const bool by_query =
          req.get_param_value_count("token") == 1 && tokens_equal(req.get_param_value("token"), token_);
      if (!by_query && !tokens_equal(cookie_value(req, kSessionCookie), token_)) {
        forbid(res);
        return;
      }
      if (by_query) {
        res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
      }
      res.set_header("Content-Security-Policy", file->policy.empty() ? std::string(kServePolicy) : file->policy);
      res.set_header("Cache-Control", "no-store");
      res.set_content(inject_token(file->body, token_), file->content_type);
    } else {
      res.set_content(std::move(file->body), file->content_type);
    }
  });
}

}  // namespace tolvarin::shell
