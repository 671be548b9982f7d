/*
 * Talks to the backup service and the object store over HTTP: it registers, uploads, completes,
 * lists, downloads and deletes snapshots. Service calls first pass through sign, then
 * send_with_retries, and decode_answer where the answer's content matters. Blob transfers carry no
 * signature made here and use the client's separate blob connection settings. A push runs
 * init_snapshot, put_blob and complete_snapshot in that order; a restore asks get_download_url and
 * gives the address to get_blob. Failures are returned as text, and a cancel ends the retry loop
 * with its own text.
 */
#include "services/backup/remote_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "services/backup/enrollment.h"
#include "services/backup/remote_auth.h"
#include "util/json.h"
#include "util/log.h"
#include "util/random.h"
#include "util/search_text.h"
#include "util/sha256.h"
#include "util/unique_fd.h"
#include "util/url.h"

namespace tolvarin::backup {
namespace {

constexpr std::string_view kRemoteClientTarget = "backup::remote_client";
// Counts the first try, so there are at most two waits. With default_retry_wait these last 200 to
// 299 ms and 400 to 499 ms.
constexpr int kAttempts = 3;
constexpr util::HttpSettings kApiSettings{std::chrono::seconds(10), std::chrono::seconds(30)};

// Most callers pass on only the text; init_snapshot also reads the body to recognise one refusal.
struct Failure {
  std::string text;
  std::string body;  // the refusal's body, when there was an answer
};

// Filled by position: signed_series gives the first four members, put_blob five and download_blob
// six. A new member belongs at the end, or those lists shift.
struct Series {
  std::string transport;  // fixed text of a failed send; empty: "network: <cause>"
  std::string refused;    // prefix of a refusal's status
  std::string exhausted;  // prefix of the last remembered failure
  log::Field where;       // log_url or operation
  // An answer that broke off counts as no answer (an upload whose answer
  // was cut may not have landed).
  bool broken_answer_is_transport = false;
  std::string_view target = kRemoteClientTarget;
  // Called before each attempt (a download starts its file again).
  std::function<void()> before_attempt = {};
};

// A body that is not JSON, is no object or has no string "code" counts as a mismatch, not as an
// error. That covers the empty body of a Failure made without an answer.
bool json_code_is(const std::string& body, std::string_view code) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("code");
  return it != parsed->end() && it->is_string() && it->get<std::string>() == code;
}

// Tries the request up to kAttempts times. Failed sends and 5xx answers are retried, a 2xx answer
// is returned, and any other status ends the series at once. The same request object is sent each
// time, so a signed one repeats its nonce, timestamp and signature.
std::expected<util::HttpResponse, Failure> send_with_retries(const util::HttpClient& http,
                                                             const util::HttpRequest& request, const Series& series,
                                                             const RetryWait& wait,
                                                             const util::HttpAbort& cancelled = {}) {
  // An empty cancel function means the series cannot be cancelled.
  const auto given_up = [&] { return cancelled && cancelled(); };
  std::string remembered;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The first attempt goes out at once, so wait sees attempt numbers from 1. An empty wait
    // retries without a pause.
    if (attempt > 0 && wait) wait(attempt, cancelled);
    // Asked again after the wait, since the wait returns early on a cancel without saying so; this
    // also keeps before_attempt from touching anything after a cancel.
    if (given_up()) return std::unexpected(Failure{std::string(util::kHttpCancelled), {}});
    if (series.before_attempt) series.before_attempt();
    auto answer = http.send(request, cancelled);
    // A transfer cut off by the cancel is no network fault: nothing to retry.
    if (!answer && given_up()) return std::unexpected(Failure{std::string(util::kHttpCancelled), {}});
    // Without the flag, an answer whose body broke off goes on to the status checks, and the
    // caller has to look at body_error itself.
    const bool no_answer = !answer || (series.broken_answer_is_transport && answer->body_error);
    if (no_answer) {
      remembered =
          series.transport.empty() ? "network: " + (answer ? *answer->body_error : answer.error()) : series.transport;
      log::warn(series.target, "transient network error, will retry", {{"attempt", attempt}, series.where});
      continue;
    }
    const long status = answer->status;
    // Kept in case this was the last attempt: three 503 answers to a signed call end as "max
    // retries exceeded: HTTP 503 Service Unavailable".
    if (status >= 500 && status <= 599) {
      remembered = "HTTP " + status_with_reason(status);
      log::warn(series.target, "server error, will retry", {{"attempt", attempt}, {"status", status}, series.where});
      continue;
    }
    if (status >= 200 && status <= 299) return std::move(*answer);
    // Redirects and 4xx answers, 408 and 429 included, land here and are not tried again.
    return std::unexpected(Failure{series.refused + status_with_reason(status), answer->body});
  }
  return std::unexpected(Failure{series.exhausted + remembered, {}});
}

// The empty first member selects the "network: <cause>" text. The address is logged through
// without_query because signed_query places the nonce and signature in the query.
Series signed_series(const std::string& url) {
  return Series{{}, "HTTP ", "max retries exceeded: ", {"log_url", util::without_query(url)}};
}

// The signed members of a request, after the payload was signed.
std::expected<SignedRequest, std::string> sign(const RemoteClient& client, const json::Json& payload) {
  const std::array<std::uint8_t, 16> nonce = util::random_array<16>();
  // The caller's clock replaces the system clock when one is set; both give milliseconds since
  // 1970.
  const std::uint64_t timestamp = client.clock_ms ? client.clock_ms() : unix_millis();
  // Gives the same text as a transport with no key loaded, so callers have one case to handle.
  if (!client.transport) return std::unexpected(std::string("sign: signing key not available"));
  // The signature covers the exact text of dump(), so the members' names, values and order in a
  // payload are part of what is signed.
  return sign_request(*client.transport, nonce, payload.dump(), timestamp);
}

// Base64 can contain "+", "/" and "=", which have meanings of their own in a query, so nonce and
// signature are encoded. The timestamp is digits only and needs none.
std::string signed_query(const std::string& license_sub, const SignedRequest& s) {
  return "license_sub=" + url_encode(license_sub) + "&nonce=" + url_encode(s.nonce) +
         "&timestamp=" + std::to_string(s.timestamp) + "&signature=" + url_encode(s.signature);
}

util::HttpRequest json_post(std::string url, const json::Json& body) {
  return util::HttpRequest{
      .method = "POST", .url = std::move(url), .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// Reads the text, parses it as JSON and decodes it into T; a failure at any of the three steps
// gets the prefix "json parse: ".
template <class T>
std::expected<T, std::string> decode_answer(const util::HttpResponse& answer) {
  auto text = answer.text();
  if (!text) return std::unexpected("json parse: " + text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return std::unexpected("json parse: " + log::outside_answer(parsed.error()));
  // The decoder's text quotes the value it refused, which the server chose.
  auto decoded = json::decode<T>(*parsed);
  if (!decoded) return std::unexpected("json parse: " + log::outside_answer(decoded.error()));
  return std::move(*decoded);
}

}  // namespace

// Makes the status text used in errors and logs: 404 gives "404 Not Found", and a code outside the
// table, such as 418, gives "418 <unknown status code>".
std::string status_with_reason(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  }
  return std::to_string(status) + " <unknown status code>";
}

// Waits 200 ms doubled for each further attempt, plus 0 to 99 ms of jitter. The attempt must be at
// least 1, as 0 would make the shift negative.
void default_retry_wait(int attempt, const util::HttpAbort& cancelled) {
  // One engine per thread, so concurrent transfers need no lock and draw from separately seeded
  // sequences.
  thread_local std::mt19937 engine(std::random_device{}());
  std::uniform_int_distribution<int> jitter(0, 99);
  // The cap holds the base at 200 << 6, or 12800 ms, however high the attempt number.
  const int shift = std::min(attempt - 1, 6);
  // The steady clock keeps the length of the wait independent of changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds((200 << shift) + jitter(engine));
  // In short naps, so that a cancel is seen within one of them.
  constexpr auto kNap = std::chrono::milliseconds(10);
  // The last nap is cut to the time left, so the loop does not ask for sleep beyond the deadline.
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    if (cancelled && cancelled()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kNap, until - now));
  }
}

// Picks the service address in this order: the environment variable, an address derived from the
// API's, the built-in one.
std::string backup_service_url(std::string_view api_base_url) {
  // A value that is not valid UTF-8 is ignored like an unset one. A valid one is returned as it
  // stands; trailing slashes go later, in backup_http_client.
  if (const char* value = std::getenv("BACKUP_SERVICE_URL"); value != nullptr && util::is_valid_utf8(value)) {
    return value;
  }
  const std::string base = trim_trailing_slashes(api_base_url);
  const auto scheme_end = base.find("://");
  if (scheme_end != std::string::npos) {
    const std::string_view rest = std::string_view(base).substr(scheme_end + 3);
    // Only a host beginning with "api." is rewritten. That label becomes "backup.", while the
    // scheme and the rest, including a port or path, stay.
    if (rest.size() >= 4 && rest.starts_with("api.")) {
      return base.substr(0, scheme_end) + "://backup." + std::string(rest.substr(4));
    }
  }
  return std::string(kBuiltinBackupServiceBase);
}

std::uint64_t unix_millis() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Both transport and clock_ms may be empty: sign then reports a missing key or falls back to
// unix_millis.
std::expected<RemoteClient, std::string> backup_http_client(std::string_view base_url,
                                                            std::shared_ptr<const CryptoTransport> transport,
                                                            std::function<std::uint64_t()> clock_ms) {
  return RemoteClient{trim_trailing_slashes(base_url), util::HttpClient(kApiSettings), util::HttpClient(kBlobSettings),
                      std::move(transport), std::move(clock_ms)};
}

std::expected<InitRawResponse, std::string> init_snapshot(const RemoteClient& client, const std::string& license_sub,
                                                          std::uint64_t size_bytes, const std::string& sha256) {
  // Only these three members are signed as the payload; nonce and timestamp enter the signed
  // message beside it, and the signature can only be added to the body afterwards.
  const json::Json payload{{"license_sub", license_sub}, {"size_bytes", size_bytes}, {"sha256", sha256}};
  auto s = sign(client, payload);
  if (!s) return std::unexpected(std::move(s.error()));
  // Members in byte-wise order of their names.
  const json::Json body{{"license_sub", license_sub}, {"nonce", s->nonce},        {"sha256", sha256},
                        {"signature", s->signature},  {"size_bytes", size_bytes}, {"timestamp", s->timestamp}};
  const std::string url = client.base_url + "/snapshots/init";
  auto answer = send_with_retries(client.api, json_post(url, body), signed_series(url), client.wait, client.cancelled);
  if (!answer) {
    // The one refusal the push acts on: the device key is unknown.
    if (json_code_is(answer.error().body, "KEY_NOT_FOUND"))
      return std::unexpected(answer.error().text + " KEY_NOT_FOUND");
    return std::unexpected(std::move(answer.error().text));
  }
  return decode_answer<InitRawResponse>(*answer);
}

// Sends the file's bytes to an address given by the caller. size must be the file's real length,
// because it is announced as the content-length.
std::expected<void, std::string> put_blob(const RemoteClient& client, const std::string& upload_url,
                                          const std::filesystem::path& file, std::uint64_t size) {
  util::HttpRequest request{.method = "PUT",
                            .url = upload_url,
                            // No content type: the object store takes the bytes as they are.
                            .headers = {{"content-length", std::to_string(size)}, {"Content-Type", ""}},
                            .body_file = file};
  // The final true makes an answer that breaks off count as a failed send, so the upload is
  // repeated.
  Series series{"put_blob: transport error",
                "put_blob failed: HTTP ",
                "put_blob max retries exceeded: ",
                {"operation", "S3 PUT"},
                true};
  auto answer = send_with_retries(client.blob, request, series, client.wait, client.cancelled);
  if (!answer) return std::unexpected(std::move(answer.error().text));
  return {};
}

std::expected<void, std::string> complete_snapshot(const RemoteClient& client, const std::string& license_sub,
                                                   const std::string& snapshot_id) {
  // snapshot_id is signed but does not appear in the body; it travels in the address.
  auto s = sign(client, json::Json{{"license_sub", license_sub}, {"snapshot_id", snapshot_id}});
  if (!s) return std::unexpected(std::move(s.error()));
  const json::Json body{
      {"license_sub", license_sub}, {"nonce", s->nonce}, {"signature", s->signature}, {"timestamp", s->timestamp}};
  const std::string url = client.base_url + "/snapshots/" + snapshot_id + "/complete";
  auto answer = send_with_retries(client.api, json_post(url, body), signed_series(url), client.wait, client.cancelled);
  if (!answer) return std::unexpected(std::move(answer.error().text));
  // Any 2xx status is enough; the answer's content is not read.
  return {};
}

std::expected<std::vector<RemoteSnapshot>, std::string> list_snapshots(const RemoteClient& client,
                                                                       const std::string& license_sub) {
  // The signed payload holds license_sub alone, the one value the query carries besides the
  // signing members.
  auto s = sign(client, json::Json{{"license_sub", license_sub}});
  if (!s) return std::unexpected(std::move(s.error()));
  const std::string url = client.base_url + "/snapshots?" + signed_query(license_sub, *s);
  auto answer = send_with_retries(client.api, util::HttpRequest{.method = "GET", .url = url}, signed_series(url),
                                  client.wait, client.cancelled);
  if (!answer) return std::unexpected(std::move(answer.error().text));
  auto list = decode_answer<SnapshotList>(*answer);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(list->data);
}

std::expected<void, std::string> delete_snapshot(const RemoteClient& client, const std::string& license_sub,
                                                 const std::string& snapshot_id) {
  auto s = sign(client, json::Json{{"license_sub", license_sub}});
  if (!s) return std::unexpected(std::move(s.error()));
  const std::string url = client.base_url + "/snapshots/" + snapshot_id + "?" + signed_query(license_sub, *s);
  auto answer = send_with_retries(client.api, util::HttpRequest{.method = "DELETE", .url = url}, signed_series(url),
                                  client.wait, client.cancelled);
  if (!answer) return std::unexpected(std::move(answer.error().text));
  return {};
}

std::expected<std::string, std::string> get_download_url(const RemoteClient& client, const std::string& license_sub,
                                                         const std::string& snapshot_id) {
  // The signed payload has two members, so the query below is written out with snapshot_id in it
  // instead of using signed_query.
  auto s = sign(client, json::Json{{"license_sub", license_sub}, {"snapshot_id", snapshot_id}});
  if (!s) return std::unexpected(std::move(s.error()));
  const std::string url = client.base_url + "/snapshots/" + snapshot_id +
                          "/download?license_sub=" + url_encode(license_sub) +
                          "&snapshot_id=" + url_encode(snapshot_id) + "&nonce=" + url_encode(s->nonce) +
                          "&timestamp=" + std::to_string(s->timestamp) + "&signature=" + url_encode(s->signature);
  auto answer = send_with_retries(client.api, util::HttpRequest{.method = "GET", .url = url}, signed_series(url),
                                  client.wait, client.cancelled);
  if (!answer) return std::unexpected(std::move(answer.error().text));
  auto decoded = decode_answer<DownloadUrl>(*answer);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->download_url);
}

namespace {

// A download's file, written and hashed as the body arrives; each attempt
// starts it again.
class DownloadFile {
 public:
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, O_TRUNC empties an existing
  // file, and a new file gets at most owner read and write. A failed open is kept in error_ for
  // the caller to check.
  explicit DownloadFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!fd_) error_ = std::error_code(errno, std::generic_category()).message();
  }

  void restart() {
    // Returning here leaves the open error in place; the reset below is for errors of an earlier
    // attempt.
    if (!fd_) return;
    // Truncating does not move the write position. Without the seek, a second attempt would start
    // at the old offset and leave a gap of zero bytes before it.
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
      error_ = std::error_code(errno, std::generic_category()).message();
      return;
    }
    error_.reset();
    // A fresh hash, or the digest would include bytes of an attempt that was thrown away.
    digest_.emplace();
  }

  // Returns false once an error is stored, until restart clears it.
  bool write(std::string_view piece) {
    if (error_ || !fd_) return false;
    // write may take less than asked: of 16384 bytes it may accept 10000, and the next round sends
    // the remaining 6384 from that offset. A call interrupted by a signal is simply repeated.
    for (std::size_t done = 0; done < piece.size();) {
      const ssize_t n = ::write(fd_.get(), piece.data() + done, piece.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = std::error_code(errno, std::generic_category()).message();
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    // Hashed only after the whole piece was written, so the digest matches the file's content.
    digest_->update(piece);
    return true;
  }

  const std::optional<std::string>& error() const { return error_; }
  std::string digest() { return digest_->hex(); }

 private:
  util::UniqueFd fd_;
  std::optional<util::Sha256> digest_{std::in_place};
  std::optional<std::string> error_;
};

}  // namespace

// Streams the body into file and returns its SHA-256 in hexadecimal. On failure the file is not
// removed here, so an empty or partial one can remain for the caller to deal with.
std::expected<std::string, std::string> download_blob(const util::HttpClient& http, const std::string& url,
                                                      const std::filesystem::path& file, std::uint64_t max_bytes,
                                                      const BlobDownloadTexts& texts, const RetryWait& wait,
                                                      const util::HttpAbort& cancelled) {
  DownloadFile out(file);
  if (out.error()) return std::unexpected(texts.write_error + *out.error());
  // The smaller limit wins and is the one named in the error: with max_bytes 5000 and a larger
  // client limit, the text ends in "5000 bytes".
  const std::uint64_t limit = std::min<std::uint64_t>(max_bytes, http.settings().max_body_bytes);
  util::HttpRequest request{.method = "GET", .url = url};
  request.max_body_bytes = static_cast<std::size_t>(limit);
  // Captures out by reference, as before_attempt does; both are used only during the send below,
  // while out still exists.
  request.on_body = [&out](std::string_view piece) { return out.write(piece); };
  // The false means a body that breaks off is not retried; it comes back as an answer with
  // body_error set and is handled below.
  Series series{texts.transport, texts.refused,   texts.exhausted, {"operation", texts.operation},
                false,           texts.log_target};
  series.before_attempt = [&out] { out.restart(); };
  auto answer = send_with_retries(http, request, series, wait, cancelled);
  if (!answer) return std::unexpected(std::move(answer.error().text));
  if (answer->too_large) return std::unexpected(texts.too_large + std::to_string(limit) + " bytes");
  // Checked before body_error so that a failed disk write is reported with its own cause and not
  // as a general read error.
  if (out.error()) return std::unexpected(texts.write_error + *out.error());
  if (answer->body_error) return std::unexpected(texts.read_error);
  return out.digest();
}

std::expected<std::string, std::string> get_blob(const RemoteClient& client, const std::string& download_url,
                                                 const std::filesystem::path& file, std::uint64_t max_bytes) {
  // Matched by position to BlobDownloadTexts. The log names the operation "S3 GET" and not the
  // download address.
  static const BlobDownloadTexts kTexts{"get_blob: transport error",
                                        "get_blob failed: HTTP ",
                                        "get_blob max retries exceeded: ",
                                        "get_blob: read bytes error",
                                        "get_blob: larger than the listed ",
                                        "get_blob: write error: ",
                                        kRemoteClientTarget,
                                        "S3 GET"};
  return download_blob(client.blob, download_url, file, max_bytes, kTexts, client.wait, client.cancelled);
}

}  // namespace tolvarin::backup
