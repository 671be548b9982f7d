#pragma once
// Request signing for the backup service's signed interface. The signed
// message is "<nonce base64>:<timestamp ms>:<payload JSON>", signed as its
// UTF-8 bytes with plain Ed25519 by the device's signing key.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "services/backup/crypto_transport.h"

namespace tolvarin::backup {

struct SignedRequest {
  std::string nonce;  // 16 bytes, standard base64 (24 characters)
  std::uint64_t timestamp = 0;
  std::string signature;  // 64 bytes, standard base64 (88 characters)
};

// "sign: signing key not available" while no key is loaded.
[[nodiscard]] std::expected<SignedRequest, std::string> sign_request(const CryptoTransport& transport,
                                                                     const std::array<std::uint8_t, 16>& nonce,
                                                                     std::string_view payload, std::uint64_t timestamp);

// Percent-encoding of every byte but A-Z, a-z, 0-9 and "-._~" (upper-case
// hexadecimal): query values and recovery path segments.
std::string url_encode(std::string_view text);

}  // namespace tolvarin::backup
