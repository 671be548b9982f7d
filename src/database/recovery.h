#pragma once
// The recovery code and the recovery file ("<database file name>.rcv" beside
// the database): a second seal of the master key, under a key derived from 16
// random secret bytes that the practitioner keeps written down as a code of
// 26 Crockford base-32 characters (XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-X). Only the
// newest code works; the file is deleted once the password has been reset.
//
// File layout (104 bytes, little-endian integers):
//   0  magic "RCV1"   4 version 1   5 kdf_id 1   6 aead_id 1   7 reserved 0
//   8  created_at (seconds since the Unix epoch, LE64)
//  16  m_cost (KiB)  20 t_cost  24 p_cost   (LE32 each)
//  28  salt (16)     44 nonce (12)
//  56  ciphertext of the master key (32)    88 GCM tag (16)
//
// Nothing here logs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/record.h"
#include "util/secret.h"

namespace tolvarin::db {

inline constexpr std::size_t kRecoveryFileSize = 104;
// The 104-byte image of the recovery file.
using RecoveryFile = std::array<std::uint8_t, kRecoveryFileSize>;

struct RecoveryStatus {
  bool has_recovery_code = false;
  std::optional<std::uint64_t> generated_at;  // present exactly when has_recovery_code
  bool operator==(const RecoveryStatus&) const = default;
  static constexpr auto describe() {
    return json::record<RecoveryStatus>("RecoveryStatus",
                                        json::member("has_recovery_code", &RecoveryStatus::has_recovery_code),
                                        json::member("generated_at", &RecoveryStatus::generated_at));
  }
};

// {"has_recovery_code": <bool>, "generated_at": <integer or null>}
nlohmann::ordered_json to_json(const RecoveryStatus& status);

// A freshly generated code (grouped, in capitals) and the file it opens. The
// code is wiped when this is dropped.
struct NewRecoveryCode {
  std::string code;
  RecoveryFile image{};

  NewRecoveryCode(std::string c, const RecoveryFile& i) : code(std::move(c)), image(i) {}
  NewRecoveryCode(NewRecoveryCode&&) = default;
  NewRecoveryCode& operator=(NewRecoveryCode&&) = delete;
  NewRecoveryCode(const NewRecoveryCode&) = delete;
  NewRecoveryCode& operator=(const NewRecoveryCode&) = delete;
  ~NewRecoveryCode() { util::secure_wipe(code); }
};

// In the database's folder: the database file's name followed by ".rcv" (the
// default database name when the path has no file name in valid UTF-8).
std::filesystem::path recovery_file_path(const std::filesystem::path& db_path);

// Crockford base 32, most significant bit first, five bits a character, the
// last character padded with zero bits; no separators.
std::string crockford_encode(std::span<const std::uint8_t> bytes);

// Groups of five characters joined by "-" (the last group may be shorter).
std::string group_recovery_code(std::string_view code);

// Removes every blank (U+0020) and hyphen, keeps everything else, and
// upper-cases the rest (full Unicode mapping).
std::string normalize_recovery_code(std::string_view typed);

// Upper-cases, then reads "I" and "L" as 1 and "O" as 0; any other character
// outside the alphabet (U, blanks, hyphens, ...) is refused with
// "invalid Crockford character: '<c>'". Bits beyond the last whole byte are
// dropped unchecked, so 26 and 27 characters both give 16 bytes.
[[nodiscard]] std::expected<util::SecretBytes, std::string> crockford_decode(std::string_view text);

// Draws a new secret and seals the master key under it; writes nothing.
// Errors: "argon2: ...", "AES-GCM encrypt: ...", "system clock error: ...".
[[nodiscard]] std::expected<NewRecoveryCode, std::string> create_recovery_file(const util::Key32& master_key);

// Replaces the recovery file atomically; "write .rcv failed: ..." on failure.
[[nodiscard]] std::expected<void, std::string> write_recovery_file(const std::filesystem::path& db_path,
                                                                  const RecoveryFile& image);

// Opens the recovery file with the code as typed. Every failure (wrong code,
// missing or damaged file) is the one text "invalid recovery code".
[[nodiscard]] std::expected<util::Key32, std::string> open_recovery_file(const std::filesystem::path& db_path,
                                                                        std::string_view typed_code);

// Whether a recovery file is there and when it was made; never fails (any
// fault reads as no code) and decrypts nothing.
RecoveryStatus read_recovery_status(const std::filesystem::path& db_path);

// Removes the recovery file (its removal flushed to the disk before the
// answer), then the biometric marker (".bio"), each when it exists. Errors:
// "remove .rcv failed: ...", "remove .bio failed: ...".
[[nodiscard]] std::expected<void, std::string> delete_recovery_and_biometric_files(
    const std::filesystem::path& db_path);

}  // namespace tolvarin::db
