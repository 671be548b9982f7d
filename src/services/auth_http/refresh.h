#pragma once
// The system's collaborators of the token provider: the token store over
// config.toml and the refresher that exchanges a refresh token at the
// account API (POST {"grant_type":"refresh_token","refresh_token":…} to each
// refresh address in turn, no Authorization header, one X-Request-Id for the
// whole exchange). 400 and 401 mean the refresh token was refused; any other
// unexpected status is reported with the address that answered it (Status),
// and a failure to get an answer as Failed. Everything but a refusal is
// transient and leaves the stored tokens as they are.
#include <memory>
#include <string>
#include <vector>

#include "services/auth_http/account_files.h"
#include "services/auth_http/token_provider.h"
#include "util/http_client.h"

namespace tolvarin::auth_http {

class ConfigTokenStore final : public TokenStore {
 public:
  explicit ConfigTokenStore(std::shared_ptr<AccountFiles> files) : files_(std::move(files)) {}
  std::expected<StoredTokens, std::string> load() override;
  std::expected<void, std::string> save(const TokenSet& tokens) override;
  std::expected<void, std::string> clear() override;

 private:
  std::shared_ptr<AccountFiles> files_;
};

class HttpTokenRefresher final : public TokenRefresher {
 public:
  HttpTokenRefresher(std::vector<std::string> candidates, std::string api_base_url, std::string app_version,
                     util::HttpSettings http = {});
  std::expected<TokenSet, RefreshError> refresh(std::string_view refresh_token) override;

  const std::vector<std::string>& candidates() const { return candidates_; }

 private:
  std::vector<std::string> candidates_;
  std::string api_base_url_;
  std::string app_version_;
  util::HttpSettings http_;
};

// The expiry of a token answer's lifetime, counted from now; a lifetime too
// long to represent is capped (at fifty years).
util::SystemTime expiry_after(std::uint64_t seconds);

}  // namespace tolvarin::auth_http
