#pragma once
// SHA-256 digests (through OpenSSL).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvarin::util {

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace tolvarin::util
