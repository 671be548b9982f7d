#include "bridge/serve_bridge.h"

#include <openssl/crypto.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "commands/registry.h"
#include "util/json.h"
#include "util/log.h"
#include "util/random.h"

namespace tolvarin::shell {
namespace {

constexpr std::string_view kServeBridgeTarget = "tolvarin_desktop::serve";
// How long an idle event stream waits before writing a comment line, which
// is how a stream whose page went away is noticed.
constexpr std::chrono::seconds kEventStreamIdle{15};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

http::Response forbidden() { return http::Response::text(403, "forbidden"); }

void set_page_headers(http::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  // The page's address carries the token: never hand it on to another site.
  res.set_header("Referrer-Policy", "no-referrer");
}

// Whether the caller takes Brotli ("br" listed, and not with q=0).
bool accepts_brotli(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    const std::size_t semicolon = item.find(';');
    std::string_view coding = item.substr(0, semicolon);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (equals_ignoring_ascii_case(coding, "br")) {
      if (semicolon == std::string_view::npos) return true;
      std::string_view params = item.substr(semicolon + 1);
      while (!params.empty() && params.front() == ' ') params.remove_prefix(1);
      return !(params.starts_with("q=0") && params.find_first_not_of("0.", 2) == std::string_view::npos);
    }
    if (comma == std::string_view::npos) break;
    accept_encoding.remove_prefix(comma + 1);
  }
  return false;
}

constexpr std::string_view kIpcPrefix = "/ipc/";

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
std::string cookie_value(const http::Request& req, std::string_view name) {
  for (const auto& [header_name, value] : req.headers) {
    if (!equals_ignoring_ascii_case(header_name, "Cookie")) continue;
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
      case '&':
        meta += "&amp;";
        break;
      case '"':
        meta += "&quot;";
        break;
      case '<':
        meta += "&lt;";
        break;
      case '>':
        meta += "&gt;";
        break;
      default:
        meta.push_back(c);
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
    : events_(std::move(events)), pages_(std::move(options.pages)), token_(std::move(options.token)) {
  server_ = std::make_unique<http::Server>(
      options.limits, [this](const http::Request& head) { return screen(head); },
      [this](http::Request& request) { return handle(request); });
}

std::expected<std::unique_ptr<ServeBridge>, std::string> ServeBridge::bind(ServeOptions options,
                                                                           std::shared_ptr<EventHub> events) {
  if (options.port < 0 || options.port > 65535) return std::unexpected("invalid port " + std::to_string(options.port));
  if (options.token.empty()) return std::unexpected(std::string("an empty token would let anyone call the core"));
  if (!events) events = std::make_shared<EventHub>();
  const int requested = options.port;
  std::unique_ptr<ServeBridge> bridge(new ServeBridge(std::move(options), std::move(events)));
  auto port = bridge->server_->bind(requested);
  if (!port) {
    if (requested == 0) return std::unexpected("unable to listen on 127.0.0.1: " + port.error());
    return std::unexpected("unable to listen on 127.0.0.1:" + std::to_string(requested) + ": " + port.error());
  }
  bridge->port_ = *port;
  const std::string p = std::to_string(*port);
  bridge->own_hosts_[0] = "127.0.0.1:" + p;
  bridge->own_hosts_[1] = "localhost:" + p;
  bridge->own_origins_[0] = "http://127.0.0.1:" + p;
  bridge->own_origins_[1] = "http://localhost:" + p;
  return bridge;
}

ServeBridge::~ServeBridge() { stop(); }

std::string ServeBridge::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_; }

void ServeBridge::start(std::shared_ptr<const app::Dispatcher> dispatcher) {
  dispatcher_ = std::move(dispatcher);
  // A page that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  server_->start();
}

void ServeBridge::stop() {
  if (stopped_) return;
  stopped_ = true;
  events_->close_all();
  server_->stop();
}

std::optional<http::Response> ServeBridge::screen(const http::Request& req) const {
  // A request that does not name this server (another site's page reaching
  // us through DNS rebinding, or calling us from its own origin) gets
  // nothing, not even the page that carries the token.
  const bool host_ok =
      req.header_count("Host") == 1 && (equals_ignoring_ascii_case(req.header("Host"), own_hosts_[0]) ||
                                        equals_ignoring_ascii_case(req.header("Host"), own_hosts_[1]));
  const std::size_t origins = req.header_count("Origin");
  const bool origin_ok =
      origins == 0 || (origins == 1 && (equals_ignoring_ascii_case(req.header("Origin"), own_origins_[0]) ||
                                        equals_ignoring_ascii_case(req.header("Origin"), own_origins_[1])));
  if (!host_ok || !origin_ok) {
    log::warn(kServeBridgeTarget, "request refused: foreign host or origin", {{"path_length", req.path.size()}});
    return forbidden();
  }
  if (req.method == "POST") {
    if (!req.path.starts_with(kIpcPrefix) || req.path.size() == kIpcPrefix.size()) {
      return http::Response::text(404, "not found");
    }
    if (req.header_count(kTokenHeader) != 1 || !tokens_equal(req.header(kTokenHeader), token_)) return forbidden();
    return std::nullopt;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    http::Response res = http::Response::text(405, "method not allowed");
    res.set_header("Allow", "GET, HEAD, POST");
    return res;
  }
  if (req.path == "/events") {
    const auto tokens = req.query_values("token");
    if (tokens.size() != 1 || !tokens_equal(tokens[0], token_)) return forbidden();
  }
  return std::nullopt;
}

http::Response ServeBridge::handle(http::Request& req) const {
  if (req.method == "POST") return call(req);
  if (req.path == "/events") return event_stream();
  return page(req);
}

http::Response ServeBridge::call(const http::Request& req) const {
  app::Request call{http::url_decode(std::string_view(req.path).substr(kIpcPrefix.size()), false), app::Json::object()};
  if (!req.body.empty()) {
    auto parsed = json::parse(req.body);
    // Anything but an object is what the desktop channel would deliver as
    // raw bytes.
    call.payload = (parsed && parsed->is_object()) ? std::optional<app::Json>(std::move(*parsed)) : std::nullopt;
  }
  auto answered = std::make_shared<std::promise<app::Answer>>();
  auto answer_future = answered->get_future();
  dispatcher_->dispatch(std::move(call), [answered](app::Answer a) { answered->set_value(std::move(a)); });
  http::Response res;
  res.set_header("Content-Type", "application/json");
  res.set_header("Cache-Control", "no-store");
  // Answers go out as they are: over loopback, compressing even a long list
  // costs far more time than sending it.
  res.body = app::wire_text(answer_future.get());
  return res;
}

http::Response ServeBridge::event_stream() const {
  auto subscriber = events_->subscribe();
  http::Response res;
  res.set_header("Content-Type", "text/event-stream");
  res.set_header("Cache-Control", "no-store");
  res.stream = [subscriber](const std::function<bool(std::string_view)>& write) {
    std::string text;
    switch (subscriber->next(kEventStreamIdle, text)) {
      case EventHub::Subscriber::Next::Event:
        return write(text);
      case EventHub::Subscriber::Next::Idle:
        return write(": keep-alive\n\n");
      case EventHub::Subscriber::Next::Closed:
        return false;
    }
    return false;
  };
  res.stream_closed = [events = events_, subscriber] { events->unsubscribe(subscriber); };
  return res;
}

http::Response ServeBridge::page(const http::Request& req) const {
  http::Response res;
  set_page_headers(res);
  if (!pages_) {
    res.status = 404;
    res.set_header("Content-Type", "text/plain");
    res.body = "this program was built without the interface";
    return res;
  }
  auto file = pages_->resolve(req.path, accepts_brotli(req.header("Accept-Encoding")));
  if (!file) {
    log::error(kServeBridgeTarget, "page file not served", {{"error", log::display(file.error())}});
    res.status = 500;
    res.set_header("Content-Type", "text/plain");
    res.body = file.error();
    return res;
  }
  res.set_header("Content-Type", file->content_type);
  if (file->html) {
    // The document carries the token, so only a browser that already knows
    // it gets one: through the address printed at start (?token=), or the
    // cookie set on that first load (reloads of client routes). Any other
    // local user or program is refused.
    const auto tokens = req.query_values("token");
    const bool by_query = tokens.size() == 1 && tokens_equal(tokens[0], token_);
    if (!by_query && !tokens_equal(cookie_value(req, kSessionCookie), token_)) return forbidden();
    if (by_query) {
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    }
    res.set_header("Content-Security-Policy", file->policy.empty() ? std::string(kServePolicy) : file->policy);
    res.set_header("Cache-Control", "no-store");
    res.body = inject_token(file->body, token_);
    return res;
  }
  // Files named after their content's hash never change under that name;
  // the others are checked again on each load.
  res.set_header("Cache-Control", file->immutable ? "max-age=31536000, immutable" : "no-cache");
  res.set_header("Vary", "Accept-Encoding");
  if (!file->brotli.empty()) {
    // Sent as built into the program: no unpacking, no compressing again.
    res.set_header("Content-Encoding", "br");
    res.body.assign(file->brotli);
  } else {
    res.body = std::move(file->body);
  }
  return res;
}

}  // namespace tolvarin::shell
