#pragma once
// Standard base64 (RFC 4648 alphabet A-Z a-z 0-9 + /, with "=" padding): the
// form salts, key-file images and nonces take inside JSON files.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::util {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: the length is a multiple of four, every character is of the
// alphabet, padding only at the end (at most two "="), and the bits the
// padding leaves over are zero. nullopt otherwise.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tolvarin::util
