// The loopback server, started in-process on a free port with a fixed token
// and spoken to over real HTTP.
#include "bridge/serve_bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/registry.h"
#include "runtime/session.h"
#include "util/json.h"

using namespace std::chrono_literals;
using namespace tolvarin;
using app::Json;

namespace {

// Tests a loopback HTTP bridge end to end, from token and origin checks through command dispatch,
// page serving and event streams to limits on abusive connections. The fixture binds a bridge to a
// free port, registers small commands beside the real ones and hands a dispatcher to the bridge,
// after which tests send requests with an HTTP client or with raw socket bytes. A shared counter
// of command runs shows whether a refusal came before the command body. The event hub is shared
// with the bridge, so a test can emit an event and read it back from an open stream. Timing rests
// on condition variables and polling with generous limits, so a slow machine delays a test before
// it fails it.
constexpr const char* kBridgeToken = "0123456789abcdef-test-token";

// No test unlocks this state, which is why get_guarded_fixture is expected to answer with the
// Unauthorized error from require_unlocked_database.
std::shared_ptr<app::AppState> make_state() {
  app::AppStateInit init;
  init.db_path = "/data/quenterra.db3";
  return std::make_shared<app::AppState>(std::move(init));
}

// Stands in for the built interface with one script and one document. The last field is false for
// the script and true for the document, and the page tests expect the token and the policy header
// on the document alone.
class FakePages final : public shell::PageSource {
 public:
  std::expected<shell::PageFile, std::string> resolve(std::string_view path, bool) const override {
    if (path == "/assets/app.js") return shell::PageFile{"console.log(1)", {}, "text/javascript", "", false};
    // Every other path is a client route: the page document.
    return shell::PageFile{"<!doctype html><html lang=\"fr\"><head><meta charset=\"UTF-8\"></head><body></body></html>",
                           {},
                           "text/html",
                           "",
                           true};
  }
};

// A plain TCP connection to the server, for what an HTTP client library
// would not send.
class RawConnection {
 public:
  // A constructor cannot use the ASSERT macros, so the outcome of connect is kept for the test to
  // check through connected().
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close the same number twice, possibly
  // after the system had given it to another connection.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // A single ::send may take only part of the data, so the loop drops what was accepted and offers
  // the rest. False means the peer is gone or the write failed, which several tests expect from a
  // server that hangs up early.
  bool send(std::string_view data) {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the server closes the connection (or the generous
  // safety limit passes).
  std::string read_to_end(std::chrono::seconds limit = 30s) {
    std::string out;
    // The deadline is fixed once and each poll gets only the time left, so a server that keeps
    // sending small pieces cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The marker lets a failed comparison show that the server kept the connection open, as
      // opposed to closing it after a short answer.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out + "<still open>";
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      // A reset (negative result) counts as the end just like an orderly close, and what arrived
      // before it is still returned. A server that closes with unread input pending can cause such
      // a reset.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // One answer with a Content-Length body.
  std::string read_answer() {
    // Reads until the head and the announced body are both in. With the blank line found at offset
    // 100 and a length of 5, it returns once 109 bytes have arrived. Bytes beyond that would be
    // returned too and lost to the next call, so send one request at a time on a kept connection.
    std::string out;
    char buf[4096];
    for (;;) {
      const std::size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = out.find("Content-Length: ");
        // The text "Content-Length: " is 16 characters long, so the number starts at + 16, and
        // stoul stops at the line end. An answer without the header counts as having no body.
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
        if (out.size() >= end + 4 + length) return out;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 30 seconds apply to each wait, not to the whole answer.
      if (::poll(&p, 1, 30'000) <= 0) return out + "<no answer>";
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return out + "<closed>";
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The kernel reports VmRSS in units of 1024 bytes, so the number is scaled to bytes; stoul skips
// the padding before it and stops at the unit. The server runs in this process, so its buffers
// show up in this figure.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// `inflated` zero bytes as one gzip stream.
std::string gzip_of_zeros(std::size_t inflated) {
  z_stream z{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer in place of its
  // own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  // Input goes in as whole blocks of 1 MiB, so a size in between is rounded up. For 128 MiB there
  // are 128 rounds, and the one starting at 127 MiB passes Z_FINISH to close the stream.
  for (std::size_t done = 0; done < inflated; done += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    const int flush = done + zeros.size() >= inflated ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer means deflate may hold more, so it is called again until
    // it leaves room. Stopping earlier would lose output, including the gzip trailer.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof(buf);
      deflate(&z, flush);
      out.append(buf, sizeof(buf) - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Text without a line end comes back whole, so markers such as "<no answer>" appear directly in
// the failed comparison.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Collects what an event stream delivers until told to stop.
class StreamReader {
 public:
  // The thread is started in the constructor body, not in the initialiser list, because mutex_,
  // changed_ and text_ are declared after thread_ and must exist before the thread touches them.
  StreamReader(int port, std::string path) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, path = std::move(path)] {
      client_.Get(path.c_str(), [this](const char* data, size_t size) {
        std::lock_guard lock(mutex_);
        text_.append(data, size);
        changed_.notify_all();
        // Returning false tells the HTTP client to abandon the request, which closes the stream
        // from this side.
        return !stop_;
      });
      std::lock_guard lock(mutex_);
      // Set however Get returns: the server ended the stream, this side hung up, or the connection
      // failed. Waiters are then released without sitting out their 30 seconds.
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~StreamReader() {
    client_.stop();  // hangs up at once, whatever the stream is doing
    // The thread uses the members until Get returns, so it must be joined before they are
    // destroyed; destroying a joinable std::thread would also terminate the process.
    if (thread_.joinable()) thread_.join();
  }
  // Searches everything received so far, so an event split over two chunks is found, and so is one
  // that arrived before the call. The second search tells a real match from a wake-up caused by
  // the stream ending.
  bool wait_for_text(const std::string& part) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return text_.find(part) != std::string::npos || ended_; }) &&
           text_.find(part) != std::string::npos;
  }
  bool wait_for_end() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return ended_; });
  }
  // The next chunk received makes the client hang up.
  void stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }

 private:
  httplib::Client client_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool stop_ = false;
  bool ended_ = false;
};

// Lets callers through once the expected number have arrived. With a count of 2 the first waits,
// the second raises arrived_ to 2 and both return true; a caller left alone gets false after 30
// seconds. The count is not reset, so later callers pass at once.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : expected_(count) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, 30s, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int expected_;
};

class ServeBridgeTest : public ::testing::Test {
 protected:
  // Commands must be registered before the tables are moved into the dispatcher, and the bridge
  // must be bound before it can be started with that dispatcher. A null page source stands for a
  // build without the interface, and the limits can be tightened for a single test.
  void start(std::shared_ptr<const shell::PageSource> pages = nullptr, shell::http::Limits limits = {}) {
    app::CommandTable commands = app::core_commands();
    commands.task("get_fixture_record", {"id"}, [this](app::CommandContext&, std::int64_t id) -> CommandResult<Json> {
      // Counted on entry, so a test that expects 0 proves the request was turned away before it
      // reached the command.
      ++bodies_run;
      return Json{{"id", id}, {"name", "Ana"}};
    });
    commands.task("get_prewritten_fixture",
                  [](app::CommandContext&) -> CommandResult<json::Prewritten<std::vector<std::string>>> {
                    return json::Prewritten<std::vector<std::string>>{{"Ana", "é \"Lou\""}};
                  });
    commands.task("get_guarded_fixture", [this](app::CommandContext& c) -> CommandResult<bool> {
      ++bodies_run;
      auto db = app::require_unlocked_database(c.state);
      if (!db) return std::unexpected(db.error());
      return true;
    });
    commands.task("get_slow_fixture", {"input"}, [this](app::CommandContext&, Json input) -> CommandResult<Json> {
      // If calls were run one after another, the first would wait here for 30 seconds and answer
      // with the "serialised" error. The client's read timeout of 60 seconds is longer, so that
      // error still reaches the test.
      if (!both.arrive_and_wait()) return std::unexpected(CommandError::internal("get_slow_fixture", "serialised"));
      return input;
    });
    auto facilities = app::facility_commands();
    shell::register_event_facility(facilities);
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. The real
    // number is read back from the bridge below.
    auto bound = shell::ServeBridge::bind({0, kBridgeToken, std::move(pages), limits}, hub);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    bridge = std::move(*bound);
    dispatcher =
        std::make_shared<app::Dispatcher>(state, hub, std::make_shared<const app::CommandTable>(std::move(commands)),
                                          std::make_shared<const app::CommandTable>(std::move(facilities)));
    bridge->start(dispatcher);
    port = bridge->port();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c;
  }

  // Each post makes its own client, so calls from several threads do not share a connection. The
  // command goes into the path as given, so percent-encoding is up to the test.
  httplib::Result post(const std::string& command, const std::string& body, httplib::Headers headers) {
    auto c = client();
    return c.Post(("/ipc/" + command).c_str(), headers, body, "application/json");
  }

  // Expects status 200 even for a command that fails, because failure is reported by "ok": false
  // inside the body. Other statuses belong to requests refused before dispatch and are tested
  // through post.
  Json call(const std::string& command, const std::string& body = "{}") {
    auto res = post(command, body, {{shell::kTokenHeader, kBridgeToken}});
    EXPECT_TRUE(res);
    // ASSERT macros need a void function, so a missing answer is reported above and turned into a
    // null value, which keeps the code below from dereferencing an empty result.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return Json::parse(res->body);
  }

  std::string own_host() const { return "127.0.0.1:" + std::to_string(port); }

  // The head of a call, with the given extra header lines.
  std::string call_head(const std::string& command, const std::string& extra, bool with_token = true) const {
    return "POST /ipc/" + command + " HTTP/1.1\r\nHost: " + own_host() + "\r\n" +
           (with_token ? std::string(shell::kTokenHeader) + ": " + kBridgeToken + "\r\n" : std::string()) + extra +
           "\r\n";
  }

  std::shared_ptr<app::AppState> state = make_state();
  std::shared_ptr<shell::EventHub> hub = std::make_shared<shell::EventHub>();
  std::shared_ptr<app::Dispatcher> dispatcher;
  // Declared after state, hub and dispatcher, so it is destroyed before them.
  std::unique_ptr<shell::ServeBridge> bridge;
  std::atomic<int> bodies_run{0};
  Rendezvous both{2};
  int port = 0;
};

}  // namespace

TEST_F(ServeBridgeTest, RefusesCallsWithoutTheTokenOrFromAnotherSite) {
  start();
  // Port 40000 gives 40001, while 65535 wraps to 1 because 65536 is not a valid port. The Host
  // header then differs from the server's address in the port alone.
  std::string other_port = "127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1);
  struct Case {
    const char* why;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no token", {}},
      {"wrong token", {{shell::kTokenHeader, "0123456789abcdef-test-tokeN"}}},
      {"token prefix", {{shell::kTokenHeader, "0123456789abcdef"}}},
      {"empty token", {{shell::kTokenHeader, ""}}},
      {"foreign origin", {{shell::kTokenHeader, kBridgeToken}, {"Origin", "http://evil.example"}}},
      {"opaque origin", {{shell::kTokenHeader, kBridgeToken}, {"Origin", "null"}}},
      {"https origin", {{shell::kTokenHeader, kBridgeToken}, {"Origin", "https://127.0.0.1:" + std::to_string(port)}}},
      {"foreign host", {{shell::kTokenHeader, kBridgeToken}, {"Host", "evil.example:" + std::to_string(port)}}},
      {"other port", {{shell::kTokenHeader, kBridgeToken}, {"Host", other_port}}},
  };
  for (const Case& c : cases) {
    auto res = post("get_fixture_record", R"({"id":1})", c.headers);
    ASSERT_TRUE(res) << c.why;
    EXPECT_EQ(res->status, 403) << c.why;
  }
  // A 403 alone would not show that the command stayed untouched; the counter does.
  EXPECT_EQ(bodies_run, 0);

  auto c = client();
  auto no_token = c.Get("/events");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 403);
  auto wrong = c.Get("/events?token=nope");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  // Not even the page document (it carries the token) goes to another host.
  auto page = c.Get("/", {{"Host", "rebound.example:" + std::to_string(port)}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  // The refused /events requests must not leave a subscriber behind either.
  EXPECT_EQ(hub->subscriber_count(), 0u);
}

TEST_F(ServeBridgeTest, AnswersCommandsInTheOkValueWrapper) {
  start();
  EXPECT_EQ(call("get_fixture_record", R"({"id":7})"), Json::parse(R"({"ok":true,"value":{"id":7,"name":"Ana"}})"));
  EXPECT_EQ(call("get_ai_mode", ""), Json::parse(R"({"ok":true,"value":"local"})"));
  // A result written ahead to its text goes out in the same wrapper.
  EXPECT_EQ(call("get_prewritten_fixture"), Json::parse(R"({"ok":true,"value":["Ana","é \"Lou\""]})"));
  EXPECT_EQ(call("auto_update_enabled"), Json::parse(R"({"ok":true,"value":true})"));
  EXPECT_EQ(call("seed_database"), Json::parse(R"({"ok":false,"value":"Command seed_database not found"})"));
  EXPECT_EQ(call("get_guarded_fixture"),
            Json::parse(R"({"ok":false,"value":{"Unauthorized":"[require_unlocked_database] unauthorized"}})"));
  // An empty body counts as a call without arguments, so the complaint is about the missing key.
  // The bodies in the loop below are present but are not JSON objects, and they get the bytes
  // payload message.
  EXPECT_EQ(
      call("get_fixture_record", ""),
      Json::parse(
          R"({"ok":false,"value":"invalid args `id` for command `get_fixture_record`: command get_fixture_record missing required key id"})"));
  for (const char* body : {"[1,2]", "not json", "\"text\"", "{\"id\":"}) {
    EXPECT_EQ(call("get_fixture_record", body)["value"],
              "invalid args `id` for command `get_fixture_record`: command get_fixture_record expected a value for key "
              "id but the "
              "IPC call used a bytes payload")
        << body;
  }
  // The bar is sent raw here and as %7C in the next call; the error names the decoded command in
  // both cases.
  EXPECT_EQ(call("plugin:process|restart"),
            Json::parse(R"({"ok":false,"value":"Command plugin:process|restart not allowed by ACL"})"));
  EXPECT_EQ(call("plugin:nothing%7Chere"),
            Json::parse(R"({"ok":false,"value":"Command plugin:nothing|here not allowed by ACL"})"));
  EXPECT_EQ(call("plugin:opener%7Copen_url", R"({"url":"file:///etc/passwd"})"),
            Json::parse(R"({"ok":false,"value":"Not allowed to open url file:///etc/passwd"})"));
  // The version is compared literally, so a change to the reported version has to be repeated
  // here.
  EXPECT_EQ(call("plugin:app%7Cversion"), Json::parse(R"({"ok":true,"value":"0.3.2"})"));
  EXPECT_EQ(call("plugin:dialog|open"), Json::parse(R"({"ok":false,"value":"Command plugin:dialog|open not found"})"));
  EXPECT_TRUE(call("plugin:event|listen")["value"].is_number_integer());
  EXPECT_EQ(call("plugin:event|unlisten"), Json::parse(R"({"ok":true,"value":null})"));
}

TEST_F(ServeBridgeTest, AcceptsItsOwnAddressUnderEitherLoopbackName) {
  start();
  for (const auto& headers : {httplib::Headers{{"Origin", "http://127.0.0.1:" + std::to_string(port)}},
                              httplib::Headers{{"Origin", "http://localhost:" + std::to_string(port)},
                                               {"Host", "localhost:" + std::to_string(port)}}}) {
    httplib::Headers h = headers;
    h.emplace(shell::kTokenHeader, kBridgeToken);
    auto res = post("get_ai_mode", "{}", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"ok":true,"value":"local"})");
  }
}

TEST_F(ServeBridgeTest, SlowCallsAreAnsweredConcurrently) {
  start();
  // Each call's body returns only once the other one is running as well.
  Json first, second;
  // Each thread writes its own variable and both are read only after the joins, so no lock is
  // needed.
  std::thread a([&] { first = call("get_slow_fixture", R"({"input":1})"); });
  std::thread b([&] { second = call("get_slow_fixture", R"({"input":2})"); });
  a.join();
  b.join();
  EXPECT_EQ(first, Json::parse(R"({"ok":true,"value":1})"));
  EXPECT_EQ(second, Json::parse(R"({"ok":true,"value":2})"));
}

TEST_F(ServeBridgeTest, StreamsEveryEventToEverySubscriberAndDropsOnesThatLeave) {
  start();
  std::string path = std::string("/events?token=") + kBridgeToken;
  auto first = std::make_unique<StreamReader>(port, path);
  StreamReader second(port, path);
  // Both readers must be registered before the event goes out, since opening the connections
  // happens on their own threads.
  ASSERT_TRUE(hub->wait_for_subscribers(2, 30s));

  hub->emit("backup://status", Json{{"state", "running"}, {"note", "a\nb"}});
  // The line break inside the note stays escaped as JSON, so the data fits on one line and the
  // blank line alone ends the event. The comparison also relies on the keys keeping their
  // insertion order, state before note.
  const std::string expected = "event: backup://status\ndata: {\"state\":\"running\",\"note\":\"a\\nb\"}\n\n";
  EXPECT_TRUE(first->wait_for_text(expected));
  EXPECT_TRUE(second.wait_for_text(expected));

  // The first page goes away: it is dropped once a write to it fails.
  first->stop();
  // The reader acts on stop() only when a chunk arrives, and this event provides one.
  hub->emit("indexing://status", Json{{"n", 1}});
  EXPECT_TRUE(first->wait_for_end());
  bool dropped = false;
  // The system may still accept a write or two after the peer has hung up, so one event is not
  // enough to reveal the loss. Up to 200 rounds of 100 ms allow about 20 seconds.
  for (int i = 0; i < 200 && !dropped; ++i) {
    hub->emit("indexing://status", Json{{"n", i}});
    dropped = hub->wait_for_subscribers(1, 100ms);
  }
  EXPECT_TRUE(dropped);
  // The event with n equal to 1 was already emitted before the loop, so this holds even if the
  // loop ended after its first round.
  EXPECT_TRUE(second.wait_for_text("event: indexing://status\ndata: {\"n\":1}\n\n"));
}

TEST_F(ServeBridgeTest, ServesThePageWithItsTokenAndPolicy) {
  start(std::make_shared<FakePages>());
  auto c = client();
  const std::string q = std::string("token=") + kBridgeToken;
  // Covers the root, a client route and a query in which the token is not the first parameter.
  for (const std::string& path : {"/?" + q, "/sessions/42?" + q, "/index.html?x=1&" + q}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("Set-Cookie"),
              std::string("tolvarin_token=") + kBridgeToken + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(std::string("<head><meta name=\"tolvarin-token\" content=\"") + kBridgeToken + "\">"),
              std::string::npos)
        << res->body;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), shell::kServePolicy);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  }
  // Sent without token or cookie, as the client keeps no cookies between requests. The script is
  // still served, because it does not contain the token.
  auto script = c.Get("/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "console.log(1)");
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");
  EXPECT_FALSE(script->has_header("Content-Security-Policy"));
}

TEST_F(ServeBridgeTest, ThePageThatCarriesTheTokenGoesOnlyToWhoeverAlreadyHasIt) {
  start(std::make_shared<FakePages>());
  auto c = client();
  for (const char* path : {"/", "/sessions/42", "/?token=wrong"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_EQ(res->body.find(kBridgeToken), std::string::npos) << path;
  }
  // A reload of a client route after the first visit: the cookie stands in.
  auto reload = c.Get("/patients/3", {{"Cookie", std::string("theme=dark; tolvarin_token=") + kBridgeToken}});
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 200);
  auto forged = c.Get("/patients/3", {{"Cookie", "tolvarin_token=forged"}});
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
}

TEST_F(ServeBridgeTest, WithoutTheInterfaceBuiltInPagesAreNotFound) {
  start();
  // The same path with a foreign Host gets 403 in an earlier test, also without pages, so the host
  // is checked before the page is looked up.
  auto res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(ServeBridge, RefusesAnEmptyTokenAndABusyPort) {
  EXPECT_FALSE(shell::ServeBridge::bind({0, "", nullptr}, nullptr).has_value());
  // The port is taken by bind itself, so the second attempt fails although the first bridge was
  // never started. The first must stay alive until then to hold the port.
  auto first = shell::ServeBridge::bind({0, kBridgeToken, nullptr}, nullptr);
  ASSERT_TRUE(first.has_value());
  auto second = shell::ServeBridge::bind({(*first)->port(), kBridgeToken, nullptr}, nullptr);
  EXPECT_FALSE(second.has_value());
}

TEST(InjectToken, GoesIntoTheHeadAndIsEscaped) {
  struct Case {
    const char* html;
    const char* token;
    const char* expected;
  };
  // The cases cover a plain head, an upper-case tag with an attribute, and a document without a
  // head, where the tag goes to the front. In the last one <header> must not be taken for <head>.
  const Case cases[] = {
      {"<html><head><title>T</title></head></html>", "abc",
       "<html><head><meta name=\"tolvarin-token\" content=\"abc\"><title>T</title></head></html>"},
      {"<HTML><HEAD lang=x></HEAD>", "a\"<b>&",
       "<HTML><HEAD lang=x><meta name=\"tolvarin-token\" content=\"a&quot;&lt;b&gt;&amp;\"></HEAD>"},
      {"<header>no head</header>", "t", "<meta name=\"tolvarin-token\" content=\"t\"><header>no head</header>"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::inject_token(c.html, c.token), c.expected);
}

TEST(TokensEqual, ComparesWholeTexts) {
  EXPECT_TRUE(shell::tokens_equal("abc", "abc"));
  EXPECT_FALSE(shell::tokens_equal("abd", "abc"));
  // A shared beginning is not enough in either direction: the given text may be shorter or longer
  // than the expected one.
  EXPECT_FALSE(shell::tokens_equal("ab", "abc"));
  EXPECT_FALSE(shell::tokens_equal("abcd", "abc"));
  EXPECT_FALSE(shell::tokens_equal("", "abc"));
}

TEST_F(ServeBridgeTest, StoppingEndsTheEventStreams) {
  start();
  StreamReader reader(port, std::string("/events?token=") + kBridgeToken);
  ASSERT_TRUE(hub->wait_for_subscribers(1, 30s));
  bridge->stop();
  // The reader has not been told to hang up, so an end seen here comes from the server.
  EXPECT_TRUE(reader.wait_for_end());
  EXPECT_EQ(hub->subscriber_count(), 0u);
}

// A small compressed body can unpack to gigabytes: it is refused from its
// head, never inflated, whoever sends it.
TEST_F(ServeBridgeTest, CompressedBodiesAreRefusedBeforeTheyAreInflated) {
  start();
  const std::string bomb = gzip_of_zeros(std::size_t{128} << 20);
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  // Measured after the compressed body is built, so that building it does not count. The 8 MiB
  // allowed at the end is a sixteenth of one inflated body of 128 MiB.
  const std::size_t before = resident_bytes();
  for (const bool with_token : {true, false}) {
    for (int round = 0; round < 4; ++round) {
      RawConnection c(port);
      ASSERT_TRUE(c.connected());
      // The result of send is ignored on purpose: the server may answer from the head and close
      // before it has taken the whole body.
      c.send(call_head("get_fixture_record",
                       "Content-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(bomb.size()) + "\r\n",
                       with_token) +
             bomb);
      // Without the token the answer is 403 and not 415, so the token is checked before the
      // encoding.
      EXPECT_EQ(status_line(c.read_answer()),
                with_token ? "HTTP/1.1 415 Unsupported Media Type" : "HTTP/1.1 403 Forbidden");
    }
  }
  EXPECT_LT(resident_bytes(), before + (std::size_t{8} << 20));
  EXPECT_EQ(bodies_run, 0);
}

// Limits that hold before a byte of a body is read: whoever announces a
// body too large, or floods the head, gets an answer at once.
TEST_F(ServeBridgeTest, OversizedBodiesAndHeaderFloodsAreRefusedEarly) {
  start();
  const std::string huge = "Content-Length: " + std::to_string(200 << 20) + "\r\n";
  std::string many_headers;
  // The 200 lines add up to only about 3 KB, so this case trips the limit on the number of
  // headers, while the single 100 KB header trips the one on size.
  for (int i = 0; i < 200; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": x\r\n";
  struct Case {
    const char* why;
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"200 MB announced with the token", call_head("get_fixture_record", huge), "HTTP/1.1 413 Content Too Large"},
      {"200 MB announced without it", call_head("get_fixture_record", huge, false), "HTTP/1.1 403 Forbidden"},
      {"200 headers", call_head("get_fixture_record", many_headers), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one 100 KB header", call_head("get_fixture_record", "X-Long: " + std::string(100'000, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a chunked body", call_head("get_fixture_record", "Transfer-Encoding: chunked\r\n"),
       "HTTP/1.1 411 Length Required"},
  };
  for (const Case& c : cases) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.connected()) << c.why;
    conn.send(c.head);  // and never a byte of the body
    EXPECT_EQ(status_line(conn.read_answer()), c.status) << c.why;
  }

  // 200,000 header lines pushed as fast as they go: the answer comes after
  // the first 64 KiB and the rest is never kept.
  const std::size_t before = resident_bytes();
  RawConnection flood(port);
  // Sending runs on its own thread so that the answer can be read meanwhile; one thread doing both
  // could block in send with the answer waiting. It stops as soon as a send fails.
  std::thread pusher([&] {
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += "X-Flood: " + std::to_string(i) + "\r\n";
    // The first 60 characters end before the blank line, so the head stays open and the flood
    // lines still belong to it.
    if (!flood.send(call_head("get_fixture_record", "").substr(0, 60))) return;
    for (int i = 0; i < 200 && flood.send(chunk); ++i) {
    }
  });
  const std::string answer = flood.read_to_end();
  pusher.join();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_LT(resident_bytes(), before + (std::size_t{8} << 20));
  EXPECT_EQ(bodies_run, 0);
}

TEST_F(ServeBridgeTest, AHeadThatTricklesInIsCutOffAtItsDeadline) {
  shell::http::Limits limits;
  // With a byte every 100 ms, about five bytes fit into this deadline. The head has more than 400
  // characters and would take over 40 seconds to finish.
  limits.head_deadline = 500ms;
  start(nullptr, limits);
  RawConnection slow(port);
  ASSERT_TRUE(slow.connected());
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread trickle([&] {
    // One byte every 100 ms: each read comes well within any read timeout.
    const std::string head = call_head("get_fixture_record", std::string(400, 'x'));
    for (char ch : head) {
      if (done || !slow.send(std::string_view(&ch, 1))) return;
      ++sent;
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string answer = slow.read_to_end();
  // Stops the sender even if its writes still succeed; it must be joined before slow, which it
  // uses, is destroyed.
  done = true;
  trickle.join();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 408 Request Timeout");
  // A loose bound for slow machines: 100 bytes would mean about ten seconds, twenty times the
  // deadline.
  EXPECT_LT(sent, 100);
  EXPECT_EQ(bodies_run, 0);
}

TEST_F(ServeBridgeTest, IdleAndTricklingConnectionsCannotLockOutACall) {
  shell::http::Limits limits;
  limits.max_connections = 8;
  start(nullptr, limits);
  // Keeps the sockets open for the whole test; a connection dropped from here would close and free
  // its place.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 2 == 1) idle.back()->send("GET / HTTP/1.1\r\n");  // a head begun, never ended
  }
  // The last of them is being served (or was turned away) before the call.
  for (int i = 0; i < 200 && bridge->open_connections() < limits.max_connections; ++i)
    std::this_thread::sleep_for(10ms);
  // The call needs a new connection while far more clients than the limit of 8 hold on to theirs,
  // so waiting ones have to give way to it.
  EXPECT_EQ(call("get_fixture_record", R"({"id":3})"), Json::parse(R"({"ok":true,"value":{"id":3,"name":"Ana"}})"));
  EXPECT_LE(bridge->open_connections(), 2 * limits.max_connections);
  // An event stream is answering, not waiting: it keeps its place.
  StreamReader events(port, std::string("/events?token=") + kBridgeToken);
  ASSERT_TRUE(hub->wait_for_subscribers(1, 30s));
  // Presses against the limit again while the stream is open. The event emitted afterwards reaches
  // the reader only if its connection was not given up for the newcomers.
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawConnection>(port));
  EXPECT_EQ(call("get_fixture_record", R"({"id":4})")["ok"], true);
  hub->emit("backup://status", Json{{"n", 1}});
  EXPECT_TRUE(events.wait_for_text("event: backup://status\ndata: {\"n\":1}\n\n"));
}

TEST_F(ServeBridgeTest, OneConnectionCarriesManyCalls) {
  start();
  RawConnection c(port);
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 50; ++i) {
    const std::string body = R"({"id":)" + std::to_string(i) + "}";
    // The head must announce the exact body length, for example 8 for {"id":7}, or the server
    // could not tell where the next request on this connection begins.
    ASSERT_TRUE(
        c.send(call_head("get_fixture_record", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
    const std::string answer = c.read_answer();
    ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK") << i;
    EXPECT_NE(answer.find("Connection: keep-alive"), std::string::npos) << i;
    // The echoed id ties each answer to its own request, so an answer left over from the previous
    // round would be noticed.
    EXPECT_NE(answer.find(R"({"ok":true,"value":{"id":)" + std::to_string(i)), std::string::npos) << i;
  }
  EXPECT_EQ(bodies_run, 50);
}

// Before the program ends on purpose, it waits until the pages have been
// written every event emitted before: an event handed to the writer counts
// only once the writer comes back for the next one.
TEST(EventHub, AnEventCountsAsDeliveredOnlyOnceItsWriterAsksForTheNext) {
  shell::EventHub hub;
  auto subscriber = hub.subscribe();
  // A function and not a value, because wait_delivered takes a point in time and each call needs a
  // fresh 20 ms.
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  EXPECT_TRUE(subscriber->wait_delivered(soon()));

  hub.emit("updater://progress", Json{{"event", "Finished"}});
  EXPECT_FALSE(subscriber->wait_delivered(soon()));
  std::string text;
  ASSERT_EQ(subscriber->next(0ms, text), shell::EventHub::Subscriber::Next::Event);
  EXPECT_FALSE(subscriber->wait_delivered(soon())) << "handed out, not yet written";

  // This second call to next finds no event, but making it is what marks the first as written. The
  // 50 ms delay lets the wait below begin first, so it also tests that a waiter is woken.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    std::string none;
    (void)subscriber->next(0ms, none);
  });
  EXPECT_TRUE(subscriber->wait_delivered(std::chrono::steady_clock::now() + 30s));
  writer.join();

  // A stream that closed has nothing left to deliver.
  hub.emit("updater://progress", Json{{"event", "Finished"}});
  // The second event was never taken from the queue, yet the wait succeeds, so a page that has
  // left cannot hold up the end of the program.
  hub.unsubscribe(subscriber);
  EXPECT_TRUE(subscriber->wait_delivered(soon()));
}
