/*
 * Builds the address of an account page and shows it in the window already open under that label,
 * in a new window, or in the system's browser when the host has no windows. A new window carries
 * portal_navigation_allowed as its navigation check, so the same base address decides both where
 * it starts and where it may go.
 */
#include "services/auth_http/portal_windows.h"

#include "services/auth_http/endpoints.h"
#include "util/url.h"

namespace tolvarin::auth_http {

bool portal_navigation_allowed(std::string_view portal_base_url, std::string_view target) {
  auto base = util::parse_absolute_url(portal_base_url);
  auto to = util::parse_absolute_url(target);
  return base && to && util::same_origin(*base, *to);
}

AuthResult<void> open_account_portal_window(platform::WebWindows* windows, platform::Opener& opener,
                                            const PortalWindow& window, std::string_view portal_base_url) {
  // Only the label is looked at here: the address is neither built nor checked when a window takes
  // the focus.
  if (windows != nullptr && windows->focus(window.label)) return {};
  std::string_view path = window.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string address(trim_trailing_slashes(portal_base_url));
  address += '/';
  address += path;
  auto parsed = util::parse_absolute_url(address);
  if (!parsed) return std::unexpected(AuthError::http("invalid portal url"));
  if (windows == nullptr) {
    // The system's reason ("Operation not supported") tells the practitioner
    // nothing; the address lets them open the page themselves.
    if (!opener.open_uri(parsed->text)) return std::unexpected(AuthError::browser_unavailable(parsed->text));
    return {};
  }
  // The navigation check is called after this function has returned, so it owns a copy of the
  // base; the caller's string_view may be gone by then.
  platform::WebWindowSpec spec{
      .label = std::string(window.label),
      .url = parsed->text,
      .title = std::string(window.title),
      .width = 560,
      .height = 760,
      .allow_navigation = [base = std::string(portal_base_url)](
                              std::string_view target) { return portal_navigation_allowed(base, target); },
  };
  if (auto opened = windows->open(spec); !opened) return std::unexpected(AuthError::http(opened.error()));
  return {};
}

}  // namespace tolvarin::auth_http
