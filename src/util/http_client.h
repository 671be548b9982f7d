#pragma once
// The core's one HTTP client (libcurl): every request the program sends to an
// outside service goes through here. One request at a time per call, no
// redirects followed, certificates verified, http and https only, the system
// proxy honoured except for loopback addresses.
//
// A request that cannot be sent, or whose answer head never arrives
// (connection refused, time-out, invalid address), fails with libcurl's text.
// An answer whose head arrived but whose body broke off is returned with its
// status and `body_error` set, so callers can tell "no answer" from "an
// answer that could not be read".
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::util {

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  // A longer answer is abandoned (a failure): a misbehaving peer cannot fill
  // the memory. Transfers of whole files raise it.
  std::size_t max_body_bytes = std::size_t{32} * 1024 * 1024;
  // A transfer that moves fewer than `low_speed_bytes` a second for
  // `low_speed_time` is abandoned as stalled; 0: no such limit.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Asked before a request starts and while it runs: true abandons it (a body
// being sent is cut off), and the send fails with kHttpCancelled.
using HttpAbort = std::function<bool()>;
inline constexpr std::string_view kHttpCancelled = "the request was cancelled";

struct HttpRequest {
  std::string method = "GET";
  std::string url = {};
  HttpHeaders headers = {};  // in order, as sent
  std::string body = {};     // sent when not empty (or for POST/PUT/PATCH)
  // When not empty, the body is this file's content instead, read as it is
  // sent (a file too large to be held in memory); every send reads it anew.
  std::filesystem::path body_file = {};
  // Told the size of every piece of the answer's body as it arrives, with the
  // answer's headers (a download's progress).
  std::function<void(std::size_t, const HttpHeaders&)> on_body_chunk = {};
  // When set, the body is handed over piece by piece as it arrives instead of
  // being kept in the answer (a download written to its file); returning
  // false abandons the transfer, as a body that could not be read.
  std::function<bool(std::string_view)> on_body = {};
  // The largest body accepted; none: the client's own limit (its settings).
  // An answer announcing more (Content-Length) is abandoned before any of its
  // body is taken.
  std::optional<std::size_t> max_body_bytes = std::nullopt;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
  // Set when the body could not be read to its end.
  std::optional<std::string> body_error;
  // Set (with body_error) when the answer announced or brought more than the
  // largest body accepted.
  bool too_large = false;

  // The first header of that name (case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The body, or the reading failure's text.
  [[nodiscard]] std::expected<std::string, std::string> text() const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});

  // Sends `request` and waits for the whole answer. `abort`, when given, is
  // asked at least every few tens of milliseconds, also while the peer is
  // silent; once it answers true the send gives up within that time.
  [[nodiscard]] std::expected<HttpResponse, std::string> send(const HttpRequest& request,
                                                              const HttpAbort& abort = {}) const;

  const HttpSettings& settings() const { return settings_; }

 private:
  HttpSettings settings_;
};

}  // namespace tolvarin::util
