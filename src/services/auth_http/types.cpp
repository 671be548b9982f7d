/*
 * Turns the account errors into text, removes secrets from texts bound for the log, and reads the
 * practitioner profile from JSON. AuthHttpError is the failure of a request or of the token
 * provider; to_auth_error carries it over to AuthError, whose text the interface reads.
 */
#include "services/auth_http/types.h"

#include <array>

namespace tolvarin::auth_http {

std::string AuthError::text() const {
  switch (kind_) {
    case Kind::ConfigUnavailable:
      return "configuration unavailable";
    case Kind::InvalidState:
      return "invalid auth state";
    case Kind::ExpiredFlow:
      return "expired auth flow";
    case Kind::MissingCode:
      return "missing auth code";
    case Kind::Network:
      return "network error: " + detail_;
    case Kind::Http:
      return "http error: " + detail_;
    case Kind::Unauthorized:
      return "unauthorized";
    case Kind::RateLimited:
      return "rate limited";
    case Kind::Io:
      return "io error: " + detail_;
    case Kind::BrowserUnavailable:
      return "browser unavailable: " + detail_;
  }
  return detail_;
}

std::string AuthHttpError::describe() const {
  switch (kind) {
    case Kind::Network:
      return "network error: " + text;
    case Kind::Unauthorized:
      return "unauthorized";
    case Kind::Status:
      return "status " + std::to_string(status) + " on " + address;
    case Kind::Decode:
      return text;
  }
  return text;
}

AuthError to_auth_error(const AuthHttpError& error) {
  switch (error.kind) {
    case AuthHttpError::Kind::Network:
      // The bare text is passed on, not describe(): AuthError::text puts "network error: " in
      // front itself, so "429" becomes "network error: 429" and the prefix is not doubled.
      return AuthError::network(error.text);
    case AuthHttpError::Kind::Unauthorized:
      return AuthError::unauthorized();
    case AuthHttpError::Kind::Status:
      return AuthError::http("status " + std::to_string(error.status) + " on " + error.address);
    case AuthHttpError::Kind::Decode:
      return AuthError::http(error.text);
  }
  return AuthError::http(error.text);
}

std::string redact(std::string text, std::string_view secret) {
  // An empty secret would match at every position, and the loop below would never end.
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[redacted]");
    // Steps over the ten characters just written. Otherwise a secret such as "red" would be found
    // again inside "[redacted]", without end.
    at += 10;
  }
  return text;
}

namespace {
// `id` is read beside `practitioner_id` so that the reader catches repeats
// of either; the two are merged below.
constexpr std::array<std::string_view, 10> kProfileMembers{
    "practitioner_id", "id", "first_name", "last_name", "email", "rpps", "siren", "phone", "city", "cabinet"};
}  // namespace

std::expected<PractitionerProfile, std::string> PractitionerProfile::from_json(const json::Json& j) {
  json::RecordReader r(j, "PractitionerProfile", kProfileMembers);
  PractitionerProfile p;
  std::optional<json::Json> by_name;
  std::optional<json::Json> by_id;
  // Read raw so that null is refused like any other non-text below.
  if (j.is_object()) {
    if (auto it = j.find("practitioner_id"); it != j.end()) by_name = *it;
    if (auto it = j.find("id"); it != j.end()) by_id = *it;
  }
  std::optional<json::Json> ignored;
  r.optional("practitioner_id", ignored);
  r.optional("id", ignored);
  r.required("first_name", p.first_name);
  r.required("last_name", p.last_name);
  r.required("email", p.email);
  r.optional("rpps", p.rpps);
  r.optional("siren", p.siren);
  r.optional("phone", p.phone);
  r.optional("city", p.city);
  r.optional("cabinet", p.cabinet);
  // The profile is moved into the result here, so the identifier has to be written to the result
  // afterwards. Errors found by the reader are returned before those about the identifier.
  auto read = r.finish(std::move(p));
  if (!read) return read;
  // Both names together are refused even when their values are equal. A lone "id" of "17" ends up
  // as practitioner_id "17", and with neither name the profile is refused as incomplete.
  if (by_name && by_id) return std::unexpected(std::string("duplicate field `practitioner_id`"));
  const std::optional<json::Json>& given = by_name ? by_name : by_id;
  if (!given) return std::unexpected(std::string("missing field `practitioner_id`"));
  auto id = json::decode<std::string>(*given);
  if (!id) return std::unexpected(std::move(id.error()));
  read->practitioner_id = std::move(*id);
  return read;
}

}  // namespace tolvarin::auth_http
