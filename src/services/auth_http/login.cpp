/*
 * Signs an account in, through the browser or with an e-mail address and password, and keeps the
 * cached practitioner profile in step with it. The browser login has two halves joined by the
 * stored AuthPending record: start_auth_flow writes it, and handle_deep_link_callback passes the
 * returned code to exchange_code_for_token, which checks it against that record. Both logins end
 * in store_sign_in followed by refresh_profile_cache, in that order, because the profile request
 * is sent with the tokens just stored.
 */
#include "services/auth_http/login.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "services/auth_http/refresh.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/time_format.h"
#include "util/url.h"

namespace tolvarin::auth_http {
namespace {

constexpr std::string_view kLoginTarget = "auth";
// PKCE allows a verifier of 43 to 128 characters, so a change must stay within that range.
constexpr std::size_t kVerifierLength = 64;
constexpr std::size_t kStateLength = 48;
// Both logins ask for offline_access, the OpenID Connect scope for a refresh token that keeps
// working while the user is away.
constexpr const char* kScope = "openid offline_access";

std::string yes_no(bool b) { return b ? "true" : "false"; }

// Equal bytes, in time that does not depend on where they differ.
bool same_bytes(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Timing can thus show only a wrong length, and the length of a state is fixed anyway.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Ignores case, so "A@B" matches "a@b". The casts are needed because std::tolower is undefined for
// negative char values, which the bytes of non-ASCII text can be.
bool same_email(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Stores a sign-in's tokens with no refresh in flight, so that a refresh of
// the previous login cannot overwrite them afterwards.
AuthResult<void> store_sign_in(const Account& account, const OauthTokenResponse& answer) {
  std::optional<util::SystemTime> expiry;
  // Without expires_in the expiry stays empty and persist_oauth_tokens removes the stored one, so
  // the previous login's expiry is not applied to the new token.
  if (answer.expires_in) expiry = expiry_after(*answer.expires_in);
  auto stored = account.tokens().exclusive(
      [&] { return account.files().persist_oauth_tokens(answer.access_token, answer.refresh_token, expiry); });
  if (!stored) return std::unexpected(AuthError::io(stored.error()));
  // Reached only once the tokens are stored: after a failed write the provider is not told of a
  // new login.
  account.tokens().signed_in_anew();
  return {};
}

// After a login: the profile of the account now signed in replaces the
// cached one. A failure is logged and never undoes the login.
void refresh_profile_cache(const Account& account, std::optional<std::string_view> login_email) {
  auto fetched = fetch_practitioner_profile(account);
  if (!fetched) {
    log::info(kLoginTarget, "failed to fetch practitioner profile from /me: " + log::outside(fetched.error().text()));
    // A profile cached for another e-mail address belongs to another
    // account: invoices must not print it. It is fetched again on demand.
    if (login_email) {
      auto cached = account.files().load_practitioner_profile();
      if (cached && *cached && !same_email((*cached)->email, *login_email)) {
        log::info(kLoginTarget, "practitioner cache reset: account changed");
        account.files().delete_practitioner_profile();
      }
    }
    return;
  }
  auto cached = account.files().load_practitioner_profile();
  // The delete comes before the save on purpose: should the save fail, no other practitioner's
  // profile is left in the cache. For the same practitioner the older copy stays until it is
  // overwritten.
  if (cached && *cached && (*cached)->practitioner_id != fetched->practitioner_id) {
    log::info(kLoginTarget, "practitioner cache reset: account changed");
    account.files().delete_practitioner_profile();
  }
  if (auto saved = account.files().save_practitioner_profile(*fetched); !saved) {
    log::info(kLoginTarget, "failed to persist practitioner profile: " + log::outside(saved.error().text()));
  }
}

}  // namespace

// The S256 challenge: the SHA-256 digest of the verifier's text, 32 bytes, becomes 43 base64url
// characters without padding. The server repeats this on the verifier sent with the code, so any
// difference in bytes or encoding makes the exchange fail.
std::string pkce_challenge(std::string_view verifier) {
  const auto digest = util::sha256(verifier);
  return util::base64url_unpadded(digest);
}

// ---------------------------------------------------------------- browser login

AuthResult<AuthFlowStart> start_auth_flow(const Account& account) {
  const ServiceEndpoints& endpoints = account.endpoints();
  log::info(kLoginTarget, "start_auth_flow: portal_base_url=" + endpoints.portal_base_url +
                              ", api_base_url=" + endpoints.api_base_url);
  AuthPending pending;
  pending.code_verifier = util::random_alphanumeric(kVerifierLength);
  const std::string challenge = pkce_challenge(pending.code_verifier);
  pending.state = util::random_alphanumeric(kStateLength);
  pending.created_at = util::now();
  // Stored before the address is handed out, since the callback can be checked only against this
  // record. A second start overwrites it, so a callback from the earlier attempt then fails with a
  // state mismatch.
  if (auto saved = account.files().save_auth_pending(pending); !saved) return std::unexpected(saved.error());
  log::info(kLoginTarget, "auth_pending persisted: state_len=" + std::to_string(pending.state.size()) +
                              ", verifier_len=" + std::to_string(pending.code_verifier.size()));

  const std::string redirect = desktop_redirect_uri();
  const std::string page = std::string(trim_trailing_slashes(endpoints.portal_base_url)) + "/desktop";
  // The portal base may come unchecked from the environment, so the page is parsed before a query
  // is added. Only the failure matters here; the parsed parts are not used.
  if (auto parsed = util::parse_absolute_url(page); !parsed) return std::unexpected(AuthError::http(parsed.error()));
  // Only the challenge travels through the browser. The verifier stays in the pending record until
  // the exchange, so someone who sees this address cannot redeem the code with it.
  auto address = util::append_query(page, util::form_body({{"redirect_uri", redirect},
                                                           {"code_challenge", challenge},
                                                           {"code_challenge_method", "S256"},
                                                           {"state", pending.state},
                                                           {"scope", kScope}}));
  if (!address) return std::unexpected(AuthError::http(address.error()));
  // The query carries the state: the log keeps the page only.
  log::info(kLoginTarget, "auth_url generated: " + util::without_query(*address));
  return AuthFlowStart{std::move(*address), std::move(pending.state)};
}

// Checks the pending login first for age, then for state, and only then redeems the code. The
// pending record is deleted on success alone, so after a network failure, a mismatch or a failed
// store it is still there until its lifetime runs out.
AuthResult<void> exchange_code_for_token(const Account& account, std::string_view code,
                                         const std::optional<std::string>& incoming_state, StateCheck check) {
  log::info(kLoginTarget, "complete_auth_with_code: code_len=" + std::to_string(code.size()) +
                              ", incoming_state_present=" + yes_no(incoming_state.has_value()));
  auto pending = account.files().load_auth_pending();
  if (!pending) return std::unexpected(pending.error());
  log::info(kLoginTarget, "auth_pending loaded: created_at=" + util::format_rfc3339_utc_z(pending->created_at) +
                              ", state_len=" + std::to_string(pending->state.size()));
  // The comparison is strict: an attempt exactly kAuthFlowLifetime old still passes. As this comes
  // before the state check, a stale attempt is reported as expired whatever state it brings.
  if (pending->created_at + kAuthFlowLifetime < util::now()) {
    log::info(kLoginTarget, "auth_pending expired");
    return std::unexpected(AuthError::expired_flow());
  }
  // A state that is present must match whatever `check` says; StateCheck decides only whether it
  // may be absent.
  if (incoming_state) {
    if (!same_bytes(*incoming_state, pending->state)) {
      log::info(kLoginTarget, "incoming state mismatch");
      return std::unexpected(AuthError::invalid_state());
    }
  } else if (check == StateCheck::Required) {
    // A callback without the state could come from a login someone else
    // started: only the attempt begun here may complete.
    log::info(kLoginTarget, "incoming state missing");
    return std::unexpected(AuthError::invalid_state());
  }

  const auto candidates = token_endpoint_candidates(account.endpoints());
  // OAuth wants the same redirect address here as in the login address. It is read anew instead of
  // being kept in the pending record, so the setting must not change between the two halves.
  const std::string redirect = desktop_redirect_uri();
  log::info(kLoginTarget, "exchange_code_for_token: code_len=" + std::to_string(code.size()) +
                              ", verifier_len=" + std::to_string(pending->code_verifier.size()) +
                              ", api_base_url=" + account.endpoints().api_base_url);
  // A plain client rather than account.client(), which would need an access token that this
  // request is only about to obtain.
  const util::HttpClient client(account.http_settings());
  // One body serves all candidates: a 404 is taken to mean that no token endpoint lives at that
  // address, so the code is offered unchanged to the next.
  const std::string form = util::form_body({{"grant_type", "authorization_code"},
                                            {"code", std::string(code)},
                                            {"code_verifier", pending->code_verifier},
                                            {"redirect_uri", redirect}});
  std::optional<OauthTokenResponse> tokens;
  std::string last;
  for (const auto& address : candidates) {
    log::info(kLoginTarget, "POST " + address);
    util::HttpRequest request{.method = "POST",
                              .url = address,
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                              .body = form};
    auto answer = client.send(request);
    if (!answer) return std::unexpected(AuthError::network(answer.error()));
    const long status = answer->status;
    log::info(kLoginTarget, "oauth token response: endpoint=" + address + ", status=" + std::to_string(status));
    if (status == 404) {
      last = address;
      continue;
    }
    if (status < 200 || status > 299) {
      return std::unexpected(AuthError::http("status " + std::to_string(status) + " on " + address));
    }
    auto text = answer->text();
    if (!text) return std::unexpected(AuthError::http(text.error()));
    auto decoded = decode_body<OauthTokenResponse>(*text);
    if (!decoded) return std::unexpected(AuthError::http(decoded.error()));
    tokens = std::move(*decoded);
    break;
  }
  // The loop ends without tokens only when each candidate answered 404, since the other outcomes
  // return or break. `last` then names the final address tried.
  if (!tokens) return std::unexpected(AuthError::http("status 404 on " + last));

  if (auto stored = store_sign_in(account, *tokens); !stored) return stored;
  log::info(kLoginTarget, "oauth token persisted in local config");
  // No e-mail address is known after a browser login, so none can be compared with the cached
  // profile.
  refresh_profile_cache(account, std::nullopt);
  // Comes last, once the tokens are stored. If the same callback arrives again, it finds no
  // pending record and ends as an expired flow.
  account.files().delete_auth_pending();
  log::info(kLoginTarget, "auth_pending deleted");
  return {};
}

AuthResult<void> handle_deep_link_callback(const Account& account, std::string_view url) {
  log::info(kLoginTarget, "handle_deep_link_callback: " + util::without_query(url));
  auto parsed = util::parse_absolute_url(url);
  if (!parsed) return std::unexpected(AuthError::http(parsed.error()));
  std::optional<std::string> code;
  std::optional<std::string> state;
  // Other parameters are ignored, and a repeated one takes its last value: "code=a&code=b" yields
  // b.
  for (auto& [name, value] : util::form_pairs(parsed->query)) {
    if (name == "code") code = std::move(value);
    if (name == "state") state = std::move(value);
  }
  // A callback that carries an error instead of a code, as OAuth sends when the login is declined,
  // also ends here.
  if (!code) return std::unexpected(AuthError::missing_code());
  log::info(kLoginTarget, "deep link parsed: code_len=" + std::to_string(code->size()) +
                              ", state_present=" + yes_no(state.has_value()));
  return exchange_code_for_token(account, *code, state, StateCheck::Required);
}

// ---------------------------------------------------------------- password login

AuthResult<void> oauth_password_grant(const Account& account, std::string_view email, std::string_view password) {
  const std::string client_id = desktop_client_id();
  const auto endpoints = keycloak_config();
  const util::HttpClient client(account.http_settings());
  const std::string request_id = util::uuid_v4();
  // Holds the password in plain text, so each return below wipes it first; a new exit from the
  // loop must do the same.
  std::string form = util::form_body({{"grant_type", "password"},
                                      {"client_id", client_id},
                                      {"username", std::string(email)},
                                      {"password", std::string(password)},
                                      {"scope", kScope}});
  std::optional<OauthTokenResponse> tokens;
  std::string last;
  for (const auto& address : endpoints) {
    log::info(kLoginTarget, "oauth_password_grant: POST " + address + " (request_id=" + request_id + ")");
    util::HttpRequest request{.method = "POST",
                              .url = address,
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                          {"X-App-Version", account.app_version()},
                                          {"X-Request-Id", request_id}},
                              .body = form};
    auto answer = client.send(request);
    // The request carries its own copy of the form. It is wiped before the outcome is looked at,
    // so that a failed send is covered as well.
    util::secure_wipe(request.body);
    if (!answer) {
      log::info(kLoginTarget,
                "oauth_password_grant: network error on " + address + ": " + log::outside(answer.error()));
      util::secure_wipe(form);
      return std::unexpected(AuthError::network(answer.error()));
    }
    const long status = answer->status;
    log::info(kLoginTarget,
              "oauth_password_grant: response endpoint=" + address + ", status=" + std::to_string(status));
    if (status == 404) {
      last = address;
      continue;
    }
    // OAuth reports a wrong password as 400 (invalid_grant), so it counts as a refused login like
    // 401. Other causes of a 400, such as an unknown client, therefore look the same to the
    // caller, and only the logged body tells them apart.
    if (status == 400 || status == 401) {
      // The server may echo what was sent, so both values are removed before logging. The password
      // goes first: if it contains the address, removing the address first would break it up and
      // the rest would no longer match. An unreadable body is logged as empty.
      const std::string body = redact(redact(answer->text().value_or(std::string()), password), email);
      log::info(kLoginTarget,
                "oauth_password_grant: rejected status=" + std::to_string(status) + ", body=" + log::outside(body));
      util::secure_wipe(form);
      return std::unexpected(AuthError::unauthorized());
    }
    if (status == 429) {
      log::info(kLoginTarget, "oauth_password_grant: rate limited (429)");
      util::secure_wipe(form);
      return std::unexpected(AuthError::rate_limited());
    }
    if (status >= 200 && status <= 299) {
      auto text = answer->text();
      // A body that cannot be read and one that cannot be decoded share the failure path below;
      // the error is wrapped by hand because both branches must have one type.
      auto decoded = text ? decode_body<OauthTokenResponse>(*text)
                          : std::expected<OauthTokenResponse, std::string>(std::unexpected(text.error()));
      if (!decoded) {
        log::info(kLoginTarget,
                  "oauth_password_grant: token response JSON parse error: " + log::outside(decoded.error()));
        util::secure_wipe(form);
        return std::unexpected(AuthError::http(decoded.error()));
      }
      tokens = std::move(*decoded);
      break;
    }
    log::info(kLoginTarget, "oauth_password_grant: unexpected status " + std::to_string(status) + " on token endpoint");
    util::secure_wipe(form);
    return std::unexpected(AuthError::http("status " + std::to_string(status) + " on token endpoint"));
  }
  // Both a successful answer and a list used up by 404 answers arrive here, so this one wipe
  // covers the two.
  util::secure_wipe(form);
  if (!tokens) {
    log::info(kLoginTarget, "oauth_password_grant: all endpoints returned 404, last=" + last);
    return std::unexpected(AuthError::http("status 404 on " + last));
  }
  if (auto stored = store_sign_in(account, *tokens); !stored) return stored;
  // As after the browser login: the profile of this account replaces the
  // cached one, so invoices never print the previous practitioner.
  refresh_profile_cache(account, email);
  return {};
}

// ---------------------------------------------------------------- profile

AuthResult<PractitionerProfile> fetch_practitioner_profile(const Account& account) {
  // Goes through the authorised client, so an expired token may be renewed and the request
  // repeated on the way. That is why the builder makes a new request on each call.
  auto profile = account.client()->fetch_json<PractitionerProfile>(
      me_endpoint_candidates(account.endpoints()),
      [](const std::string& address) { return util::HttpRequest{.method = "GET", .url = address}; });
  if (!profile) return std::unexpected(to_auth_error(profile.error()));
  return std::move(*profile);
}

// The cache answers first, without any request. An error is returned only when the cached file
// cannot be read; a failed fetch gives an empty value instead, so the caller must handle three
// outcomes.
AuthResult<std::optional<PractitionerProfile>> get_practitioner_profile(const Account& account) {
  auto cached = account.files().load_practitioner_profile();
  if (!cached) return std::unexpected(cached.error());
  if (*cached) return cached;
  auto fetched = fetch_practitioner_profile(account);
  if (!fetched) {
    log::info(kLoginTarget, "on-demand profile: /me fetch failed: " + log::outside(fetched.error().text()));
    // Nothing is cached for the failure, so the next call asks the server again.
    return std::optional<PractitionerProfile>();
  }
  // A failed save costs only the cache: the fetched profile is still returned, and a later call
  // fetches it again.
  if (auto saved = account.files().save_practitioner_profile(*fetched); !saved) {
    log::info(kLoginTarget, "on-demand profile: failed to persist after /me: " + log::outside(saved.error().text()));
  }
  return std::optional<PractitionerProfile>(std::move(*fetched));
}

}  // namespace tolvarin::auth_http
