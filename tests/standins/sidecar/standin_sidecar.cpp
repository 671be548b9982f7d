// tolvarin-standin-sidecar: a sidecar that speaks the sidecar protocol
// (one JSON request per line on standard input, one JSON response per line on
// standard output) and misbehaves on demand. The tests install it where the
// program looks for its shipped sidecar. Methods:
//   ping      answers "pong"
//   echo      answers its payload
//   fail      answers ok false with {"error": "failed on purpose"}
//   stream    {"parts": N}: N progress lines with ids of their own, then the
//             answer {"parts": [...]} written in small pieces, cut inside the
//             line and inside a two-byte character
//   twice     answers twice with the request's id ("first", "second")
//   garbage   writes a line that is not JSON, then answers "after garbage"
//   stderr    writes its payload text to standard error, answers "logged"
//   delay     {"ms": N}: answers "late" after N milliseconds
//   crash     exits with code 3 without answering
//   hang      never answers (keeps reading)
//   flood     {"bytes": N}: writes N bytes without a line feed
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

using Json = nlohmann::json;

void put(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(1);
    done += static_cast<std::size_t>(n);
  }
}

void answer(const std::string& id, bool ok, const Json& payload) {
  put(Json{{"id", id}, {"ok", ok}, {"payload", payload}}.dump() + "\n");
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) continue;
    const std::string id = request.value("id", "");
    const std::string method = request.value("method", "");
    const Json payload = request.contains("payload") ? request["payload"] : Json();
    if (method == "ping") {
      answer(id, true, "pong");
    } else if (method == "echo") {
      answer(id, true, payload);
    } else if (method == "fail") {
      answer(id, false, Json{{"error", "failed on purpose"}});
    } else if (method == "stream") {
      const int parts = payload.is_object() ? payload.value("parts", 3) : 3;
      Json collected = Json::array();
      for (int i = 1; i <= parts; ++i) {
        std::string part = "partie ";
        part.append(std::to_string(i)).append(" \xc3\xa9t\xc3\xa9");
        collected.push_back(part);
        answer(id + ":progress:" + std::to_string(i), true, part);
        pause_ms(5);
      }
      const std::string full = Json{{"id", id}, {"ok", true}, {"payload", Json{{"parts", collected}}}}.dump() + "\r\n";
      // Pieces of three bytes: lines and characters cut anywhere.
      for (std::size_t at = 0; at < full.size(); at += 3) {
        put(full.substr(at, 3));
        pause_ms(1);
      }
    } else if (method == "twice") {
      put(Json{{"id", id}, {"ok", true}, {"payload", "first"}}.dump() + "\n" +
          Json{{"id", id}, {"ok", true}, {"payload", "second"}}.dump() + "\n");
    } else if (method == "garbage") {
      put("this is not json\n");
      answer(id, true, "after garbage");
    } else if (method == "stderr") {
      const std::string text = payload.is_string() ? payload.get<std::string>() : std::string("noise");
      (void)!::write(2, text.data(), text.size());
      answer(id, true, "logged");
    } else if (method == "delay") {
      pause_ms(payload.is_object() ? payload.value("ms", 100) : 100);
      answer(id, true, "late");
    } else if (method == "crash") {
      std::_Exit(3);
    } else if (method == "hang") {
      continue;
    } else if (method == "flood") {
      const std::size_t bytes = payload.is_object() ? payload.value("bytes", 1024u) : 1024u;
      put(std::string(bytes, 'x'));
    } else {
      answer(id, false, Json{{"error", "unknown method"}});
    }
  }
  return 0;
}
