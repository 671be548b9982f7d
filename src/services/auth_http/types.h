#pragma once
// The account area's shared records and errors: what the account commands
// answer (`AuthError`, shown by its text), what every authenticated request
// can fail with (`AuthHttpError`, converted by each service client into its
// own error kind), the practitioner profile, and the token answer of the
// account API and of the identity server.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/log.h"
#include "util/record.h"

namespace tolvarin::auth_http {

// The error of the account code; the interface reads its text.
class AuthError {
 public:
  enum class Kind : std::uint8_t {
    ConfigUnavailable,  // "configuration unavailable"
    InvalidState,       // "invalid auth state"
    ExpiredFlow,        // "expired auth flow"
    MissingCode,        // "missing auth code"
    Network,            // "network error: <detail>"
    Http,               // "http error: <detail>"
    Unauthorized,       // "unauthorized"
    RateLimited,        // "rate limited"
    Io,                 // "io error: <detail>"
    // No browser took an address the practitioner must open themselves:
    // "browser unavailable: <address>", so the interface can show it.
    BrowserUnavailable,
  };

  static AuthError config_unavailable() { return AuthError(Kind::ConfigUnavailable, {}); }
  static AuthError invalid_state() { return AuthError(Kind::InvalidState, {}); }
  static AuthError expired_flow() { return AuthError(Kind::ExpiredFlow, {}); }
  static AuthError missing_code() { return AuthError(Kind::MissingCode, {}); }
  static AuthError network(std::string detail) { return AuthError(Kind::Network, std::move(detail)); }
  static AuthError http(std::string detail) { return AuthError(Kind::Http, std::move(detail)); }
  static AuthError unauthorized() { return AuthError(Kind::Unauthorized, {}); }
  static AuthError rate_limited() { return AuthError(Kind::RateLimited, {}); }
  static AuthError io(std::string detail) { return AuthError(Kind::Io, std::move(detail)); }
  static AuthError browser_unavailable(std::string address) {
    return AuthError(Kind::BrowserUnavailable, std::move(address));
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The text the interface compares and shows.
  std::string text() const;

  bool operator==(const AuthError&) const = default;

 private:
  AuthError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

// The failure of an authenticated request or of the token provider.
struct AuthHttpError {
  enum class Kind : std::uint8_t {
    Network,       // not sent, no answer, time-out, token storage failure, 429
    Unauthorized,  // no token stored, or the token refused twice
    Status,        // an unexpected answer status at `address`
    Decode,        // a success answer that could not be read or decoded
  };
  Kind kind = Kind::Network;
  std::string text;     // Network, Decode
  std::string address;  // Status
  long status = 0;      // Status

  static AuthHttpError network(std::string text) { return {Kind::Network, std::move(text), {}, 0}; }
  static AuthHttpError unauthorized() { return {Kind::Unauthorized, {}, {}, 0}; }
  static AuthHttpError status_on(std::string address, long status) {
    return {Kind::Status, {}, std::move(address), status};
  }
  static AuthHttpError decode(std::string text) { return {Kind::Decode, std::move(text), {}, 0}; }

  // "network error: …", "unauthorized", "status 404 on <address>", or the
  // decoding error's text: the words service clients put into their own
  // error kinds.
  std::string describe() const;
  bool operator==(const AuthHttpError&) const = default;
};

template <class T>
using AuthHttpResult = std::expected<T, AuthHttpError>;

// Network -> Network, Unauthorized -> Unauthorized, Status -> Http "status S
// on A", Decode -> Http with its text.
AuthError to_auth_error(const AuthHttpError& error);

// The practice of the practitioner, as the account API describes it.
struct CabinetInfo {
  std::optional<std::string> id = {};
  std::optional<std::string> label = {};
  std::optional<std::string> address_line1 = {};
  std::optional<std::string> address_line2 = {};
  std::optional<std::string> postcode = {};
  std::optional<std::string> city = {};
  std::optional<std::string> country = {};

  bool operator==(const CabinetInfo&) const = default;
  static constexpr auto describe() {
    return json::record<CabinetInfo>(
        "CabinetInfo", json::member("id", &CabinetInfo::id), json::member("label", &CabinetInfo::label),
        json::member("address_line1", &CabinetInfo::address_line1),
        json::member("address_line2", &CabinetInfo::address_line2), json::member("postcode", &CabinetInfo::postcode),
        json::member("city", &CabinetInfo::city), json::member("country", &CabinetInfo::country));
  }
};

// The signed-in practitioner: the answer of /me and the content of
// practitioner.json (the same form). Every text is kept as received.
struct PractitionerProfile {
  std::string practitioner_id;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::optional<std::string> rpps = {};
  std::optional<std::string> siren = {};
  std::optional<std::string> phone = {};
  std::optional<std::string> city = {};
  std::optional<CabinetInfo> cabinet = {};

  bool operator==(const PractitionerProfile&) const = default;
  static constexpr auto describe() {
    return json::record<PractitionerProfile>(
        "PractitionerProfile", json::member("practitioner_id", &PractitionerProfile::practitioner_id),
        json::member("first_name", &PractitionerProfile::first_name),
        json::member("last_name", &PractitionerProfile::last_name), json::member("email", &PractitionerProfile::email),
        json::member("rpps", &PractitionerProfile::rpps), json::member("siren", &PractitionerProfile::siren),
        json::member("phone", &PractitionerProfile::phone), json::member("city", &PractitionerProfile::city),
        json::member("cabinet", &PractitionerProfile::cabinet));
  }
  // `id` is accepted in place of `practitioner_id` (both together count as
  // the member given twice); null is not a text for the four required ones.
  static std::expected<PractitionerProfile, std::string> from_json(const json::Json& j);
  json::Json to_json() const { return json::encode_described(*this); }
};

// The token answer of the account API and of the identity server. Other
// members are ignored; a member given twice, a wrong type or a negative or
// fractional lifetime makes the answer undecodable.
struct OauthTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token = {};
  std::optional<std::uint64_t> expires_in = {};  // seconds

  static constexpr auto describe() {
    return json::record<OauthTokenResponse>("OauthTokenResponse",
                                            json::member("access_token", &OauthTokenResponse::access_token),
                                            json::member("refresh_token", &OauthTokenResponse::refresh_token),
                                            json::member("expires_in", &OauthTokenResponse::expires_in));
  }
};

// `text` with every occurrence of `secret` replaced by "[redacted]": for
// answer bodies written to the log, which a server could make echo a token.
std::string redact(std::string text, std::string_view secret);

// A success answer's body read as exactly one JSON value of T (white space
// only after it); the error is the parser's or the decoder's text, cut as an
// answer may carry it (a decoder's text quotes the value it refused, which
// the server chose).
template <class T>
std::expected<T, std::string> decode_body(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(log::outside_answer(parsed.error()));
  auto decoded = json::decode<T>(*parsed);
  if (!decoded) return std::unexpected(log::outside_answer(decoded.error()));
  return decoded;
}

}  // namespace tolvarin::auth_http
