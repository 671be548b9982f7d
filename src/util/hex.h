#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::util {

// Lower-case hexadecimal.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; nullopt on an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// 16 bytes as 8-4-4-4-12 lower-case hexadecimal digits.
std::string format_uuid(std::span<const std::uint8_t, 16> bytes);

}  // namespace tolvarin::util
