/*
 * Sends API requests under the signed-in account's access token and hides one token renewal from
 * the caller. fetch_body walks the candidate addresses and hands each one to send, which gets a
 * token from the shared TokenProvider, has build_request_headers add the headers and judges the
 * answer. Since send may call the request builder twice, the builder must be able to give the same
 * request again.
 */
#include "services/auth_http/api_client.h"

#include "util/random.h"

namespace tolvarin::auth_http {
namespace {

// A 403 counts like a 401, so a plain lack of permission also costs one renewal and a second
// request.
bool refused(long status) { return status == 401 || status == 403; }

}  // namespace

AuthHttpClient::AuthHttpClient(std::string app_version, util::HttpClient http, std::shared_ptr<TokenProvider> tokens)
    : app_version_(std::move(app_version)), http_(std::move(http)), tokens_(std::move(tokens)) {}

util::HttpRequest build_request_headers(util::HttpRequest request, const AuthHttpClient& client,
                                        std::string_view access_token) {
  request.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  request.headers.emplace_back("X-App-Version", client.app_version());
  request.headers.emplace_back("X-Request-Id", util::uuid_v4());
  if (auto device = client.tokens().device_id()) request.headers.emplace_back("x-device-id", *device);
  return request;
}

AuthHttpResult<util::HttpResponse> AuthHttpClient::send(const RequestBuilder& build,
                                                        const util::HttpAbort& abort) const {
  const auto cancelled = [&]() -> AuthHttpResult<util::HttpResponse> {
    return std::unexpected(AuthHttpError::network(std::string(util::kHttpCancelled)));
  };
  if (abort && abort()) return cancelled();
  auto token = tokens_->fresh_access_token();
  if (!token) return std::unexpected(std::move(token.error()));
  auto first = http_.send(build_request_headers(build(), *this, *token), abort);
  if (!first) return std::unexpected(AuthHttpError::network(std::move(first.error())));
  if (!refused(first->status)) return std::move(*first);

  if (abort && abort()) return cancelled();
  // The refused token goes along, so that the provider knows which one the server turned down.
  auto replacement = tokens_->access_token(*token);
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  // build() runs anew because the headers are appended: reusing the first request would send two
  // Authorization headers.
  auto second = http_.send(build_request_headers(build(), *this, *replacement), abort);
  if (!second) return std::unexpected(AuthHttpError::network(std::move(second.error())));
  if (refused(second->status)) return std::unexpected(AuthHttpError::unauthorized());
  return std::move(*second);
}

AuthHttpResult<std::string> AuthHttpClient::fetch_body(const std::vector<std::string>& candidates,
                                                       const AddressRequestBuilder& build,
                                                       const util::HttpAbort& abort) const {
  // Reported only for an empty candidate list, which ends as status 404 on "endpoint" with nothing
  // sent.
  std::string last = "endpoint";
  for (const auto& address : candidates) {
    auto answer = send([&] { return build(address); }, abort);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const long status = answer->status;
    if (status == 404) {
      last = address;
      continue;
    }
    if (status == 429) return std::unexpected(AuthHttpError::network("429"));
    // A 401 or 403 does not reach this line, as send has already turned it into Unauthorized.
    if (status < 200 || status > 299) return std::unexpected(AuthHttpError::status_on(address, status));
    auto body = answer->text();
    if (!body) return std::unexpected(AuthHttpError::decode(std::move(body.error())));
    return std::move(*body);
  }
  return std::unexpected(AuthHttpError::status_on(last, 404));
}

}  // namespace tolvarin::auth_http
