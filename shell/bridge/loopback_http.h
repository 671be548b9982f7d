#pragma once
// A small HTTP/1.1 server for the loopback bridge, strict about what it will
// hold for a caller it does not know yet.
//
// Every limit bounds what a local program without the token can make the
// process keep: a connection's head must arrive complete within a deadline
// and fit a size and a header count; a request is screened (Host, Origin,
// token) before a byte of its body is read; a body is never inflated (a
// request naming a Content-Encoding is refused) and never larger than the
// cap; connections, and the threads serving them, are bounded, and when all
// are taken the one that has waited longest for a request head makes room,
// so that idle or trickling connections cannot lock out a real call.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::shell::http {

struct Limits {
  // Connections served at once (each has a thread). Evicted connections
  // still closing may add up to as many again for a moment.
  std::size_t max_connections = 64;
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds head_deadline{10'000};
  // How long a connection may wait for the first byte of its next request
  // (also of its first one).
  std::chrono::milliseconds idle_timeout{30'000};
  // The request line and the header lines together, line ends included.
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_header_count = 100;
  // The largest body accepted: a CSV export of tens of thousands of rows or
  // an invoice PDF sent as base64 text fits with room to spare.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // The longest pause while a body arrives or an answer leaves.
  std::chrono::milliseconds io_timeout{30'000};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before "?" or "#", still percent-encoded
  std::string query;   // after "?", without the fragment
  Headers headers;     // names as sent, in order
  std::string body;

  // Header names compare without regard to ASCII case.
  std::size_t header_count(std::string_view name) const;
  // The first value of the header, or empty.
  std::string header(std::string_view name) const;
  // Every value of a query parameter, percent escapes and "+" decoded.
  std::vector<std::string> query_values(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set for a stream of unknown length (server-sent events): called again
  // and again with a writer until it returns false or a write fails; the
  // connection closes after it.
  std::function<bool(const std::function<bool(std::string_view)>& write)> stream;
  // Called once the stream has ended, however it ended.
  std::function<void()> stream_closed;

  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  static Response text(int status, std::string body);
};

// Decodes "%HH" escapes (and "+" as a blank when `plus_as_space`); a "%" not
// followed by two hex digits stays as it is.
std::string url_decode(std::string_view text, bool plus_as_space);

class Server {
 public:
  // Runs once a request's head has been read, before its body: an answer
  // refuses the request without reading its body.
  using Screen = std::function<std::optional<Response>(const Request& head)>;
  using Handle = std::function<Response(Request& request)>;

  Server(Limits limits, Screen screen, Handle handle);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 on `port` (0: any free port); the port, or why not.
  [[nodiscard]] std::expected<int, std::string> bind(int port);
  // Starts accepting on a thread of its own.
  void start();
  // Stops accepting, hangs up every connection and waits for their threads
  // (a request being answered finishes first).
  void stop();

  // Connections open right now (tests and benchmarks).
  std::size_t open_connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvarin::shell::http
