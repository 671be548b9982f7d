#pragma once
// The account portal's registration and forgotten-password pages, shown in a
// window of their own that stays on the portal: a link leading elsewhere
// opens in the system's browser. Where the host has no windows (the loopback
// server), the page itself opens in the browser.
#include <string>
#include <string_view>

#include "platform/opener.h"
#include "platform/web_window.h"
#include "services/auth_http/types.h"

namespace tolvarin::auth_http {

struct PortalWindow {
  std::string_view label;
  std::string_view path;
  std::string_view title;
};

inline constexpr PortalWindow kRegistrationWindow{"register", "/register", "TolVarin — Créer un compte"};
inline constexpr PortalWindow kForgotPasswordWindow{"forgot", "/password/forgot", "TolVarin — Mot de passe oublié"};

// Whether a navigation to `target` stays in the window: same scheme, host
// and port as the portal base (an address that does not parse never does).
bool portal_navigation_allowed(std::string_view portal_base_url, std::string_view target);

// Focuses the open window of that label, else opens one on
// "<base without trailing '/'>/<path without leading '/'>". Without windows
// the page goes to the browser; when none takes it, the error carries the
// address.
[[nodiscard]] AuthResult<void> open_account_portal_window(platform::WebWindows* windows, platform::Opener& opener,
                                                          const PortalWindow& window, std::string_view portal_base_url);

}  // namespace tolvarin::auth_http
