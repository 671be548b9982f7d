/*
 * Fetches the account's subject and registers the device's public key, each through the caller's
 * AuthHttpClient. Both build their address from a base stripped of trailing slashes, and report a
 * failure as their own prefix followed by api_error_text(). The subject is read from a decoded
 * record, whereas the registration answer is only checked for its status and for being JSON.
 */
#include "services/backup/enrollment.h"

#include "util/base64.h"
#include "util/json.h"
#include "util/log.h"
#include "util/record.h"

namespace tolvarin::backup {
namespace {

struct MeResponse {
  std::string sub;
  static constexpr auto describe() {
    return json::record<MeResponse>("MeResponse", json::member("sub", &MeResponse::sub));
  }
};

}  // namespace

// Shortens its own view, then copies what is left, so the result does not depend on the caller's
// buffer. "base//" gives "base"; a text made only of slashes gives an empty string.
std::string trim_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

std::string api_error_text(const auth_http::AuthHttpError& error) {
  using Kind = auth_http::AuthHttpError::Kind;
  switch (error.kind) {
    case Kind::Network:
      return "erreur réseau: " + error.text;
    case Kind::Unauthorized:
      return "reconnexion requise";
    case Kind::Status:
      return "HTTP " + std::to_string(error.status) + " sur " + error.address;
    case Kind::Decode:
      return "réponse illisible: " + error.text;
  }
  return error.text;
}

std::expected<std::string, std::string> fetch_license_sub(const auth_http::AuthHttpClient& client,
                                                          std::string_view api_base_url, const util::HttpAbort& abort) {
  const std::string url = trim_trailing_slashes(api_base_url) + "/me";
  auto me = client.fetch_json<MeResponse>(
      {url}, [](const std::string& address) { return util::HttpRequest{.method = "GET", .url = address}; }, abort);
  if (!me) return std::unexpected("fetch_license_sub: " + api_error_text(me.error()));
  return std::move(me->sub);
}

std::expected<void, std::string> register_device_key(const auth_http::AuthHttpClient& client,
                                                     std::string_view backup_base_url, const VerifyingKey& public_key,
                                                     const util::HttpAbort& abort) {
  const std::string url = trim_trailing_slashes(backup_base_url) + "/keys/register";
  const std::string body = json::Json{{"ed25519_pubkey", util::base64_encode(public_key)}}.dump();
  // The callback copies url and body into the request instead of moving them, so it can build the
  // same request again if called more than once.
  auto answer = client.send(
      [&] {
        return util::HttpRequest{
            .method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = body};
      },
      abort);
  auto fail = [](const auth_http::AuthHttpError& e) {
    return std::unexpected("register failed: " + api_error_text(e));
  };
  if (!answer) return fail(answer.error());
  // Tested before the range check below, which would otherwise report it as an HTTP status with
  // the address; here the text becomes "register failed: erreur réseau: 429".
  if (answer->status == 429) return fail(auth_http::AuthHttpError::network("429"));
  if (answer->status < 200 || answer->status > 299)
    return fail(auth_http::AuthHttpError::status_on(url, answer->status));
  auto text = answer->text();
  if (!text) return fail(auth_http::AuthHttpError::decode(text.error()));
  // The parsed value is dropped: parsing only tells a JSON answer from anything else, so a 200
  // carrying an HTML page still fails.
  if (auto parsed = json::parse(*text); !parsed) {
    return fail(auth_http::AuthHttpError::decode(log::outside_answer(parsed.error())));
  }
  return {};
}

}  // namespace tolvarin::backup
