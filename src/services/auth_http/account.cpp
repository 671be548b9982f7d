/*
 * Wires up the account at start: a refresher over the candidate endpoints serves the token
 * provider, which keeps its tokens in the account files, and the HTTP client is given that same
 * provider.
 */
#include "services/auth_http/account.h"

#include "services/auth_http/refresh.h"
#include "util/log.h"

namespace tolvarin::auth_http {

Account::Account(ServiceEndpoints endpoints, std::string app_version, std::shared_ptr<AccountFiles> files,
                 ReauthRequired reauth_required, util::HttpSettings http)
    : endpoints_(std::move(endpoints)),
      app_version_(std::move(app_version)),
      files_(std::move(files)),
      reauth_required_(std::move(reauth_required)),
      http_(http) {
  auto refresher = std::make_shared<HttpTokenRefresher>(refresh_endpoint_candidates(endpoints_.api_base_url),
                                                        endpoints_.api_base_url, app_version_, http_);
  // The callback holds its own copy of reauth_required_ instead of `this`, so it does not depend
  // on the Account's lifetime; an empty function is passed over.
  tokens_ = std::make_shared<TokenProvider>(
      kRefreshMargin, std::make_shared<ConfigTokenStore>(files_), std::move(refresher), [notify = reauth_required_] {
        log::info("auth", "token refresh rejected: session expired, reauth required");
        if (notify) notify("refresh_rejected");
      });
  client_ = std::make_shared<AuthHttpClient>(app_version_, util::HttpClient(http_), tokens_);
}

void Account::migrate_local_config() const { files_->migrate_local_config(reauth_required_); }

}  // namespace tolvarin::auth_http
