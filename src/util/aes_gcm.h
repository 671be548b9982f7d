#pragma once
// AES-256-GCM over byte strings of any length, for small sealed values kept
// in files (a stored credential). The nonce is the caller's: draw a fresh one
// from util/random.h for every sealing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "util/secret.h"

namespace tolvarin::util {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// The ciphertext followed by the 16-byte tag. The error is the cipher
// library's description.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> aes256_gcm_seal(
    const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> associated_data = {});

// Opens what aes256_gcm_seal produced (ciphertext then tag). Fails when the
// tag does not authenticate (wrong key, altered bytes, wrong associated data)
// or fewer than 16 bytes are given; the error is then a fixed description.
[[nodiscard]] std::expected<SecretBytes, std::string> aes256_gcm_open(
    const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> sealed,
    std::span<const std::uint8_t> associated_data = {});

}  // namespace tolvarin::util
