#pragma once
// Where the maker's services live: read from the environment once at start.
#include <string>

namespace tolvarin::auth_http {

inline constexpr const char* kDefaultPortalBaseUrl = "https://portal.tolvarin.app";
inline constexpr const char* kDefaultApiBaseUrl = "https://api.tolvarin.app";

struct ServiceEndpoints {
  std::string portal_base_url;
  std::string api_base_url;
};

// Portal: PORTAL_BASE_URL, else the built-in address. Account API:
// PORTAL_API_BASE_URL, else API_BASE_URL, else the built-in address. A
// variable that is set is used as it is. Never fails.
ServiceEndpoints api_endpoints();

}  // namespace tolvarin::auth_http
