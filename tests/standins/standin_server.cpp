/*
 * Turns each incoming request into a RecordedRequest, picks a Reply for it and writes that out as
 * a plain, streamed or deliberately broken answer. The catch-all route runs next_reply, then
 * record, then the delay, then the sending. Handlers run on the server's own threads, so the
 * script, records, controls and stopping flag share one mutex, which is released before a service
 * callback or control handler is called. start binds the port before it spawns the listening
 * thread, and stop wakes delayed answers before joining it.
 */
#include "standins/standin_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <regex>

namespace tolvarin::standins {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char other than EOF, which
           // a header byte above 0x7f can be where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

RecordedRequest from_httplib(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  // The query is cut from the raw target: "/me?x=1" gives "x=1", and a target without "?" leaves
  // it empty.
  if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
  r.body = req.body;
  if (req.is_multipart_form_data()) {
    // cpp-httplib hands a form over already split into its parts (ordered by
    // name): they are written back as one form under the request's boundary.
    const std::string type = req.get_header_value("Content-Type");
    const auto at = type.find("boundary=");
    // 9 is the length of "boundary=", so the copy starts right after the equals sign.
    const std::string boundary = at == std::string::npos ? std::string() : type.substr(at + 9);
    for (const auto& [name, part] : req.files) {
      r.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      if (!part.filename.empty()) r.body += "; filename=\"" + part.filename + "\"";
      r.body += "\r\n";
      if (!part.content_type.empty()) r.body += "Content-Type: " + part.content_type + "\r\n";
      r.body += "\r\n" + part.content + "\r\n";
    }
    r.body += "--" + boundary + "--\r\n";
  }
  return r;
}

// Answers the whole body in `length` bytes of Content-Length, or in chunks.
void serve_streamed(httplib::Response& res, const Reply& reply) {
  const std::string body = reply.body.value_or("");
  const std::uint64_t size = reply.pattern_bytes > 0 ? reply.pattern_bytes : body.size();
  // The bytes of the body from `offset`, at most `limit` of them.
  auto piece = [body, pattern = reply.pattern_bytes > 0](std::uint64_t offset, std::size_t limit) {
    // The view points into the copy of the body that the lambda owns, so it stays valid as long as
    // the provider holding that lambda.
    if (!pattern) return std::string_view(body).substr(static_cast<std::size_t>(offset), limit);
    const std::string_view block = pattern_block();
    // The offset wraps around the 65536-byte block and substr stops at its end. Offset 65636
    // starts at position 100 and yields at most 65436 bytes; the next call then starts again at
    // position 0. Callers must therefore advance by the size returned, not by the size asked for.
    return block.substr(static_cast<std::size_t>(offset % block.size()), limit);
  };
  if (reply.chunked) {
    // In a chunked reply drop_after marks where the stall happens, not where the connection ends.
    // SIZE_MAX stands for no stall, since a body never gets that far.
    const std::size_t pause_at = reply.stall.count() > 0 ? reply.drop_after : SIZE_MAX;
    res.set_chunked_content_provider(reply.content_type, [piece, size, pause_at, stall = reply.stall,
                                                          sent = std::uint64_t{0}](std::size_t,
                                                                                   httplib::DataSink& sink) mutable {
      if (sent >= size) {
        sink.done();
        return true;
      }
      if (sent == pause_at) std::this_thread::sleep_for(stall);
      // Cuts the piece so that it ends exactly at the stall point, otherwise the equality test
      // above would miss it. With a 10-byte body and drop_after 4, the calls send 4 bytes, sleep,
      // then send the other 6. Past the point there is no such limit, so the stall happens once.
      const std::size_t room = sent < pause_at ? static_cast<std::size_t>(pause_at - sent) : SIZE_MAX;
      const std::string_view next = piece(sent, std::min<std::uint64_t>({std::uint64_t{1} << 16, size - sent, room}));
      sent += next.size();
      return sink.write(next.data(), next.size());
    });
    return;
  }
  const std::uint64_t announced = reply.announced_length.value_or(size);
  res.set_content_provider(static_cast<std::size_t>(announced), reply.content_type,
                           [piece, size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // A lie about the length ends with the body: the connection closes.
                             if (offset >= size) return false;
                             // Takes the smallest of what the announced length still allows, what
                             // the body still has, and 64 KiB. With 10 bytes announced as 20, the
                             // first call sends 10 and the next one, at offset 10, ends the
                             // transfer.
                             const std::string_view next = piece(
                                 offset, std::min<std::uint64_t>({length, size - offset, std::uint64_t{1} << 16}));
                             return sink.write(next.data(), next.size());
                           });
}

}  // namespace

std::string_view pattern_block() {
  static const std::string block = [] {
    std::string b(std::size_t{1} << 16, '\0');
    // Any nonzero start works, but zero would stay zero through the shifts and xors and give a
    // block of null bytes. The fixed start makes every run produce the same bytes, so a receiver's
    // copy can be compared with pattern_block().
    std::uint32_t x = 2463534242u;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    return b;
  }();
  return block;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

nlohmann::ordered_json RecordedRequest::to_json() const {
  nlohmann::ordered_json h = nlohmann::ordered_json::object();
  // A repeated header keeps its last value here, because the JSON object has one entry per name,
  // while header() returns the first.
  for (const auto& [n, v] : headers) h[n] = v;
  return {{"method", method}, {"path", path}, {"query", query}, {"headers", h}, {"body", body}};
}

Reply Reply::from_json(const nlohmann::ordered_json& j) {
  Reply r;
  if (!j.is_object()) return r;
  r.status = j.value("status", 200);
  // An absent body stays unset, which next_reply later fills in; an empty string counts as a body
  // and is sent as such.
  if (auto it = j.find("body"); it != j.end() && it->is_string()) r.body = it->get<std::string>();
  r.content_type = j.value("content_type", std::string("application/json"));
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.drop = j.value("drop", false);
  r.drop_after = j.value("drop_after", std::size_t{0});
  r.path = j.value("path", std::string());
  // Only a non-negative integer counts: -1 or 12.5 leaves the length unset, so the true size is
  // announced.
  if (auto it = j.find("announced_length"); it != j.end() && it->is_number_unsigned()) {
    r.announced_length = it->get<std::uint64_t>();
  }
  r.chunked = j.value("chunked", false);
  r.stall = std::chrono::milliseconds(j.value("stall_ms", 0));
  r.pattern_bytes = j.value("pattern_bytes", std::uint64_t{0});
  if (auto it = j.find("headers"); it != j.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (value.is_string()) r.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return r;
}

std::vector<Reply> replies_from_json(const nlohmann::ordered_json& array) {
  std::vector<Reply> replies;
  if (!array.is_array()) return replies;
  // An element that is not an object still becomes a default 200 reply, so the script keeps as
  // many entries as the array.
  for (const auto& element : array) replies.push_back(Reply::from_json(element));
  return replies;
}

StandinServer::StandinServer(std::string name, DefaultReply default_reply, ScriptedBody scripted_body)
    : name_(std::move(name)),
      default_reply_(std::move(default_reply)),
      scripted_body_(std::move(scripted_body)),
      server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  s.Get("/__standin/requests", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& r : requests()) all.push_back(r.to_json());
    res.set_content(all.dump(), "application/json");
  });
  s.Post("/__standin/script", [this](const httplib::Request& req, httplib::Response& res) {
    auto parsed = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (!parsed.is_array()) {
      res.status = 400;
      return;
    }
    script(replies_from_json(parsed));
    res.set_content("{}", "application/json");
  });
  s.Post("/__standin/reset", [this](const httplib::Request&, httplib::Response& res) {
    reset();
    res.set_content("{}", "application/json");
  });
  s.Post(R"(/__standin/control/([a-z_-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // The handler is copied under the lock and called after it is released. Called under the lock,
    // a handler that used requests() or script() would deadlock, as the mutex is not recursive.
    Control handler;
    {
      std::lock_guard lock(mutex_);
      auto it = controls_.find(req.matches[1].str());
      if (it != controls_.end()) handler = it->second;
    }
    if (!handler) {
      res.status = 404;
      return;
    }
    // An empty body counts as {}, so a control without settings can be posted bare; only text that
    // is not JSON gets 400.
    auto body =
        req.body.empty() ? nlohmann::ordered_json::object() : nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      res.status = 400;
      return;
    }
    res.set_content(handler(body).dump(), "application/json");
  });

  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded = from_httplib(req);
    // The reply is chosen before the request is recorded, so once wait_for_requests returns, any
    // state change made by the service's default reply has already happened. Recording comes
    // before the delay, so a test can see a request whose answer is still held back.
    Reply reply = next_reply(recorded);
    record(std::move(recorded));
    if (reply.delay.count() > 0) pause(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // These three settings are tested before drop, so a reply that has one of them goes out
    // through serve_streamed whatever drop says.
    if (reply.announced_length || reply.chunked || reply.pattern_bytes > 0) {
      serve_streamed(res, reply);
      return;
    }
    if (reply.drop) {
      // The headers go out, then the first `drop_after` bytes of the body,
      // then the connection closes mid-body.
      std::string part = reply.body.value_or("").substr(0, reply.drop_after);
      res.set_chunked_content_provider(
          reply.content_type, [part = std::move(part), sent = false](std::size_t, httplib::DataSink& sink) mutable {
            // Returning false without sink.done() leaves out the closing chunk, which is how the
            // client notices the cut. Body "hello" with drop_after 2 sends "he" and then breaks
            // off; with 0 the first call already fails and only the headers go out.
            if (!sent && !part.empty()) {
              sent = true;
              sink.write(part.data(), part.size());
              return true;
            }
            return false;
          });
      return;
    }
    res.set_content(reply.body.value_or(""), reply.content_type.c_str());
  };
  // httplib tries routes in the order they were registered, so this pattern must come after the
  // control routes or it would swallow and record their GET and POST requests.
  const std::string any = R"(/.*)";
  s.Get(any, serve);
  s.Post(any, serve);
  s.Put(any, serve);
  s.Patch(any, serve);
  s.Delete(any, serve);
  s.Options(any, serve);
}

StandinServer::~StandinServer() { stop(); }

bool StandinServer::start(int port) {
  // A second call while the thread exists changes nothing and ignores its port argument.
  if (thread_.joinable()) return true;
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return false;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the thread starts; left set from an earlier stop(), it would make every
    // pause() return at once.
    stopping_ = false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // cpp-httplib offers no readiness signal, and a stop() that comes before
  // its loop runs is lost; so wait until it says it is running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void StandinServer::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a pause() between its check and its wait cannot miss the
    // wake-up. The notification must come before the join, since the listening thread ends only
    // after its running handlers, delayed ones included.
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string StandinServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StandinServer::script(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  script_.assign(replies.begin(), replies.end());
}

std::vector<RecordedRequest> StandinServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t StandinServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool StandinServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts the records kept since the last reset(), so it returns at once when enough are already
  // there.
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void StandinServer::reset() {
  std::lock_guard lock(mutex_);
  // Only records and script go; registered controls and whatever state a service keeps stay as
  // they are.
  requests_.clear();
  script_.clear();
}

void StandinServer::pause(std::chrono::milliseconds delay) const {
  std::unique_lock lock(mutex_);
  stopping_changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void StandinServer::control(std::string name, Control handler) {
  std::lock_guard lock(mutex_);
  controls_[std::move(name)] = std::move(handler);
}

Reply StandinServer::next_reply(const RecordedRequest& request) {
  std::optional<Reply> scripted;
  {
    std::lock_guard lock(mutex_);
    for (auto it = script_.begin(); it != script_.end(); ++it) {
      // The first entry that fits wins, not just the front one. With a 500 for "/a" followed by a
      // 503 without a path, a request to "/b" takes the 503 and the 500 stays queued for "/a".
      if (it->path.empty() || it->path == request.path) {
        scripted = std::move(*it);
        script_.erase(it);
        break;
      }
    }
  }
  if (!scripted) return default_reply_(request);
  if (scripted->status == 0) {
    // Only the delay and the two drop fields are carried over; status, body and headers remain the
    // service's own.
    Reply own = default_reply_(request);
    own.delay = scripted->delay;
    own.drop = scripted->drop;
    own.drop_after = scripted->drop_after;
    return own;
  }
  // Without a ScriptedBody the default reply runs just for its body, side effects included; its
  // status and headers are discarded.
  if (!scripted->body) scripted->body = scripted_body_ ? scripted_body_(request) : default_reply_(request).body;
  return std::move(*scripted);
}

void StandinServer::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  recorded_.notify_all();
}

std::unique_ptr<StandinServer> make_telemetry_ingest() {
  return std::make_unique<StandinServer>("telemetry", [](const RecordedRequest& r) {
    static const std::regex store(R"(^/api/[0-9]+/store/$)");
    if (r.method != "POST" || !std::regex_match(r.path, store)) {
      return Reply{.status = 404, .body = R"({"detail":"not found"})"};
    }
    // Parsing without exceptions lets a body that is not a JSON object still get 200, with an
    // empty id.
    auto body = nlohmann::ordered_json::parse(r.body, nullptr, false);
    std::string id = body.is_object() ? body.value("event_id", std::string()) : std::string();
    return Reply{.status = 200, .body = nlohmann::ordered_json{{"id", id}}.dump()};
  });
}

std::unique_ptr<StandinServer> make_analytics_ingest() {
  return std::make_unique<StandinServer>("analytics", [](const RecordedRequest& r) {
    // The path plays no part; the method alone picks the body.
    return Reply{.status = 200, .body = r.method == "POST" ? R"({"status":1})" : "{}"};
  });
}

}  // namespace tolvarin::standins
