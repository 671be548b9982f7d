#pragma once
// The one road to the maker's API for every service client (account,
// calendar, backups, portal):
//
//   auto answer = client.send([&](const std::string&) {
//     return util::HttpRequest{.method = "GET", .url = base + "/calendar-sync/events"};
//   });
//
// `send` takes a token from `fresh_access_token`, adds the headers of
// `build_request_headers` (Authorization, X-App-Version, a new X-Request-Id,
// x-device-id when known), sends, and after a 401 or 403 answer asks the
// provider for a replacement and sends once more (a second refusal is
// Unauthorized). `fetch_json` tries a list of candidate addresses in order:
// 404 moves on to the next, 429 is a passing network failure, any other
// non-2xx status ends with Status, and a 2xx body is decoded as T. Each
// service converts AuthHttpError into its own error kind.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/auth_http/token_provider.h"
#include "services/auth_http/types.h"
#include "util/http_client.h"

namespace tolvarin::auth_http {

// Connection time-out 10 s, whole request 30 s.
inline constexpr util::HttpSettings kApiHttpSettings{std::chrono::seconds(10), std::chrono::seconds(30)};

class AuthHttpClient {
 public:
  // Builds the request to send; called again (with new headers added) for
  // the retry after a refusal.
  using RequestBuilder = std::function<util::HttpRequest()>;
  using AddressRequestBuilder = std::function<util::HttpRequest(const std::string& address)>;

  AuthHttpClient(std::string app_version, util::HttpClient http, std::shared_ptr<TokenProvider> tokens);

  const std::string& app_version() const { return app_version_; }
  const util::HttpClient& http() const { return http_; }
  TokenProvider& tokens() const { return *tokens_; }
  const std::shared_ptr<TokenProvider>& token_provider() const { return tokens_; }

  // The authorised send: the answer (the retry's after a refusal), whatever
  // its status, or the failure. `abort` (util::HttpClient::send) is asked
  // before each request and while it runs: once it answers true the send
  // fails as a network failure with util::kHttpCancelled. A token refresh
  // already under way is let finish: cut short, it could spend the refresh
  // token without keeping its successor.
  [[nodiscard]] AuthHttpResult<util::HttpResponse> send(const RequestBuilder& build,
                                                        const util::HttpAbort& abort = {}) const;

  // The body of the first 2xx answer over `candidates`.
  [[nodiscard]] AuthHttpResult<std::string> fetch_body(const std::vector<std::string>& candidates,
                                                       const AddressRequestBuilder& build,
                                                       const util::HttpAbort& abort = {}) const;

  template <class T>
  [[nodiscard]] AuthHttpResult<T> fetch_json(const std::vector<std::string>& candidates,
                                             const AddressRequestBuilder& build,
                                             const util::HttpAbort& abort = {}) const {
    auto body = fetch_body(candidates, build, abort);
    if (!body) return std::unexpected(std::move(body.error()));
    auto decoded = decode_body<T>(*body);
    if (!decoded) return std::unexpected(AuthHttpError::decode(std::move(decoded.error())));
    return std::move(*decoded);
  }

 private:
  std::string app_version_;
  util::HttpClient http_;
  std::shared_ptr<TokenProvider> tokens_;
};

// `request` with, in this order: Authorization "Bearer <token>",
// X-App-Version, X-Request-Id (a new UUID on every call), and x-device-id
// when a device identity is stored (read anew each time; a failed read
// leaves it out).
[[nodiscard]] util::HttpRequest build_request_headers(util::HttpRequest request, const AuthHttpClient& client,
                                                      std::string_view access_token);

}  // namespace tolvarin::auth_http
