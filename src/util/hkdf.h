#pragma once
// HKDF-SHA256 (RFC 5869): the derivation of purpose keys from the master key.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/secret.h"

namespace tolvarin::util {

// Extract with `salt` (an empty salt means no salt: HashLen zero bytes), then
// expand with `info` into `length` bytes. The error is the crypto library's
// description; the partial output is wiped on failure.
[[nodiscard]] std::expected<SecretBytes, std::string> hkdf_sha256(std::span<const std::uint8_t> input_key,
                                                                 std::span<const std::uint8_t> salt,
                                                                 std::string_view info, std::size_t length);

}  // namespace tolvarin::util
