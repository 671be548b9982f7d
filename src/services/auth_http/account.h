#pragma once
// The practitioner's account on this computer, as one object built at start:
// the service endpoints, the account files, the token provider over
// config.toml with its refresher, and the authenticated client every service
// of the maker's API goes through.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "services/auth_http/account_files.h"
#include "services/auth_http/api_client.h"
#include "services/auth_http/endpoints.h"
#include "services/auth_http/token_provider.h"

namespace tolvarin::auth_http {

// Margin under which a stored token counts as expired.
inline constexpr std::chrono::seconds kRefreshMargin{60};

class Account {
 public:
  // Tells the interface that the user must sign in again, with the reason
  // ("refresh_rejected", "migration_keycloak").
  using ReauthRequired = std::function<void(std::string_view reason)>;

  Account(ServiceEndpoints endpoints, std::string app_version, std::shared_ptr<AccountFiles> files,
          ReauthRequired reauth_required, util::HttpSettings http = kApiHttpSettings);

  const ServiceEndpoints& endpoints() const { return endpoints_; }
  const std::string& app_version() const { return app_version_; }
  AccountFiles& files() const { return *files_; }
  TokenProvider& tokens() const { return *tokens_; }
  const std::shared_ptr<AuthHttpClient>& client() const { return client_; }
  const util::HttpSettings& http_settings() const { return http_; }

  // The one-time upgrade of an older config.toml (at start; never fails).
  void migrate_local_config() const;

 private:
  ServiceEndpoints endpoints_;
  std::string app_version_;
  std::shared_ptr<AccountFiles> files_;
  ReauthRequired reauth_required_;
  util::HttpSettings http_;
  std::shared_ptr<TokenProvider> tokens_;
  std::shared_ptr<AuthHttpClient> client_;
};

}  // namespace tolvarin::auth_http
