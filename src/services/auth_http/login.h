#pragma once
// Signing in and the practitioner profile:
//   - the browser login with PKCE (S256): `start_auth_flow` keeps the attempt
//     in auth_pending.json and gives the portal's sign-in address; the code
//     comes back through the deep link (`handle_deep_link_callback`) or is
//     pasted (`exchange_code_for_token`), and is exchanged with the verifier
//     at the account API;
//   - the password login against the identity server (`oauth_password_grant`);
//   - the profile from /me and its cache practitioner.json.
// Both logins store their tokens in config.toml and then replace the cached
// profile. Codes, verifiers, tokens and passwords are logged by length only.
#include <optional>
#include <string>
#include <string_view>

#include "services/auth_http/account.h"

namespace tolvarin::auth_http {

// A pending browser login is valid this long after its creation.
inline constexpr std::chrono::seconds kAuthFlowLifetime{600};

struct AuthFlowStart {
  std::string auth_url;
  std::string state;
};

// SHA-256 of the verifier, base64url without padding (43 characters).
std::string pkce_challenge(std::string_view verifier);

[[nodiscard]] AuthResult<AuthFlowStart> start_auth_flow(const Account& account);

// Whether the callback must carry the pending attempt's state. The deep link
// must; a pasted code may come without it (PKCE ties it to our verifier).
enum class StateCheck : std::uint8_t { WhenGiven, Required };

[[nodiscard]] AuthResult<void> exchange_code_for_token(const Account& account, std::string_view code,
                                                       const std::optional<std::string>& incoming_state,
                                                       StateCheck check = StateCheck::WhenGiven);

// Takes `code` and `state` from the callback address (the last of each
// wins) and exchanges them; the state is required.
[[nodiscard]] AuthResult<void> handle_deep_link_callback(const Account& account, std::string_view url);

[[nodiscard]] AuthResult<void> oauth_password_grant(const Account& account, std::string_view email,
                                                    std::string_view password);

// GET /me over its candidates (no cache).
[[nodiscard]] AuthResult<PractitionerProfile> fetch_practitioner_profile(const Account& account);

// The cached profile; without one, the fetched one (then cached), or none
// when the fetch failed. Fails only when the cache cannot be read.
[[nodiscard]] AuthResult<std::optional<PractitionerProfile>> get_practitioner_profile(const Account& account);

}  // namespace tolvarin::auth_http
