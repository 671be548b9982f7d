#pragma once
// Ed25519 (RFC 8032, pure: no pre-hashing, no context) through OpenSSL. The
// private half is the 32-byte seed; the public key is always computed from
// it.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "util/secret.h"

namespace tolvarin::util {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The public key of a seed; the error is the crypto library's description.
[[nodiscard]] std::expected<Ed25519PublicKey, std::string> ed25519_public_key(const Key32& seed);

// The signature of `message` under the seed. Deterministic: the same seed
// and message always give the same signature.
[[nodiscard]] std::expected<Ed25519Signature, std::string> ed25519_sign(const Key32& seed,
                                                                        std::span<const std::uint8_t> message);

// Whether `signature` is a valid signature of `message` under `public_key`.
[[nodiscard]] bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature);

}  // namespace tolvarin::util
