#pragma once
// The client of the backup service's signed interface. Every request is
// signed once (nonce, millisecond timestamp, Ed25519 signature over the
// operation's payload) and carries no account header: the signature is its
// only credential, and the pre-signed object addresses need none.
//
// Every operation makes at most 3 attempts, waiting 200 ms and then 400 ms
// (plus 0 to 99 ms of jitter) before the second and third; an attempt that
// gets no answer or a 5xx is retried, any other non-2xx status fails at
// once. Each attempt sends the same request (same nonce and signature).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/backup/crypto_transport.h"
#include "services/backup/remote_snapshot.h"
#include "util/http_client.h"
#include "util/record.h"

namespace tolvarin::backup {

inline constexpr std::string_view kBuiltinBackupServiceBase = "https://backup.tolvarin.app";

// BACKUP_SERVICE_URL when set, else the account API's address with its
// leading "api." host label turned into "backup.", else the built-in one.
std::string backup_service_url(std::string_view api_base_url);

struct InitRawResponse {
  std::string snapshot_id;
  std::string upload_url;
  std::string s3_key;
  static constexpr auto describe() {
    return json::record<InitRawResponse>("InitRawResponse", json::member("snapshot_id", &InitRawResponse::snapshot_id),
                                         json::member("upload_url", &InitRawResponse::upload_url),
                                         json::member("s3_key", &InitRawResponse::s3_key));
  }
};

struct SnapshotList {
  std::vector<RemoteSnapshot> data;
  static constexpr auto describe() {
    return json::record<SnapshotList>("SnapshotList", json::member("data", &SnapshotList::data));
  }
};

struct DownloadUrl {
  std::string download_url;
  static constexpr auto describe() {
    return json::record<DownloadUrl>("DownloadUrl", json::member("download_url", &DownloadUrl::download_url));
  }
};

// The wait before retry attempt `attempt` (1 or 2): 200 ms << (attempt - 1)
// plus 0-99 ms, cut short once `cancelled` answers true.
using RetryWait = std::function<void(int attempt, const util::HttpAbort& cancelled)>;
void default_retry_wait(int attempt, const util::HttpAbort& cancelled);

struct RemoteClient {
  std::string base_url;   // without trailing "/"
  util::HttpClient api;   // signed requests, 30 s
  util::HttpClient blob;  // container transfers, 120 s
  std::shared_ptr<const CryptoTransport> transport;
  std::function<std::uint64_t()> clock_ms;  // 0 before 1970
  RetryWait wait = default_retry_wait;
  // When set, asked before each attempt, during the waits between attempts
  // and while a transfer runs: once it answers true the operation gives up
  // at once (a transfer under way is cut off) with util::kHttpCancelled,
  // without another attempt.
  util::HttpAbort cancelled = {};
};

// Milliseconds since 1970 (0 for an earlier clock).
std::uint64_t unix_millis();

[[nodiscard]] std::expected<RemoteClient, std::string> backup_http_client(
    std::string_view base_url, std::shared_ptr<const CryptoTransport> transport,
    std::function<std::uint64_t()> clock_ms = unix_millis);

// A refused start whose answer names the code "KEY_NOT_FOUND" gives a text
// holding that code.
[[nodiscard]] std::expected<InitRawResponse, std::string> init_snapshot(const RemoteClient& client,
                                                                        const std::string& license_sub,
                                                                        std::uint64_t size_bytes,
                                                                        const std::string& sha256);
// The `size` bytes of `file`, read as they are sent (each attempt reads the
// file anew).
[[nodiscard]] std::expected<void, std::string> put_blob(const RemoteClient& client, const std::string& upload_url,
                                                        const std::filesystem::path& file, std::uint64_t size);
[[nodiscard]] std::expected<void, std::string> complete_snapshot(const RemoteClient& client,
                                                                 const std::string& license_sub,
                                                                 const std::string& snapshot_id);
[[nodiscard]] std::expected<std::vector<RemoteSnapshot>, std::string> list_snapshots(const RemoteClient& client,
                                                                                     const std::string& license_sub);
// The protocol signs only the account for a deletion, as for the listing.
[[nodiscard]] std::expected<void, std::string> delete_snapshot(const RemoteClient& client,
                                                               const std::string& license_sub,
                                                               const std::string& snapshot_id);
[[nodiscard]] std::expected<std::string, std::string> get_download_url(const RemoteClient& client,
                                                                       const std::string& license_sub,
                                                                       const std::string& snapshot_id);
// Downloads the container at `download_url` into `file` (created, or emptied
// again at each attempt) as it arrives, so that memory does not grow with
// the container. An answer announcing more than `max_bytes` (the size the
// snapshot listing gives) is refused before any of its body is kept, one
// bringing more is cut there: "get_blob: larger than the listed <n> bytes",
// at once. Returns the SHA-256 of what was written (64 lower-case digits).
[[nodiscard]] std::expected<std::string, std::string> get_blob(const RemoteClient& client,
                                                               const std::string& download_url,
                                                               const std::filesystem::path& file,
                                                               std::uint64_t max_bytes);

// What the retry series of a container download needs, shared with the
// recovery client: the texts and the log's operation name.
struct BlobDownloadTexts {
  std::string transport;    // "get_blob: transport error"
  std::string refused;      // "get_blob failed: HTTP "
  std::string exhausted;    // "get_blob max retries exceeded: "
  std::string read_error;   // "get_blob: read bytes error"
  std::string too_large;    // "get_blob: larger than the listed "
  std::string write_error;  // "get_blob: write error: "
  std::string_view log_target;
  std::string operation;  // "S3 GET"
};
[[nodiscard]] std::expected<std::string, std::string> download_blob(
    const util::HttpClient& http, const std::string& url, const std::filesystem::path& file, std::uint64_t max_bytes,
    const BlobDownloadTexts& texts, const RetryWait& wait, const util::HttpAbort& cancelled = {});

// The settings of the clients that move containers: 120 s per attempt, and a
// transfer that stalls (under 1 KiB a second for 20 s) is given up sooner.
inline constexpr util::HttpSettings kBlobSettings{std::chrono::seconds(10), std::chrono::seconds(120),
                                                  std::size_t{64} * 1024 * 1024 * 1024, 1024, std::chrono::seconds(20)};

// "200 OK", "503 Service Unavailable", "599 <unknown status code>".
std::string status_with_reason(long status);

}  // namespace tolvarin::backup
