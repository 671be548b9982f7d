/*
 * Asks the backup service for an account's snapshots and for the download address of one of them.
 * Both questions go through the AuthHttpClient the caller passes in, while RecoveryClient supplies
 * the base address. The usual order is recovery_list_snapshots, then recovery_download_url with
 * the id of a chosen snapshot. Failures come back as text with a prefix naming the step.
 */
#include "services/backup/recovery_client.h"

#include "services/backup/enrollment.h"
#include "services/backup/remote_auth.h"

namespace tolvarin::backup {
namespace {

// The last value is 64 GiB, 68719476736 bytes. The std::size_t operand comes first because the
// same product in int would overflow.
constexpr util::HttpSettings kBlobSettings{std::chrono::seconds(10), std::chrono::seconds(120),
                                           std::size_t{64} * 1024 * 1024 * 1024};

// Handed to fetch_json as the function that makes a request from an address.
util::HttpRequest get(const std::string& address) { return util::HttpRequest{.method = "GET", .url = address}; }

}  // namespace

std::expected<RecoveryClient, std::string> recovery_http_client(std::string_view base_url) {
  // Trimming lets the paths below start with "/" without doubling it; wait keeps its default.
  return RecoveryClient{trim_trailing_slashes(base_url), util::HttpClient(kBlobSettings)};
}

std::expected<std::vector<RemoteSnapshot>, std::string> recovery_list_snapshots(
    const RecoveryClient& client, const auth_http::AuthHttpClient& account) {
  auto list = account.fetch_json<SnapshotList>({client.base_url + "/recovery/snapshots"}, get);
  if (!list) return std::unexpected("recovery list: " + api_error_text(list.error()));
  return std::move(list->data);
}

std::expected<std::string, std::string> recovery_download_url(const RecoveryClient& client,
                                                              const auth_http::AuthHttpClient& account,
                                                              const std::string& snapshot_id) {
  // Kept in a variable because the 404 test below compares the failing address with it. Encoding
  // keeps the id within one path segment: "a/b" becomes "a%2Fb".
  const std::string url = client.base_url + "/recovery/snapshots/" + url_encode(snapshot_id) + "/download";
  auto answer = account.fetch_json<DownloadUrl>({url}, get);
  if (!answer) {
    // Only the download address's own 404 says the backup is gone; the
    // token's refresh address can answer 404 too.
    const auto& e = answer.error();
    if (e.kind == auth_http::AuthHttpError::Kind::Status && e.status == 404 && e.address == url) {
      return std::unexpected(std::string("sauvegarde introuvable"));
    }
    return std::unexpected("recovery download_url: " + api_error_text(answer.error()));
  }
  return std::move(answer->download_url);
}

std::expected<std::string, std::string> recovery_get_blob(const RecoveryClient& client,
                                                          const std::string& download_url) {
  static const BlobDownloadTexts kTexts{"recovery get_blob: transport error",
                                        "recovery get_blob failed: HTTP ",
                                        "recovery get_blob max retries exceeded: ",
                                        "recovery get_blob: read bytes error",
                                        "backup::recovery_client",
                                        "S3 GET (recovery)"};
  return download_blob(client.blob, download_url, kTexts, client.wait);
}

}  // namespace tolvarin::backup
