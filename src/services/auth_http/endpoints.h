#pragma once
// Where the maker's services live. The portal and API bases are read from the
// environment once at start; the identity server, the login redirect address
// and the client identifier at every login. A candidate list is the ordered
// set of addresses tried for one endpoint: a 404 answer moves on to the next,
// any other answer (or a failure to send) ends the attempt.
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::auth_http {

inline constexpr const char* kDefaultPortalBaseUrl = "https://portal.tolvarin.app";
inline constexpr const char* kDefaultApiBaseUrl = "https://api.tolvarin.app";
inline constexpr const char* kDefaultIdentityBaseUrl = "https://auth.tolvarin.app";
inline constexpr const char* kDefaultRealm = "tolvarin";
inline constexpr const char* kDefaultRedirectUri = "tolvarin://auth/callback";
inline constexpr const char* kDefaultClientId = "webapp-front";

struct ServiceEndpoints {
  std::string portal_base_url;
  std::string api_base_url;

  bool operator==(const ServiceEndpoints&) const = default;
};

// A variable counts as set when present and valid UTF-8; its value is then
// used unchanged (an empty value included). Portal: PORTAL_BASE_URL. API:
// PORTAL_API_BASE_URL, then API_BASE_URL. Never fails.
ServiceEndpoints api_endpoints();

// The identity server's token endpoint of the realm (one entry):
// KEYCLOAK_BASE_URL without trailing "/" + "/realms/" + KEYCLOAK_REALM
// (inserted unchanged) + "/protocol/openid-connect/token".
std::vector<std::string> keycloak_config();
// DESKTOP_REDIRECT_URI, else "tolvarin://auth/callback".
std::string desktop_redirect_uri();
// DESKTOP_CLIENT_ID, else "webapp-front".
std::string desktop_client_id();

// The base without its trailing "/" followed by `path`, then by "/api" and
// `path` (repeats removed).
std::vector<std::string> candidate_list(std::string_view base, std::string_view path);
// {api}/oauth/token, {api}/api/oauth/token
std::vector<std::string> token_endpoint_candidates(const ServiceEndpoints& endpoints);
// {api}/me, {api}/api/me
std::vector<std::string> me_endpoint_candidates(const ServiceEndpoints& endpoints);
// {api}/oauth/desktop/refresh, {api}/api/oauth/desktop/refresh
std::vector<std::string> refresh_endpoint_candidates(std::string_view api_base_url);

// The base without any trailing "/".
std::string_view trim_trailing_slashes(std::string_view base);

}  // namespace tolvarin::auth_http
