#pragma once
// `tolvarin --serve`: the core and the interface served on 127.0.0.1 over
// HTTP, for headless machines and browser tests.
//
//   POST /ipc/<command>   header X-Tolvarin-Token, body = the argument object
//                         -> 200 {"ok":true,"value":…} or {"ok":false,"value":…}
//   GET  /events?token=…  server-sent events: "event: <name>", "data: <json>"
//   GET  /<anything else> the interface's files (client routes -> index.html),
//                         the page document carrying the token in a meta tag
//
// Every request must name this server's own loopback address in Host (and in
// Origin when present); calls and event streams must carry the per-run token.
// Anything else is refused with 403 before a byte of its body is read. The
// limits on connections, heads and bodies are those of http::Limits.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "bridge/event_hub.h"
#include "bridge/loopback_http.h"
#include "bridge/page_source.h"
#include "commands/command_table.h"

namespace tolvarin::shell {

inline constexpr const char* kTokenHeader = "X-Tolvarin-Token";
inline constexpr const char* kTokenVariable = "TOLVARIN_SERVE_TOKEN";

// The policy of the served pages: everything from this server only, no
// inline or evaluated script, no framing by other pages.
inline constexpr std::string_view kServePolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' blob:; worker-src blob:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data: blob:; frame-src data:; "
    "connect-src 'self' data:; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// TOLVARIN_SERVE_TOKEN when set and non-empty, else 32 random bytes in hex.
std::string serve_token_from_environment();

// Equal texts, compared in time that does not depend on where they differ.
bool tokens_equal(std::string_view given, std::string_view expected);

// Adds <meta name="tolvarin-token" content="…"> to the document's head.
std::string inject_token(std::string_view html, std::string_view token);

// The transport's own facility commands: event listening (the events arrive
// on the event stream, so listening only hands out an id).
void register_event_facility(app::CommandTable& facilities);

struct ServeOptions {
  int port = 0;  // 0: any free port
  std::string token;
  std::shared_ptr<const PageSource> pages;  // nullptr: no interface built in
  http::Limits limits{};
};

class ServeBridge {
 public:
  // Binds 127.0.0.1 (only) on the port; the error says why it could not.
  [[nodiscard]] static std::expected<std::unique_ptr<ServeBridge>, std::string> bind(ServeOptions options,
                                                                                     std::shared_ptr<EventHub> events);
  ~ServeBridge();
  ServeBridge(const ServeBridge&) = delete;
  ServeBridge& operator=(const ServeBridge&) = delete;

  // Starts answering on a thread of its own.
  void start(std::shared_ptr<const app::Dispatcher> dispatcher);
  // Ends the event streams and stops answering; waits for requests in flight.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:<port>/?token=<token>"
  std::string url() const;
  const std::shared_ptr<EventHub>& events() const { return events_; }
  // Connections open right now (tests and benchmarks).
  std::size_t open_connections() const { return server_->open_connections(); }

 private:
  ServeBridge(ServeOptions options, std::shared_ptr<EventHub> events);
  std::optional<http::Response> screen(const http::Request& head) const;
  http::Response handle(http::Request& request) const;
  http::Response call(const http::Request& request) const;
  http::Response event_stream() const;
  http::Response page(const http::Request& request) const;

  std::unique_ptr<http::Server> server_;
  std::shared_ptr<EventHub> events_;
  std::shared_ptr<const PageSource> pages_;
  std::shared_ptr<const app::Dispatcher> dispatcher_;
  std::string token_;
  int port_ = 0;
  std::string own_hosts_[2];
  std::string own_origins_[2];
  bool stopped_ = false;
};

}  // namespace tolvarin::shell
