#pragma once
// Base64 forms of bytes.
#include <cstdint>
#include <span>
#include <string>

namespace tolvarin::util {

// The URL-safe alphabet ("-" and "_"), without "=" padding (RFC 4648 §5).
[[nodiscard]] std::string base64url_unpadded(std::span<const std::uint8_t> bytes);

}  // namespace tolvarin::util
