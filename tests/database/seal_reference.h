#pragma once
// An independent writer of the two sealed-key files, built straight on
// libargon2 and OpenSSL with the frozen layouts and labels written out by
// hand. Tests compare the code under test against it byte for byte, and use
// it to craft files the code under test would never write.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret.h"

namespace tolvarin::test {

using Bytes = std::vector<std::uint8_t>;

struct RefCosts {
  std::uint32_t m_cost;
  std::uint32_t t_cost;
  std::uint32_t p_cost;
};

inline constexpr RefCosts kRefWriteCosts{47104, 1, 1};

Bytes bytes_of(std::string_view text);
inline Bytes key_bytes(const util::Key32& k) { return Bytes(k.data(), k.data() + k.size()); }
Bytes counting_bytes(std::size_t n, std::uint8_t first);  // first, first+1, ...

// argon2id_hash_raw (Argon2id, version 0x13), 32 bytes.
Bytes reference_argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, RefCosts costs);
// AES-256-GCM: ciphertext followed by the 16-byte tag.
Bytes reference_aes_gcm(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::string_view aad,
                        std::span<const std::uint8_t> plaintext);

// A 96-byte master-key file.
Bytes build_mkw(std::span<const std::uint8_t> master_key, std::string_view password, RefCosts costs,
                std::span<const std::uint8_t> salt, std::span<const std::uint8_t> nonce);
// A 104-byte recovery file.
Bytes build_rcv(std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> secret, RefCosts costs,
                std::span<const std::uint8_t> salt, std::span<const std::uint8_t> nonce, std::uint64_t created_at);

void put_le32(Bytes& b, std::size_t offset, std::uint32_t v);
std::string as_string(std::span<const std::uint8_t> b);

}  // namespace tolvarin::test
