#pragma once
// What the two files that seal the master key have in common: the .mkw seals
// it under the master password, the .rcv under a recovery code. Both derive a
// key with Argon2id from costs stored in the file, seal the 32-byte master key
// with AES-256-GCM under a per-format label, and are read whole.
//
// Internal to the database folder; the public surfaces are master_key.h and
// recovery.h.
#include "util/regular_file.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/secret.h"

namespace tolvarin::db::seal {

struct Argon2Costs {
  std::uint32_t m_cost = 0;  // memory, KiB
  std::uint32_t t_cost = 0;  // passes
  std::uint32_t p_cost = 0;  // lanes
};

// The costs every writer uses: 46 MiB, one pass, one lane.
inline constexpr Argon2Costs kWriteCosts{47104, 1, 1};

// Stored costs are read from the file, and a backup brings the master-key
// image from outside, so a crafted file could otherwise make an unlock
// allocate terabytes or run for hours. Readers accept some headroom over what
// is written (a file sealed on a slower machine with other sane costs still
// opens) and nothing beyond.
inline constexpr std::uint32_t kMaxMemoryKib = 4 * kWriteCosts.m_cost;
inline constexpr std::uint32_t kMaxPasses = 8;
inline constexpr std::uint32_t kMaxLanes = 4;

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealedSize = 32 + kTagSize;  // ciphertext of the key, then the tag

// The reason stored costs are refused, without any prefix, or nullopt when
// they are acceptable. Argon2's own bounds come first, in their fixed order
// ("memory cost is too small", "time cost is too small", "not enough
// threads", "too many threads"), then the ceilings above ("memory cost is too
// large", "time cost is too large", "too many threads").
std::optional<std::string_view> refuse_costs(const Argon2Costs& costs);

// Argon2id, version 0x13, 32-byte output, no secret and no associated data.
// The sealed files use 16-byte salts; the earlier database format's salt file
// is taken whole, whatever its length (Argon2 itself refuses fewer than 8
// bytes). The error is the Argon2 library's description.
[[nodiscard]] std::expected<util::Key32, std::string> argon2id(std::span<const std::uint8_t> password,
                                                              std::span<const std::uint8_t> salt,
                                                              const Argon2Costs& costs);

// Seals `plaintext` into `out` (32 bytes of ciphertext, then the 16-byte tag).
// The error is the cipher library's description.
[[nodiscard]] std::expected<void, std::string> aes_gcm_seal(const util::Key32& key,
                                                           std::span<const std::uint8_t, kNonceSize> nonce,
                                                           std::string_view label, const util::Key32& plaintext,
                                                           std::span<std::uint8_t, kSealedSize> out);

// Opens what aes_gcm_seal produced; nullopt on any failure (above all a tag
// that does not authenticate).
[[nodiscard]] std::optional<util::Key32> aes_gcm_open(const util::Key32& key,
                                                      std::span<const std::uint8_t, kNonceSize> nonce,
                                                      std::string_view label,
                                                      std::span<const std::uint8_t, kSealedSize> sealed);

std::uint32_t load_le32(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint64_t load_le64(std::span<const std::uint8_t> bytes, std::size_t offset);
void store_le32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value);
void store_le64(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value);

// Reads a side file whole, when it is a regular file (not reached through a
// link) of at most `max_bytes`. nullopt when its metadata cannot be read
// (missing file or folder, no access): such a file counts as absent. Anything
// else that keeps an existing file from being read (a folder or FIFO in its
// place, a larger file, a failing read) is the error, which names the file.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, util::FileError> read_side_file(
    const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace tolvarin::db::seal
