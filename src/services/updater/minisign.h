#pragma once
// Checks a detached minisign signature: Ed25519 over the file itself
// ("Ed") or over its BLAKE2b-512 digest ("ED", the default of current
// minisign), made by the key whose identifier the signature names, and the
// global signature that binds the trusted comment to it.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tolvarin::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `text` is a public-key file ("untrusted comment: …" then the base64 key
// line), the key line alone, or either of those written as base64 (as the
// update settings carry it).
[[nodiscard]] std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text);

// `signature` is a signature file (four lines) or that file written as base64
// (as an update manifest carries it). Fails with a text naming what did not
// decode or did not verify; never on a valid signature of `message`.
[[nodiscard]] std::expected<void, std::string> verify_minisign(std::span<const std::uint8_t> message,
                                                               std::string_view signature,
                                                               const MinisignPublicKey& key);

}  // namespace tolvarin::updater
