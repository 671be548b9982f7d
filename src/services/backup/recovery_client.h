#pragma once
// The backup service's recovery interface, for a computer that has no
// database and no signing key yet: the list of the account's snapshots and
// a download address are asked with the account's bearer token; the
// container itself is fetched with a client of its own (120 s).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "services/auth_http/api_client.h"
#include "services/backup/remote_client.h"
#include "services/backup/remote_snapshot.h"
#include "util/http_client.h"

namespace tolvarin::backup {

struct RecoveryClient {
  std::string base_url;  // without trailing "/"
  util::HttpClient blob;
  RetryWait wait = default_retry_wait;
};

[[nodiscard]] std::expected<RecoveryClient, std::string> recovery_http_client(std::string_view base_url);

// "recovery list: <account error>" on failure.
[[nodiscard]] std::expected<std::vector<RemoteSnapshot>, std::string> recovery_list_snapshots(
    const RecoveryClient& client, const auth_http::AuthHttpClient& account);

// "sauvegarde introuvable" for a 404, else "recovery download_url: …".
[[nodiscard]] std::expected<std::string, std::string> recovery_download_url(const RecoveryClient& client,
                                                                            const auth_http::AuthHttpClient& account,
                                                                            const std::string& snapshot_id);

// The container into `file`, as get_blob does it (remote_client.h); the
// SHA-256 of what was written.
[[nodiscard]] std::expected<std::string, std::string> recovery_get_blob(const RecoveryClient& client,
                                                                        const std::string& download_url,
                                                                        const std::filesystem::path& file,
                                                                        std::uint64_t max_bytes);

}  // namespace tolvarin::backup
