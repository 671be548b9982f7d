#pragma once
// The master-key file ("<database path>.mkw"): the database's 32-byte master
// key sealed under the master password. The key itself never changes; a new
// password only seals it anew. Backups embed the same 96-byte image and open
// it with unwrap_master_key, so the layout is frozen:
//
//   0  magic "MKW1"        4 version 1   5 kdf_id 1 (Argon2id v0x13)
//   6  aead_id 1 (AES-256-GCM)           7 reserved 0 (ignored)
//   8  m_cost (KiB, LE32) 12 t_cost (LE32) 16 p_cost (LE32)
//  20  salt (16)          36 nonce (12)
//  48  ciphertext of the master key (32) 80 GCM tag (16)
//
// Every failure is one owned text; nothing here logs.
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

#include "util/blocking_pool.h"
#include "util/regular_file.h"
#include "util/secret.h"

namespace tolvarin::db {

inline constexpr std::size_t kMasterKeyFileSize = 96;
// The 96-byte image of the master-key file.
using MasterKeyFile = std::array<std::uint8_t, kMasterKeyFileSize>;

// The database path with ".mkw" appended to the whole path.
std::filesystem::path master_key_path(const std::filesystem::path& db_path);

// Argon2id of the password's bytes exactly as entered, with the costs every
// writer uses (47104 KiB, 1 pass, 1 lane).
[[nodiscard]] std::expected<util::Key32, std::string> derive_wrapping_key(std::string_view password,
                                                                         std::span<const std::uint8_t, 16> salt);

// Seals the master key under the password with this salt and a fresh nonce.
[[nodiscard]] std::expected<MasterKeyFile, std::string> wrap_master_key(const util::Key32& master_key,
                                                                       std::string_view password,
                                                                       std::span<const std::uint8_t, 16> salt);

// Seals with a fresh salt and replaces the master-key file atomically; a
// failed write leaves the previous file intact.
[[nodiscard]] std::expected<void, std::string> write_master_key_file(const std::filesystem::path& db_path,
                                                                    const util::Key32& master_key,
                                                                    std::string_view password);

// The file's bytes (at most the 96 of the format: a longer file is the error
// too_large, with its size), nullopt when it is absent (its metadata cannot be
// read), or the error of reading an existing file.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, util::FileError> read_master_key_file(
    const std::filesystem::path& db_path);

// Opens an image (from the file or from a backup) with the password. Stored
// costs beyond what this program writes (more than 4x the memory, 8 passes or
// 4 lanes) are refused before any derivation runs.
[[nodiscard]] std::expected<util::Key32, std::string> unwrap_master_key(std::span<const std::uint8_t> image,
                                                                       std::string_view password);

// The error of a master-key file that does not open with the password.
inline constexpr std::string_view kWrongPasswordText = "invalid password";

// read_master_key_file, then unwrap_master_key.
[[nodiscard]] std::expected<util::Key32, std::string> load_master_key(const std::filesystem::path& db_path,
                                                                     std::string_view password);

// The blocking tasks of the password commands. Each runs on the blocking pool
// and waits for it; the outer error is a failure of the task itself.
template <class T>
using KeyTaskResult = std::expected<std::expected<T, std::string>, util::JoinError>;

// load_master_key on the blocking pool. The caller wipes the key it gets back
// (it is a Key32, which wipes itself when dropped).
[[nodiscard]] KeyTaskResult<util::Key32> verify_master_password(const std::filesystem::path& db_path,
                                                                std::string_view password);

// write_master_key_file on the blocking pool; its failure E comes back as the
// database layer's I/O error text, "io error: " followed by E.
[[nodiscard]] KeyTaskResult<void> rewrap_master_key(const std::filesystem::path& db_path,
                                                    const util::Key32& master_key, std::string_view new_password);

}  // namespace tolvarin::db
