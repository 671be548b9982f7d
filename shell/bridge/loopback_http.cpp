/*
 * Runs a small HTTP/1.x server on the loopback interface, with one detached thread per connection.
 * The calls go bind, start, stop. The accept thread passes each new socket to admit, which finds
 * it a place within the connection limit and starts serve on it. serve then loops over the
 * requests of that socket: read and parse a head, let the screen callback refuse it, read the
 * body, call the handler, write the answer. The connection list and the stop flag are shared under
 * one mutex, and a condition variable tells admit and stop when a place may have come free.
 */
#include "bridge/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/secret.h"

namespace tolvarin::shell::http {
namespace {

using Clock = std::chrono::steady_clock;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Used for methods and header names. A space counts as a forbidden character, so a header line
// written "Host : x" fails here and is answered with 400.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// Whether a comma-separated header value holds `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  // For "Upgrade, Keep-Alive" and the token "keep-alive", the first turn compares "Upgrade" and
  // the second the trimmed "Keep-Alive". Without a comma, substr takes the whole rest.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (iequals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

const char* reason_of(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// The result is kept from going negative, which poll would take as "wait without end", and from
// overflowing its int argument.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits until `fd` is readable (or writable); false at the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, milliseconds_until(deadline));
    // A hang-up or socket error also counts as ready; the recv or sendmsg that follows reports it.
    if (n > 0) return true;
    if (n == 0) return false;
    // After a signal the remaining time is worked out again from the deadline, so signals cannot
    // stretch the wait.
    if (errno != EINTR) return false;
  }
}

// Sends every byte of the parts, or false (peer gone, or no progress within
// `timeout` at any point).
bool send_all(int fd, std::initializer_list<std::string_view> parts, std::chrono::milliseconds timeout) {
  std::vector<iovec> iov;
  for (std::string_view p : parts) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    // Accepted sockets are in blocking mode, so MSG_DONTWAIT is what lets the timeout below apply.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // The time starts afresh whenever the socket is full, so it limits a stall and not the whole
      // transfer.
      if (!wait_for(fd, POLLOUT, Clock::now() + timeout)) return false;
      continue;
    }
    auto sent = static_cast<std::size_t>(n);
    // A write may stop inside a part. With parts of 10 and 5 bytes and 12 sent, the first part is
    // passed over and the second goes on from its byte 2 with 3 left.
    while (first < iov.size() && sent >= iov[first].iov_len) {
      sent -= iov[first].iov_len;
      ++first;
    }
    if (sent > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return true;
}

// One open connection. The fd stays the same for the entry's whole life, so serve reads it without
// the lock; the other fields are touched under State::mutex. waiting_since counts only while
// waiting_for_head is set, and evicted is not cleared once set.
struct Conn {
  int fd = -1;
  bool waiting_for_head = true;
  Clock::time_point waiting_since;
  bool evicted = false;
};

// Closed covers a receive error as well as the peer's end of stream.
enum class HeadRead { Complete, Closed, TimedOut, TooLarge };

}  // namespace

std::size_t Request::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// The first header of that name wins. An absent header and an empty one both give an empty string;
// use header_count to tell them apart.
std::string Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return h.second;
  }
  return {};
}

// For the query "a=1&b&a=2", the name "a" gives "1" and "2", and "b" gives one empty string. Names
// and values are split first and decoded afterwards, so an encoded "&" or "=" stays part of its
// value.
std::vector<std::string> Request::query_values(std::string_view name) const {
  std::vector<std::string> out;
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (url_decode(pair.substr(0, eq), true) == name) {
      out.push_back(eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.set_header("Content-Type", "text/plain");
  return r;
}

// Decodes in a single pass: "%41" becomes "A", while "%2541" becomes "%41" and is not decoded
// again. An incomplete or non-hex escape, as in "100%", is kept as it stands. The result may hold
// any byte, a zero byte included.
std::string url_decode(std::string_view text, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Held by shared_ptr because the connection threads are detached: each keeps its own reference, so
// the mutex and the condition variable still exist while the last thread leaves, even if the
// Server is already gone.
struct Server::State : std::enable_shared_from_this<State> {
  Limits limits;
  Screen screen;
  Handle handle;
  int listen_fd = -1;
  // An eventfd that stop writes to, so that the accept thread's endless poll returns.
  int wake_fd = -1;
  std::thread acceptor;

  mutable std::mutex mutex;
  std::condition_variable changed;
  // A list, because each connection thread keeps an iterator to its own entry, which must stay
  // valid while others are added and erased.
  std::list<Conn> conns;
  bool stopping = false;
  bool started = false;

  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void accept_loop();
  void admit(int fd);
  void serve(std::list<Conn>::iterator self);
  void set_waiting(std::list<Conn>::iterator self, bool waiting);
  HeadRead read_head(int fd, std::string& buffer, std::size_t& head_length);
  bool read_body(int fd, std::string& buffer, std::size_t length, std::string& body);
  void refuse_and_close(int fd, int status, bool body_unread);
  void linger(int fd);
  bool write_response(int fd, const Request& req, Response& res, bool keep_alive);
};

void Server::State::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listening socket, so that once stop has signalled, no further connection
    // is accepted.
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory for a moment: the connection waits in
      // the backlog rather than spinning this thread.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // Headers and body leave in one write, but an event or an answer that
    // follows a request's reply must not wait for the peer's delayed ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Runs on this thread and may wait up to a second for a place; further callers stay in the
    // listen backlog meanwhile.
    admit(fd);
  }
}

void Server::State::admit(int fd) {
  std::unique_lock lock(mutex);
  // Connections told to make room close within moments; a little wait for
  // them keeps the bound without turning a real caller away.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (stopping) {
      ::close(fd);
      return;
    }
    // Evicted connections no longer count as live, though their threads may still be finishing.
    const auto live =
        static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [](const Conn& c) { return !c.evicted; }));
    // Two bounds apply. With max_connections 4 and four idle connections, a new caller evicts one:
    // 3 are live and 4 listed, so it enters at once. Evicted entries that are slow to leave can
    // bring the list to 8, and from there admission waits until one is gone.
    if (live < limits.max_connections && conns.size() < 2 * limits.max_connections) break;
    if (live >= limits.max_connections) {
      // All places taken: the connection that has waited longest for a
      // request head gives up its place. One answering a request never does.
      Conn* oldest = nullptr;
      for (Conn& c : conns) {
        if (c.waiting_for_head && !c.evicted && (oldest == nullptr || c.waiting_since < oldest->waiting_since)) {
          oldest = &c;
        }
      }
      if (oldest != nullptr) {
        // Its thread sees the end of its stream and closes it.
        ::shutdown(oldest->fd, SHUT_RDWR);
        oldest->evicted = true;
        continue;
      }
    }
    // Each wake leads back to the top, where everything is counted again. The deadline was fixed
    // before the loop, so repeated wakes do not extend it.
    if (changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      // Sent once without blocking: a caller that does not read must not hold up the accept
      // thread.
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      return;
    }
  }
  // Listed before its thread exists, so the connection already counts towards the limit and stop
  // can find it.
  conns.push_back(Conn{fd, true, Clock::now(), false});
  auto self = std::prev(conns.end());
  lock.unlock();
  try {
    std::thread([state = shared_from_this(), self] { state->serve(self); }).detach();
  } catch (const std::system_error&) {
    // No thread took the connection over, so its socket is closed and its place freed here.
    std::lock_guard again(mutex);
    ::close(self->fd);
    conns.erase(self);
    changed.notify_all();
  }
}

void Server::State::set_waiting(std::list<Conn>::iterator self, bool waiting) {
  std::lock_guard lock(mutex);
  self->waiting_for_head = waiting;
  if (waiting) {
    self->waiting_since = Clock::now();
    // An admission waiting for a place may take this one.
    changed.notify_all();
  }
}

// Reads until the blank line that ends a head and sets head_length to include it. Bytes after it,
// from a body or a following request, stay in the buffer. Two clocks apply: the idle timeout until
// the first byte, then a fixed deadline for the whole head that later bytes do not push back, so a
// caller sending one byte at a time gains nothing.
HeadRead Server::State::read_head(int fd, std::string& buffer, std::size_t& head_length) {
  const Clock::time_point idle_deadline = Clock::now() + limits.idle_timeout;
  std::optional<Clock::time_point> head_deadline;
  // Bytes left over from the previous request already begin this head, so its deadline runs from
  // now.
  if (!buffer.empty()) head_deadline = Clock::now() + limits.head_deadline;
  std::size_t searched = 0;
  for (;;) {
    const std::size_t end = buffer.find("\r\n\r\n", searched);
    if (end != std::string::npos) {
      head_length = end + 4;
      // The reads below may go up to 4 bytes past the limit, so a complete head can still prove
      // too long here.
      return head_length > limits.max_head_bytes ? HeadRead::TooLarge : HeadRead::Complete;
    }
    if (buffer.size() >= limits.max_head_bytes) return HeadRead::TooLarge;
    // The last three bytes are searched again because the blank line may be split between reads.
    // If 100 bytes end in "\r\n\r", the search resumes at 97 and finds the match once "\n"
    // arrives.
    searched = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    if (!wait_for(fd, POLLIN, head_deadline.value_or(idle_deadline))) return HeadRead::TimedOut;
    // Never more than the head may hold (plus its blank line). Read straight
    // into the connection's buffer: a copy on the stack would keep the last
    // request (a password, a note) there after the connection has gone.
    const std::size_t room = std::min<std::size_t>(16 * 1024, limits.max_head_bytes + 4 - buffer.size());
    const std::size_t had = buffer.size();
    buffer.resize(had + room);
    const ssize_t n = ::recv(fd, buffer.data() + had, room, MSG_DONTWAIT);
    // Cuts the buffer back to what was received; an error (-1) counts as nothing, so earlier bytes
    // are kept.
    buffer.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) return HeadRead::Closed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return HeadRead::Closed;
    }
    if (!head_deadline) head_deadline = Clock::now() + limits.head_deadline;
  }
}

// Takes what arrived along with the head first, then receives the rest. With 30 bytes buffered and
// a length of 20, the remaining 10 stay for the next request. The body is allocated at its full
// length at once, so the caller must check the length against the cap beforehand.
bool Server::State::read_body(int fd, std::string& buffer, std::size_t length, std::string& body) {
  const std::size_t from_buffer = std::min(length, buffer.size());
  body.assign(buffer, 0, from_buffer);
  buffer.erase(0, from_buffer);
  body.resize(length);
  std::size_t have = from_buffer;
  while (have < length) {
    // The timeout applies to each wait for more data, not to the body as a whole.
    if (!wait_for(fd, POLLIN, Clock::now() + limits.io_timeout)) return false;
    const ssize_t n = ::recv(fd, body.data() + have, length - have, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends a plain answer announcing the end of the connection. The socket itself is closed by serve
// once its loop ends. Pass body_unread when the caller may still be sending.
void Server::State::refuse_and_close(int fd, int status, bool body_unread) {
  const std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(std::strlen(reason_of(status))) +
      "\r\nConnection: close\r\n\r\n";
  (void)send_all(fd, {head, reason_of(status)}, limits.io_timeout);
  if (body_unread) linger(fd);
}

void Server::State::linger(int fd) {
  // Closing with unread bytes would reset the connection and could destroy
  // the answer before the caller reads it: end our side, then let a little
  // of what is still coming drain, within a bound.
  ::shutdown(fd, SHUT_WR);
  // One deadline covers the whole drain, so a caller that keeps sending is cut off after half a
  // second or about 1 MiB, whichever comes first.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(500);
  std::size_t drained = 0;
  char sink[16 * 1024];
  while (drained < 1024 * 1024 && wait_for(fd, POLLIN, deadline)) {
    const ssize_t n = ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    drained += static_cast<std::size_t>(n);
  }
  util::secure_wipe(sink, sizeof(sink));
}

// Returns whether the connection may carry another request: false after a failed write, when
// keep_alive is false, and after any stream, whose head announces the close.
bool Server::State::write_response(int fd, const Request& req, Response& res, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_of(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (res.stream) {
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    bool ok = send_all(fd, {head}, limits.io_timeout);
    const auto write = [&](std::string_view data) {
      // An empty chunk would mean the end of the stream to the receiver, so empty data is not
      // sent. After a failed write, each later call returns false at once.
      if (!ok || data.empty()) return ok;
      char size[32];
      // A chunk starts with its size in hex: 26 bytes of data give "1a\r\n". Two places of the
      // array are held back for that line break.
      const auto [end, ec] = std::to_chars(size, size + sizeof(size) - 2, data.size(), 16);
      (void)ec;
      char* p = end;
      *p++ = '\r';
      *p++ = '\n';
      ok = send_all(fd, {std::string_view(size, static_cast<std::size_t>(p - size)), data, "\r\n"}, limits.io_timeout);
      return ok;
    };
    while (ok && res.stream(write)) {
    }
    // The closing zero chunk goes out only if every write succeeded; without it the receiver can
    // tell that the stream was cut short.
    if (ok) (void)send_all(fd, {"0\r\n\r\n"}, limits.io_timeout);
    // Runs after a failed write too, so whatever the stream holds can be released either way.
    if (res.stream_closed) res.stream_closed();
    return false;
  }
  head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  // HEAD gets the same headers, Content-Length included, but no body.
  const std::string_view body = req.method == "HEAD" ? std::string_view() : std::string_view(res.body);
  return send_all(fd, {head, body}, limits.io_timeout) && keep_alive;
}

void Server::State::serve(std::list<Conn>::iterator self) {
  const int fd = self->fd;
  std::string buffer;
  for (;;) {
    std::size_t head_length = 0;
    const HeadRead got = read_head(fd, buffer, head_length);
    if (got == HeadRead::TooLarge) {
      refuse_and_close(fd, 431, true);
      break;
    }
    if (got == HeadRead::TimedOut) {
      // Only a head begun and left unfinished is told; an idle connection
      // simply closes.
      if (!buffer.empty()) refuse_and_close(fd, 408, false);
      break;
    }
    if (got != HeadRead::Complete) break;
    set_waiting(self, false);

    // The request line, then the header lines.
    Request req;
    // Leaves out only the final line break of the blank line, so that every header line still ends
    // in "\r\n". For "GET / HTTP/1.1\r\n\r\n" the view is 16 bytes long and the header loop starts
    // at 16, finding nothing to read.
    const std::string_view head(buffer.data(), head_length - 2);
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    int status = 0;
    {
      const std::size_t sp1 = request_line.find(' ');
      const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
      // Exactly two spaces are allowed: "GET /a b HTTP/1.1" is refused rather than guessed at.
      if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) {
        status = 400;
      } else {
        req.method = std::string(request_line.substr(0, sp1));
        req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        const std::string_view version = request_line.substr(sp2 + 1);
        if (!is_token(req.method) || !req.target.starts_with('/')) {
          status = 400;
        } else if (version != "HTTP/1.1" && version != "HTTP/1.0") {
          status = 505;
        }
        const bool http10 = version == "HTTP/1.0";
        std::size_t at = line_end + 2;
        while (status == 0 && at < head.size()) {
          const std::size_t next = head.find("\r\n", at);
          const std::string_view line = head.substr(at, next - at);
          at = next + 2;
          const std::size_t colon = line.find(':');
          // Folded continuation lines are obsolete and ambiguous: refused.
          if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
            status = 400;
          } else if (req.headers.size() >= limits.max_header_count) {
            status = 431;
          } else {
            req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
          }
        }
        if (status == 0) {
          // "/a%20b?x=1#y" gives the path "/a%20b", still encoded, and the query "x=1". In
          // "/a#y?x=1" the "#" comes first, so there is no query.
          const std::size_t q = req.target.find_first_of("?#");
          req.path = req.target.substr(0, q);
          if (q != std::string::npos && req.target[q] == '?') {
            const std::size_t hash = req.target.find('#', q);
            req.query = req.target.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
          }
        }
        // HTTP/1.0 keeps a connection only when asked to; said here the way
        // HTTP/1.1 says the opposite, so one test below covers both.
        if (http10 && status == 0 && !has_token(req.header("Connection"), "keep-alive")) {
          req.headers.emplace_back("Connection", "close");
        }
      }
    }
    // The views into the head end here; what is needed later was copied into req. The buffer now
    // starts with the body.
    buffer.erase(0, head_length);

    // How long the body is: only Content-Length framing is taken.
    std::size_t content_length = 0;
    // Any Transfer-Encoding header counts, whatever its value; such a request does not reach the
    // handler.
    const bool chunked = req.header_count("Transfer-Encoding") > 0;
    if (status == 0) {
      const std::size_t lengths = req.header_count("Content-Length");
      std::string first;
      // Repeated lengths must be written alike: "5" and "5" pass, "5" and "6" give 400. So do an
      // empty value, a sign, trailing text such as "5, 5" and a number too large for the type.
      for (const auto& [name, value] : req.headers) {
        if (!iequals(name, "Content-Length")) continue;
        if (first.empty()) first = value;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), content_length);
        if (ec != std::errc() || ptr != value.data() + value.size() || value != first) status = 400;
      }
      if (lengths == 0) content_length = 0;
    }
    const bool body_announced = chunked || content_length > 0;
    if (status != 0) {
      // After a 400 the length of what follows is unknown, so unread bytes are assumed.
      refuse_and_close(fd, status, body_announced || status == 400);
      break;
    }

    const bool keep_alive = !has_token(req.header("Connection"), "close");
    // Who is asking, before anything of the body is read.
    if (std::optional<Response> refused = screen(req)) {
      if (body_announced) {
        // The body stays unread: the connection cannot carry another request.
        (void)write_response(fd, req, *refused, false);
        linger(fd);
        break;
      }
      // With no body announced, the next request starts cleanly in the buffer, so a refusal need
      // not cost the connection.
      if (!write_response(fd, req, *refused, keep_alive)) break;
      set_waiting(self, true);
      continue;
    }
    // Bodies are taken as sent: never inflated (a small compressed body can
    // unpack to gigabytes), never chunked, never beyond the cap.
    const std::string encoding = req.header("Content-Encoding");
    if (req.header_count("Content-Encoding") > 0 && !iequals(encoding, "identity")) {
      refuse_and_close(fd, 415, body_announced);
      break;
    }
    if (chunked) {
      refuse_and_close(fd, 411, true);
      break;
    }
    if (content_length > limits.max_body_bytes) {
      refuse_and_close(fd, 413, true);
      break;
    }
    // Such a caller may hold its body back until told to go on. The size and encoding have been
    // checked by now, so a body that would be refused is not invited.
    if (content_length > 0 && iequals(req.header("Expect"), "100-continue")) {
      if (!send_all(fd, {"HTTP/1.1 100 Continue\r\n\r\n"}, limits.io_timeout)) break;
    }
    if (!read_body(fd, buffer, content_length, req.body)) break;

    Response res = handle(req);
    // Before the answer goes: the request (a password, a note) is wiped from
    // its body, from what the connection's buffer holds beyond the next
    // request's bytes, and from this stack, which its parse and the answer's
    // text passed through.
    util::secure_wipe(req.body);
    util::wipe_spare_capacity(buffer);
    util::scrub_stack();
    if (!write_response(fd, req, res, keep_alive)) break;
    set_waiting(self, true);
  }
  // Close and erase share the lock: admit and stop shut down sockets listed here, and a number
  // closed but still listed could by then belong to another connection.
  std::lock_guard lock(mutex);
  ::close(fd);
  conns.erase(self);
  changed.notify_all();
}

Server::Server(Limits limits, Screen screen, Handle handle) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  state_->screen = std::move(screen);
  state_->handle = std::move(handle);
}

Server::~Server() { stop(); }

// Returns the port actually bound, which for port 0 is one the system picked. Must succeed before
// start is called.
std::expected<int, std::string> Server::bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("unable to create a socket: ") + std::strerror(errno));
  // Not SO_REUSEPORT: a second server must not be able to bind the same port
  // and take part of our connections.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 128) != 0) {
    // Copied before the close, which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected(why);
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  state_->listen_fd = fd;
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state_->wake_fd < 0) return std::unexpected(std::string("unable to create an event: ") + std::strerror(errno));
  return static_cast<int>(ntohs(addr.sin_port));
}

// Does nothing without a listening socket or when already started.
void Server::start() {
  if (state_->listen_fd < 0 || state_->started) return;
  state_->started = true;
  state_->acceptor = std::thread([state = state_] { state->accept_loop(); });
}

// Must not be called from the screen, handler or stream callbacks: it waits for every connection
// to leave, and the caller's own could not. A repeated call returns at once.
void Server::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
  }
  if (state_->wake_fd >= 0) {
    const std::uint64_t one = 1;
    (void)::write(state_->wake_fd, &one, sizeof(one));
  }
  // Joined without holding the mutex, which admit needs to finish. Afterwards no connection can be
  // added, so the shutdown below reaches them all.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::unique_lock lock(state_->mutex);
  for (Conn& c : state_->conns) ::shutdown(c.fd, SHUT_RDWR);
  // Threads blocked on their sockets now wake and remove their entries; one inside the handler is
  // waited for until it returns.
  state_->changed.wait(lock, [&] { return state_->conns.empty(); });
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->conns.size();
}

}  // namespace tolvarin::shell::http
