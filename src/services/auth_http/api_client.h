#pragma once
// The client for the maker's services, as far as start-up builds it: the
// application version it announces, the settings of its HTTP client and the
// provider of the account's bearer token. Requests, token refresh and storage
// come with the account area.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tolvarin::app {
class AppHandle;
}

namespace tolvarin::auth_http {

struct HttpClientSettings {
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds request_timeout{30};
};

class TokenProvider {
 public:
  TokenProvider(std::chrono::seconds refresh_margin, std::vector<std::string> refresh_candidates,
                std::shared_ptr<app::AppHandle> app)
      : refresh_margin_(refresh_margin), refresh_candidates_(std::move(refresh_candidates)), app_(std::move(app)) {}

  std::chrono::seconds refresh_margin() const { return refresh_margin_; }
  const std::vector<std::string>& refresh_candidates() const { return refresh_candidates_; }
  const std::shared_ptr<app::AppHandle>& app() const { return app_; }

 private:
  std::chrono::seconds refresh_margin_;
  std::vector<std::string> refresh_candidates_;
  std::shared_ptr<app::AppHandle> app_;
};

class ApiClient {
 public:
  ApiClient(std::string version, HttpClientSettings http, std::shared_ptr<TokenProvider> tokens)
      : version_(std::move(version)), http_(http), tokens_(std::move(tokens)) {}

  const std::string& version() const { return version_; }
  const HttpClientSettings& http() const { return http_; }
  const std::shared_ptr<TokenProvider>& tokens() const { return tokens_; }

 private:
  std::string version_;
  HttpClientSettings http_;
  std::shared_ptr<TokenProvider> tokens_;
};

}  // namespace tolvarin::auth_http
