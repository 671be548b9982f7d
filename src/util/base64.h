#pragma once
// Base64 in the standard alphabet (RFC 4648, section 4) with "=" padding,
// and the URL-safe form without padding (section 5).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::util {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same text appended to `out` (no copy of its own, for large bodies).
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);

// Strict reading: only the standard alphabet, the length a multiple of four,
// the padding present and canonical (at most two "=" at the very end) and the
// unused bits of the last character zero. The error says what was wrong and
// where, never quoting the text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// The URL-safe alphabet ("-" and "_"), without "=" padding.
[[nodiscard]] std::string base64url_unpadded(std::span<const std::uint8_t> bytes);

}  // namespace tolvarin::util
