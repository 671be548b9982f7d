// The loopback server (`tolvarin --serve`) as a browser meets it: calls over
// one kept-alive connection (a one-row read, a page of 100 sessions, every
// patient of a practice of 300,000 sessions), a call on a fresh connection,
// and the page load (the document and every file it names) with and without
// Brotli accepted, all against the real command table over an unlocked
// practice database and the built-in interface.
//
// Goals: a one-row call answered in under 2 ms; every patient at scale in
// under 50 ms; the page's files served in well under 300 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/embedded_assets.h"
#include "bridge/embedded_pages.h"
#include "bridge/serve_bridge.h"
#include "commands/registry.h"
#include "practice.h"
#include "support/practice_db.h"
#include "util/local_time.h"

namespace {

using namespace tolvarin;

constexpr const char* kToken = "bench-token-0123456789abcdef";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_loopback: %s\n", why.c_str());
  std::abort();
}

struct NoEvents final : app::AppHandle {
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// A kept-alive HTTP/1.1 connection, writing each request in one piece as a
// browser does.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) fail("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~Connection() { ::close(fd_); }

  // Sends a request and returns the answer's body (Content-Length framed).
  std::string exchange(const std::string& request) {
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) fail("send");
      sent += static_cast<std::size_t>(n);
    }
    std::size_t end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (end == std::string::npos) {
        end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) {
          const std::size_t at = buffer_.find("Content-Length: ");
          if (at == std::string::npos || at > end) fail("no length in " + buffer_.substr(0, end));
          if (!buffer_.starts_with("HTTP/1.1 200")) fail("answer " + buffer_.substr(0, buffer_.find("\r\n")));
          length = std::stoul(buffer_.substr(at + 16));
        }
      }
      if (end != std::string::npos && buffer_.size() >= end + 4 + length) {
        std::string body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return body;
      }
      char chunk[256 * 1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) fail("connection closed");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// A small practice: one patient and 150 sessions.
struct SmallPractice {
  test::PracticeDb db;
  std::int64_t session_id = 0;
  SmallPractice() {
    std::int64_t patient = 0;
    {
      auto conn = db.connection();
      if (!conn->execute("INSERT INTO patient (legacy_id, first_name, last_name, created_at, updated_at) "
                         "VALUES ('p1', 'Louise', 'Durand', 'x', 'x')")) {
        fail("patient");
      }
      patient = conn->last_insert_rowid();
    }
    for (int i = 0; i < 150; ++i) {
      char date[32];
      std::snprintf(date, sizeof(date), "2026-%02d-%02dT%02dh00", 1 + i / 28, 1 + i % 28, 9 + i % 8);
      session_id = db.add_session({patient, date});
    }
  }
};

struct Server {
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<app::Dispatcher> dispatcher;
  std::unique_ptr<shell::ServeBridge> bridge;
  std::vector<std::string> page_files;  // what the page document names

  explicit Server(const db::DatabaseHandle& handle) {
    app::AppStateInit init;
    init.db_path = "/bench/quenterra.db3";
    state = std::make_shared<app::AppState>(std::move(init));
    state->database.store(handle);
    auto events = std::make_shared<shell::EventHub>();
    auto facilities = app::facility_commands();
    shell::register_event_facility(facilities);
    auto bound = shell::ServeBridge::bind({0, kToken, shell::pages_from(app::embedded_assets())}, events);
    if (!bound) fail(bound.error());
    bridge = std::move(*bound);
    dispatcher = std::make_shared<app::Dispatcher>(state, std::make_shared<NoEvents>(),
                                                   std::make_shared<const app::CommandTable>(app::core_commands()),
                                                   std::make_shared<const app::CommandTable>(std::move(facilities)));
    bridge->start(dispatcher);

    // The files the document names (scripts, styles, preloads).
    Connection c(bridge->port());
    const std::string html = c.exchange(get("/?token=" + std::string(kToken), ""));
    for (std::size_t at = html.find("\"/assets/"); at != std::string::npos; at = html.find("\"/assets/", at + 1)) {
      page_files.push_back(html.substr(at + 1, html.find('"', at + 1) - at - 1));
    }
    if (page_files.empty()) fail("the built-in interface names no file (built without the interface?)");
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(bridge->port()); }

  std::string call(const std::string& command, const std::string& body) const {
    return "POST /ipc/" + command + " HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
           "\r\nContent-Type: application/json\r\nX-Tolvarin-Token: " + kToken +
           "\r\nAccept-Encoding: gzip, deflate, br\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  std::string get(const std::string& target, const std::string& accept) const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
           (accept.empty() ? std::string() : "Accept-Encoding: " + accept + "\r\n") + "\r\n";
  }
};

SmallPractice& small() {
  static SmallPractice p;
  return p;
}

Server& server() {
  static util::ScopedLocalZone paris("Europe/Paris");
  static Server s(small().db.handle());
  return s;
}

// The practice of practice.h (by default 300,000 sessions of 5,000
// patients), served the same way.
Server& large_server() {
  static util::ScopedLocalZone paris("Europe/Paris");
  static bench::Practice practice;
  static Server s(practice.handle);
  return s;
}

void BM_OneRowCall(benchmark::State& st) {
  Server& s = server();
  Connection c(s.bridge->port());
  const std::string request = s.call("get_session", "{\"id\":" + std::to_string(small().session_id) + "}");
  for (auto _ : st) benchmark::DoNotOptimize(c.exchange(request));
}
BENCHMARK(BM_OneRowCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneRowCallOnANewConnection(benchmark::State& st) {
  Server& s = server();
  const std::string request = s.call("get_session", "{\"id\":" + std::to_string(small().session_id) + "}");
  for (auto _ : st) {
    Connection c(s.bridge->port());
    benchmark::DoNotOptimize(c.exchange(request));
  }
}
BENCHMARK(BM_OneRowCallOnANewConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListOf100Sessions(benchmark::State& st) {
  Server& s = server();
  Connection c(s.bridge->port());
  const std::string request = s.call("list_sessions", R"({"query":{"page_size":100}})");
  std::size_t bytes = 0;
  for (auto _ : st) bytes = c.exchange(request).size();
  st.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListOf100Sessions)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every patient of the large practice, as the sessions screen asks for them
// (goal: under 50 ms from the request to the last byte of the answer).
void BM_AllPatientsServed(benchmark::State& st) {
  Server& s = large_server();
  Connection c(s.bridge->port());
  const std::string request = s.call("get_all_patients", "{}");
  std::size_t bytes = 0;
  for (auto _ : st) bytes = c.exchange(request).size();
  st.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AllPatientsServed)->Name("get_all_patients/served_at_scale")->Unit(benchmark::kMillisecond)->UseRealTime();

// The document and every file it names, over one connection, as a browser
// with a cold cache fetches them (a browser opens a few connections; one
// gives the upper bound).
void page_load(benchmark::State& st, const std::string& accept) {
  Server& s = server();
  std::size_t bytes = 0;
  for (auto _ : st) {
    Connection c(s.bridge->port());
    bytes = c.exchange(s.get("/?token=" + std::string(kToken), accept)).size();
    for (const std::string& file : s.page_files) bytes += c.exchange(s.get(file, accept)).size();
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  st.counters["files"] = static_cast<double>(s.page_files.size() + 1);
}
void BM_PageLoadBrotli(benchmark::State& st) { page_load(st, "gzip, deflate, br"); }
void BM_PageLoadPlain(benchmark::State& st) { page_load(st, "gzip, deflate"); }
BENCHMARK(BM_PageLoadBrotli)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageLoadPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
