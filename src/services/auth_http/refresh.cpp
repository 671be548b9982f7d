/*
 * Reads and writes the stored tokens through AccountFiles and trades a refresh token for new ones
 * over HTTP. The store turns file errors into plain text. The refresher asks its addresses in
 * order until one gives something other than 404, and sorts the outcome into a TokenSet or a
 * RefreshError, whose kind decides whether the TokenProvider clears the stored tokens or keeps
 * them.
 */
#include "services/auth_http/refresh.h"

#include <optional>

#include "util/log.h"
#include "util/random.h"

namespace tolvarin::auth_http {
namespace {

constexpr std::string_view kRefreshTarget = "auth";

}  // namespace

util::SystemTime expiry_after(std::uint64_t seconds) {
  // The minimum is taken while the number is still unsigned, so a huge lifetime cannot turn
  // negative in the cast. 3600 gives one hour from now; anything above 1,576,800,000 seconds (50
  // times 365 days) counts as that value.
  constexpr std::uint64_t kCap = std::uint64_t{50} * 365 * 24 * 3600;
  return util::now() + std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kCap)));
}

std::expected<StoredTokens, std::string> ConfigTokenStore::load() {
  auto config = files_->load_local_config();
  if (!config) return std::unexpected(config.error().text());
  return StoredTokens{config->auth_token, config->refresh_token, config->device_id, config->access_expires_at};
}

std::expected<void, std::string> ConfigTokenStore::save(const TokenSet& tokens) {
  return files_->persist_oauth_tokens(tokens.access_token, tokens.refresh_token, tokens.expires_at);
}

std::expected<void, std::string> ConfigTokenStore::clear() {
  // One write for both tokens: the expiry stays.
  auto updated = files_->update_local_config([](LocalConfig& c) {
    c.auth_token.reset();
    c.refresh_token.reset();
  });
  if (!updated) return std::unexpected(updated.error().text());
  return {};
}

HttpTokenRefresher::HttpTokenRefresher(std::vector<std::string> candidates, std::string api_base_url,
                                       std::string app_version, util::HttpSettings http)
    : candidates_(std::move(candidates)),
      api_base_url_(std::move(api_base_url)),
      app_version_(std::move(app_version)),
      http_(http) {}

std::expected<TokenSet, RefreshError> HttpTokenRefresher::refresh(std::string_view refresh_token) {
  log::info(kRefreshTarget, "refresh_access_token_with_refresh_token: refresh_token_len=" +
                                std::to_string(refresh_token.size()) + ", api_base_url=" + api_base_url_);
  const util::HttpClient client(http_);
  const std::string request_id = util::uuid_v4();
  json::Json body = json::Json::object();
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = std::string(refresh_token);
  const std::string payload = json::compact(body);

  std::optional<std::string> last;
  // Only a 404 moves on to the next address. With addresses A and B, a time-out or a 500 from A
  // ends the exchange and B is not asked.
  for (const auto& address : candidates_) {
    log::info(kRefreshTarget, "POST " + address);
    util::HttpRequest request{.method = "POST",
                              .url = address,
                              .headers = {{"Content-Type", "application/json"},
                                          {"X-App-Version", app_version_},
                                          {"X-Request-Id", request_id}},
                              .body = payload};
    auto answer = client.send(request);
    if (!answer) return std::unexpected(RefreshError::failed(std::move(answer.error())));
    const long status = answer->status;
    log::info(kRefreshTarget, "oauth refresh response: endpoint=" + address + ", status=" + std::to_string(status));
    if (status == 404) {
      last = address;
      continue;
    }
    // Rejected makes the token provider clear both tokens, so it is kept for these two statuses; a
    // 403 or a 500 goes on to Status below and the sign-in survives.
    if (status == 400 || status == 401) {
      // A body that cannot be read is logged as empty; the refusal stands either way.
      const std::string text = redact(answer->text().value_or(std::string()), refresh_token);
      log::info(kRefreshTarget,
                "oauth refresh rejected: status=" + std::to_string(status) + ", body=" + log::outside(text));
      return std::unexpected(RefreshError::rejected());
    }
    if (status == 429) return std::unexpected(RefreshError::failed("429"));
    if (status < 200 || status > 299) return std::unexpected(RefreshError::status_on(address, status));
    auto text = answer->text();
    std::expected<OauthTokenResponse, std::string> decoded =
        text ? decode_body<OauthTokenResponse>(*text)
             : std::expected<OauthTokenResponse, std::string>(std::unexpected(text.error()));
    if (!decoded) return std::unexpected(RefreshError::failed("error decoding response body: " + decoded.error()));
    // A refresh token the server did not send stays empty here, which tells the store to leave its
    // own in place. Without a lifetime the expiry is empty too, and fresh_access_token then hands
    // the token out with no time check.
    TokenSet set{std::move(decoded->access_token), std::move(decoded->refresh_token), std::nullopt};
    if (decoded->expires_in) set.expires_at = expiry_after(*decoded->expires_in);
    return set;
  }
  // Every address answered 404; with none to ask, nothing answered at all.
  if (last) return std::unexpected(RefreshError::status_on(std::move(*last), 404));
  return std::unexpected(RefreshError::failed("status 404 on oauth endpoint"));
}

}  // namespace tolvarin::auth_http
