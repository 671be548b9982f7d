#include "util/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

#include "util/regular_file.h"
#include "util/unique_fd.h"

namespace tolvarin::util {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A Content-Length header's value, when it is one.
std::optional<std::uint64_t> announced_length(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "content-length")) continue;
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) return length;
    return std::nullopt;
  }
  return std::nullopt;
}

// Gives libcurl the next piece of a body read from a file.
std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* file) {
  const int fd = static_cast<UniqueFd*>(file)->get();
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size * count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

struct Transfer {
  HttpResponse response;
  bool head_complete = false;
  std::size_t max_body = 0;
  std::size_t received = 0;
  bool sink_refused = false;
  bool aborted = false;
  bool expects_body = true;  // not for HEAD, whose length is the GET's
  const HttpAbort* abort = nullptr;
  const std::function<void(std::size_t, const HttpHeaders&)>* on_chunk = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new answer head (an interim 1xx answer comes before the real one).
      t->response.headers.clear();
      t->head_complete = false;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1, 3);
        long status = 0;
        std::from_chars(code.data(), code.data() + code.size(), status);
        t->response.status = status;
      }
      return n;
    }
    if (trim(line).empty()) {
      if (t->response.status >= 200) {
        t->head_complete = true;
        // A body announced larger than accepted is refused before any of
        // it is taken (or room is made for it).
        const auto length = announced_length(t->response.headers);
        if (t->expects_body && length && *length > t->max_body) {
          t->response.too_large = true;
          return 0;  // stops the transfer
        }
      }
      return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if (n > t->max_body - t->received) {
      t->response.too_large = true;
      return 0;  // stops the transfer
    }
    const bool first = t->received == 0;
    t->received += n;
    if (t->sink != nullptr && *t->sink) {
      if (!(*t->sink)(std::string_view(data, n))) {
        t->sink_refused = true;
        return 0;
      }
    } else {
      // A large body kept in memory would otherwise be copied each time it
      // outgrows its buffer; the announcement was checked against the limit.
      if (first) {
        if (auto length = announced_length(t->response.headers)) {
          t->response.body.reserve(static_cast<std::size_t>(*length));
        }
      }
      t->response.body.append(data, n);
    }
    if (t->on_chunk != nullptr && *t->on_chunk) (*t->on_chunk)(n, t->response.headers);
    return n;
  }

  bool abort_asked() {
    if (abort != nullptr && *abort && (*abort)()) aborted = true;
    return aborted;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->abort_asked() ? 1 : 0;
  }
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// How long a transfer that may be abandoned waits on its connection before
// it asks again: libcurl's own loop would ask only about once a second while
// the peer is silent (an upload waiting for its answer).
constexpr int kAbortCheckMs = 20;

// Runs the transfer of `h` to its end. With an abort check, the transfer is
// driven here in short waits, and the check is asked between them.
CURLcode perform(CURL* h, Transfer& transfer) {
  if (transfer.abort == nullptr || !*transfer.abort) return curl_easy_perform(h);
  if (transfer.abort_asked()) return CURLE_ABORTED_BY_CALLBACK;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    if (transfer.abort_asked()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, kAbortCheckMs, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi.get(), h);
  return result;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> HttpResponse::text() const {
  if (body_error) return std::unexpected(*body_error);
  return body;
}

HttpClient::HttpClient(HttpSettings settings) : settings_(settings) { init_curl_once(); }

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request, const HttpAbort& abort) const {
  // Declared before the handle, which refers to them until it is cleaned up.
  Transfer transfer;
  transfer.abort = &abort;
  transfer.max_body = request.max_body_bytes.value_or(settings_.max_body_bytes);
  transfer.on_chunk = &request.on_body_chunk;
  transfer.sink = &request.on_body;
  transfer.expects_body = request.method != "HEAD";
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : request.headers)
    raw_list = curl_slist_append(raw_list, (name + ": " + value).c_str());
  // No "100 continue" round trip before a body.
  raw_list = curl_slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> list(raw_list);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("the HTTP client could not be created"));
  CURL* h = easy.get();

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  if (settings_.low_speed_bytes > 0 && settings_.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, settings_.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.low_speed_time.count()));
  }
  // The proxy of the environment is honoured, never for this machine itself.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  UniqueFd body_file;
  curl_off_t body_file_size = 0;
  if (!request.body_file.empty()) {
    // Sent as long as it was when opened; a FIFO would hold the request.
    auto opened = open_regular_file(request.body_file, kAnySize, Links::followed);
    if (!opened) return std::unexpected("the body cannot be read: " + opened.error().cause());
    body_file = std::move(opened->fd);
    body_file_size = static_cast<curl_off_t>(opened->size);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_body);
    curl_easy_setopt(h, CURLOPT_READDATA, &body_file);
  }
  const bool with_body = !request.body.empty() || !request.body_file.empty() || request.method == "POST" ||
                         request.method == "PUT" || request.method == "PATCH";
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (with_body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (body_file.get() >= 0) {
        // No fields given: libcurl reads the body through read_body.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, body_file_size);
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      }
    }
  }

  const CURLcode code = perform(h, transfer);
  if (transfer.aborted) return std::unexpected(std::string(kHttpCancelled));
  if (code == CURLE_OK) return std::move(transfer.response);

  std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  if (transfer.response.too_large) {
    text = "the answer is larger than " + std::to_string(transfer.max_body) + " bytes";
  } else if (transfer.sink_refused) {
    text = "the answer's body could not be kept";
  }
  if (transfer.head_complete) {
    // The answer arrived; only its body is missing or incomplete.
    transfer.response.body_error = std::move(text);
    return std::move(transfer.response);
  }
  return std::unexpected(std::move(text));
}

}  // namespace tolvarin::util
