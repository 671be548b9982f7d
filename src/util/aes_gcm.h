#pragma once
// AES-256-GCM over buffers of any size (through OpenSSL), in place: sealed
// files and archives can be as large as the practice database, and a second
// buffer of that size is memory the program does not need to take.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/secret.h"

namespace tolvarin::util {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Encrypts `data` in place under `key` and `nonce` with `aad` as associated
// data, and writes the tag. The error is the cipher library's description.
[[nodiscard]] std::expected<void, std::string> aes_gcm_encrypt_in_place(
    const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce, std::string_view aad,
    std::span<std::uint8_t> data, std::span<std::uint8_t, kGcmTagSize> tag);

// Decrypts `data` in place. False when the tag does not authenticate (another
// key, another label, a changed byte) or the library fails; `data` then holds
// nothing usable and is wiped.
[[nodiscard]] bool aes_gcm_decrypt_in_place(const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                            std::string_view aad, std::span<std::uint8_t> data,
                                            std::span<const std::uint8_t, kGcmTagSize> tag);

}  // namespace tolvarin::util
