#pragma once
// Device enrollment with the account's bearer token: the account's subject
// (which names it in every backup request) and the registration of the
// device's public signing key with the backup service.
#include <expected>
#include <string>
#include <string_view>

#include "services/auth_http/api_client.h"
#include "services/backup/crypto_transport.h"

namespace tolvarin::backup {

// The texts the practitioner may read for a failed authenticated request:
// "erreur réseau: …", "reconnexion requise", "HTTP <status> sur <address>",
// "réponse illisible: …".
std::string api_error_text(const auth_http::AuthHttpError& error);

// GET <api base>/me -> its "sub"; "fetch_license_sub: …" on failure. Both
// requests give up once `abort` answers true (AuthHttpClient::send).
[[nodiscard]] std::expected<std::string, std::string> fetch_license_sub(const auth_http::AuthHttpClient& client,
                                                                        std::string_view api_base_url,
                                                                        const util::HttpAbort& abort = {});

// POST <backup base>/keys/register {"ed25519_pubkey": base64}; any JSON
// answer is success; "register failed: …" on failure.
[[nodiscard]] std::expected<void, std::string> register_device_key(const auth_http::AuthHttpClient& client,
                                                                   std::string_view backup_base_url,
                                                                   const VerifyingKey& public_key,
                                                                   const util::HttpAbort& abort = {});

// The address without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view address);

}  // namespace tolvarin::backup
