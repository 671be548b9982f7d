#include "services/auth_http/endpoints.h"

#include <cstdlib>

namespace tolvarin::auth_http {
namespace {
const char* env(const char* name) { return std::getenv(name); }
}  // namespace

ServiceEndpoints api_endpoints() {
  ServiceEndpoints e;
  const char* portal = env("PORTAL_BASE_URL");
  e.portal_base_url = portal ? portal : kDefaultPortalBaseUrl;
  const char* api = env("PORTAL_API_BASE_URL");
  if (!api) api = env("API_BASE_URL");
  e.api_base_url = api ? api : kDefaultApiBaseUrl;
  return e;
}

}  // namespace tolvarin::auth_http
