#pragma once
// A local HTTP stand-in for one outside service, on 127.0.0.1 and a port of
// its own. It records every request (method, path, query, headers, body) and
// answers from a script: each request takes the next scripted reply (a
// status, a body, a delay, or a dropped connection), then the service's
// default reply once the script is used up.
//
// Besides the service's own paths, every stand-in answers a few control
// paths for tests that drive it from outside the process (these requests are
// not recorded):
//   GET  /__standin/requests   the recorded requests as a JSON array
//   POST /__standin/script     a JSON array of replies:
//                              [{"status":500,"body":"...","delay_ms":100,"drop":false,"drop_after":0,
//                                "path":"/me","announced_length":N,"chunked":false,"stall_ms":0,
//                                "pattern_bytes":N}]
//                              (a reply with "path" is taken only by a request
//                              to that path; one without, by the next request;
//                              "status":0 keeps the service's own answer and
//                              only adds the delay or the drop)
//   POST /__standin/reset      forgets the records and the script
//   POST /__standin/control/<name>  a service's own settings (JSON in and out)
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tolvarin::standins {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // without "?"; empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  nlohmann::ordered_json to_json() const;
};

struct Reply {
  // 0 (in a script): the service's own answer, after `delay` or `drop`.
  int status = 200;
  std::optional<std::string> body = std::nullopt;  // the service's default body when absent
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // Closes the connection in the middle of the answer instead of finishing it
  // (after the first `drop_after` bytes of the body).
  bool drop = false;
  std::size_t drop_after = 0;
  // Scripted replies: taken only by a request to this path when set.
  std::string path = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  // A lying peer: announces this Content-Length whatever the body holds, and
  // closes the connection once the body is sent.
  std::optional<std::uint64_t> announced_length = std::nullopt;
  // The body sent in chunks, without any Content-Length; with `stall`, the
  // answer stops that long after its first `drop_after` bytes (a stalled
  // transfer) before the rest follows.
  bool chunked = false;
  std::chrono::milliseconds stall{0};
  // A body of this many bytes of pattern_block() repeated, made as it is sent
  // (large transfers without holding them); used in place of `body` when set.
  std::uint64_t pattern_bytes = 0;

  static Reply from_json(const nlohmann::ordered_json& j);
};

// The 64 KiB block a pattern body repeats.
std::string_view pattern_block();

class StandinServer {
 public:
  // The service's answer when no scripted reply is left.
  using DefaultReply = std::function<Reply(const RecordedRequest&)>;
  // The body of a scripted reply that names none (default: the body of the
  // service's own answer). Services whose answers change their state give a
  // fixed body instead, so that a scripted failure changes nothing.
  using ScriptedBody = std::function<std::string(const RecordedRequest&)>;
  // A control of the service: the JSON body in, the JSON answer out.
  using Control = std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)>;

  StandinServer(std::string name, DefaultReply default_reply, ScriptedBody scripted_body = {});
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  // Binds 127.0.0.1 (`port` 0: any free port) and starts serving.
  [[nodiscard]] bool start(int port = 0);
  void stop();

  const std::string& name() const { return name_; }
  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Replaces the script.
  void script(std::vector<Reply> replies);
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests were recorded (false on time-out).
  [[nodiscard]] bool wait_for_requests(std::size_t n,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Forgets the records and the script.
  void reset();
  // Waits `delay`, or less when the stand-in stops meanwhile (a delayed
  // answer does not hold the end of a test).
  void pause(std::chrono::milliseconds delay) const;
  // Answers POST /__standin/control/<name>.
  void control(std::string name, Control handler);

 private:
  Reply next_reply(const RecordedRequest& request);
  void record(RecordedRequest request);

  std::string name_;
  DefaultReply default_reply_;
  ScriptedBody scripted_body_;
  std::map<std::string, Control, std::less<>> controls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  mutable std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::deque<Reply> script_;
};

// The error-telemetry ingest: POST /api/<project>/store/ answers 200 with
// {"id":"<event_id of the body>"}; any other request answers 404.
std::unique_ptr<StandinServer> make_telemetry_ingest();

// The product-analytics ingest: every POST answers 200 {"status":1}; every
// other request answers 200 {}.
std::unique_ptr<StandinServer> make_analytics_ingest();

// The scripted reply of a script, as the control path reads it.
std::vector<Reply> replies_from_json(const nlohmann::ordered_json& array);

}  // namespace tolvarin::standins
