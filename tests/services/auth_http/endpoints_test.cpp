// Where the services are found (environment, defaults, candidate lists) and
// the account portal windows (their address, focus, and the rule that keeps
// them on the portal).
#include "services/auth_http/endpoints.h"

#include <gtest/gtest.h>

#include "platform/opener.h"
#include "services/auth_http/portal_windows.h"
#include "support/temp_dir.h"

using namespace tolvarin;
using tolvarin::test::ScopedEnv;

TEST(Endpoints, CandidateListsTrimTrailingSlashesAndAddTheApiPrefix) {
  struct Case {
    const char* base;
    std::vector<std::string> token;
  };
  for (const Case& c : {Case{"https://api.x", {"https://api.x/oauth/token", "https://api.x/api/oauth/token"}},
                        Case{"https://api.x/", {"https://api.x/oauth/token", "https://api.x/api/oauth/token"}},
                        Case{"https://api.x///", {"https://api.x/oauth/token", "https://api.x/api/oauth/token"}},
                        Case{"https://h/api", {"https://h/api/oauth/token", "https://h/api/api/oauth/token"}},
                        Case{"", {"/oauth/token", "/api/oauth/token"}}}) {
    const auth_http::ServiceEndpoints e{"https://portal", c.base};
    EXPECT_EQ(auth_http::token_endpoint_candidates(e), c.token) << c.base;
  }
  const auth_http::ServiceEndpoints e{"https://portal", "https://api.x/"};
  EXPECT_EQ(auth_http::me_endpoint_candidates(e),
            (std::vector<std::string>{"https://api.x/me", "https://api.x/api/me"}));
  EXPECT_EQ(
      auth_http::refresh_endpoint_candidates("https://api.x//"),
      (std::vector<std::string>{"https://api.x/oauth/desktop/refresh", "https://api.x/api/oauth/desktop/refresh"}));
}

TEST(Endpoints, TheEnvironmentWinsAsItIsAndDefaultsFillTheRest) {
  {
    // Both variables that can supply the API address have to be unset, or the default would not be
    // reached.
    ScopedEnv p("PORTAL_BASE_URL", std::nullopt), pa("PORTAL_API_BASE_URL", std::nullopt),
        a("API_BASE_URL", std::nullopt);
    EXPECT_EQ(auth_http::api_endpoints(),
              (auth_http::ServiceEndpoints{auth_http::kDefaultPortalBaseUrl, auth_http::kDefaultApiBaseUrl}));
  }
  {
    ScopedEnv pa("PORTAL_API_BASE_URL", ""), a("API_BASE_URL", "http://a");
    // A variable set to empty text counts as set. It wins over API_BASE_URL and the address is
    // empty, not the default.
    EXPECT_EQ(auth_http::api_endpoints().api_base_url, "");
  }
  {
    // Not valid UTF-8: passes to the next source.
    ScopedEnv pa("PORTAL_API_BASE_URL", "http://\xff"), a("API_BASE_URL", " http://a ");
    // The spaces around the address come back too, since the value is not trimmed.
    EXPECT_EQ(auth_http::api_endpoints().api_base_url, " http://a ");
  }
  {
    ScopedEnv k("KEYCLOAK_BASE_URL", "https://id.x/"), r("KEYCLOAK_REALM", std::nullopt);
    // Without a realm in the environment `tolvarin` is used, and the slash at the end of the base
    // does not double the one before `realms`.
    EXPECT_EQ(auth_http::keycloak_config(),
              std::vector<std::string>{"https://id.x/realms/tolvarin/protocol/openid-connect/token"});
  }
  ScopedEnv k("KEYCLOAK_BASE_URL", "https://id.x"), r("KEYCLOAK_REALM", "cabinet a");
  // The realm goes into the path as written: the space in `cabinet a` is not percent-encoded.
  EXPECT_EQ(auth_http::keycloak_config().front(), "https://id.x/realms/cabinet a/protocol/openid-connect/token");
  ScopedEnv u("DESKTOP_REDIRECT_URI", std::nullopt), c("DESKTOP_CLIENT_ID", std::nullopt);
  EXPECT_EQ(auth_http::desktop_redirect_uri(), "tolvarin://auth/callback");
  EXPECT_EQ(auth_http::desktop_client_id(), "webapp-front");
}

TEST(PortalWindows, TheNavigationRuleKeepsTheWindowOnThePortalsOrigin) {
  struct Case {
    const char* base;
    const char* target;
    bool stays;
  };
  for (const Case& c :
       {Case{"https://portal.x/", "https://portal.x/register/step-2?a=1", true},
        Case{"https://portal.x", "https://PORTAL.x:443/password/forgot", true},
        Case{"https://portal.x", "https://other.x/", false}, Case{"https://portal.x", "https://portal.x:8443/", false},
        Case{"https://portal.x", "http://portal.x/", false},
        Case{"http://127.0.0.1:4000", "http://127.0.0.1:4000/register", true},
        Case{"https://portal.x", "mailto:support@tolvarin.app", false},
        Case{"tolvarin://auth", "tolvarin://auth/x", false}, Case{"not a url", "https://portal.x/", false}}) {
    EXPECT_EQ(auth_http::portal_navigation_allowed(c.base, c.target), c.stays) << c.base << " -> " << c.target;
  }
}

namespace {

// Takes the place of the platform's windows: it notes what was asked for and shows nothing. A
// window counts as open from then on, as nothing here closes one.
class RecordingWindows final : public platform::WebWindows {
 public:
  bool focus(std::string_view label) override {
    // Noted before the search, so the list holds the attempts that found no window as well.
    focused.emplace_back(label);
    for (const auto& s : opened)
      if (s.label == label) return true;
    return false;
  }
  std::expected<void, std::string> open(const platform::WebWindowSpec& spec) override {
    // The refusal comes before the spec is stored, so a refused window is not found by a later
    // focus().
    if (refuse) return std::unexpected(std::string("no display"));
    opened.push_back(spec);
    return {};
  }
  std::vector<platform::WebWindowSpec> opened;
  std::vector<std::string> focused;
  bool refuse = false;
};

}  // namespace

TEST(PortalWindows, OneWindowPerLabelOnThePortalPage) {
  RecordingWindows windows;
  platform::RecordingOpener opener;
  ASSERT_TRUE(
      auth_http::open_account_portal_window(&windows, opener, auth_http::kRegistrationWindow, "https://portal.x/"));
  ASSERT_TRUE(
      auth_http::open_account_portal_window(&windows, opener, auth_http::kRegistrationWindow, "https://portal.x/"));
  ASSERT_TRUE(
      auth_http::open_account_portal_window(&windows, opener, auth_http::kForgotPasswordWindow, "https://portal.x"));
  // Three calls but two windows: the second registration call found its label through focus() and
  // opened nothing.
  ASSERT_EQ(windows.opened.size(), 2u);
  EXPECT_EQ(windows.opened[0].url, "https://portal.x/register");
  EXPECT_EQ(windows.opened[0].title, "TolVarin — Créer un compte");
  EXPECT_EQ(windows.opened[0].width, 560);
  EXPECT_EQ(windows.opened[0].height, 760);
  EXPECT_EQ(windows.opened[1].url, "https://portal.x/password/forgot");
  EXPECT_EQ(windows.opened[1].label, "forgot");
  // The spec carries the navigation rule as a callable already tied to the portal address, so it
  // can be asked after the opening call has returned.
  EXPECT_TRUE(windows.opened[0].allow_navigation("https://portal.x/anything"));
  EXPECT_FALSE(windows.opened[0].allow_navigation("https://elsewhere.x/"));
  EXPECT_TRUE(opener.opened().empty());

  windows.refuse = true;
  // The label has to be a new one. For a window already open focus() would succeed and the refusal
  // in open() would not be reached.
  EXPECT_EQ(
      auth_http::open_account_portal_window(&windows, opener, {"x", "/x", "X"}, "https://portal.x").error().text(),
      "http error: no display");
  // Windows are still refused here, yet the error is about the address, so the address is checked
  // before open() is called.
  EXPECT_EQ(auth_http::open_account_portal_window(&windows, opener, {"other", "/other", "Other"}, "no scheme here")
                .error()
                .text(),
            "http error: invalid portal url");
}

TEST(PortalWindows, WithoutWindowsThePageOpensInTheBrowser) {
  platform::RecordingOpener opener;
  // A null pointer is a permitted argument and selects the browser. The slashes at the end of the
  // base are trimmed on this path too.
  ASSERT_TRUE(
      auth_http::open_account_portal_window(nullptr, opener, auth_http::kForgotPasswordWindow, "https://p.x//"));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://p.x/password/forgot"});

  // No browser takes it: the address comes back for the practitioner to open.
  opener.fail_with("Operation not supported");
  // The opener's own message is not part of the result, because the practitioner needs the
  // address.
  EXPECT_EQ(auth_http::open_account_portal_window(nullptr, opener, auth_http::kRegistrationWindow, "https://p.x/")
                .error()
                .text(),
            "browser unavailable: https://p.x/register");
}
