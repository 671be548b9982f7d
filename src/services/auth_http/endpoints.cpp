/*
 * Turns environment variables, or the built-in defaults, into base addresses and expands those
 * into the full addresses that the login, refresh and profile requests try. Nothing is cached
 * here: each call reads the environment again, so the caller decides how long a value holds.
 */
#include "services/auth_http/endpoints.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "util/search_text.h"

namespace tolvarin::auth_http {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  // Copied at once, because a later change of the environment may invalidate the pointer from
  // getenv.
  return std::string(value);
}

std::string env_or(const char* name, const char* fallback) { return env(name).value_or(fallback); }

}  // namespace

ServiceEndpoints api_endpoints() {
  ServiceEndpoints e;
  e.portal_base_url = env_or("PORTAL_BASE_URL", kDefaultPortalBaseUrl);
  auto api = env("PORTAL_API_BASE_URL");
  // An empty PORTAL_API_BASE_URL still counts as set, so API_BASE_URL is then not consulted.
  if (!api) api = env("API_BASE_URL");
  e.api_base_url = api.value_or(kDefaultApiBaseUrl);
  return e;
}

std::vector<std::string> keycloak_config() {
  const std::string base = env_or("KEYCLOAK_BASE_URL", kDefaultIdentityBaseUrl);
  const std::string realm = env_or("KEYCLOAK_REALM", kDefaultRealm);
  std::string endpoint(trim_trailing_slashes(base));
  endpoint += "/realms/";
  endpoint += realm;
  endpoint += "/protocol/openid-connect/token";
  return {std::move(endpoint)};
}

std::string desktop_redirect_uri() { return env_or("DESKTOP_REDIRECT_URI", kDefaultRedirectUri); }

std::string desktop_client_id() { return env_or("DESKTOP_CLIENT_ID", kDefaultClientId); }

// The result is a view into the caller's text and must not outlive it; a base of slashes alone
// becomes empty.
std::string_view trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::vector<std::string> candidate_list(std::string_view base, std::string_view path) {
  const std::string trimmed(trim_trailing_slashes(base));
  // The order is the order of trying: base "x//" with path "/me" gives "x/me", then "x/api/me".
  std::vector<std::string> out{trimmed + std::string(path), trimmed + "/api" + std::string(path)};
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> token_endpoint_candidates(const ServiceEndpoints& endpoints) {
  return candidate_list(endpoints.api_base_url, "/oauth/token");
}

std::vector<std::string> me_endpoint_candidates(const ServiceEndpoints& endpoints) {
  return candidate_list(endpoints.api_base_url, "/me");
}

std::vector<std::string> refresh_endpoint_candidates(std::string_view api_base_url) {
  return candidate_list(api_base_url, "/oauth/desktop/refresh");
}

}  // namespace tolvarin::auth_http
