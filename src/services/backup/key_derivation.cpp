/*
 * Derives the backup salt, the backup key and the transport key from the master key with
 * HKDF-SHA256. The salt and the transport key come straight from the master key under their own
 * labels; the backup key takes a second pass that uses the salt. Functions that return a plain
 * value abort when HKDF fails, while those returning std::expected pass the error on.
 */
#include "services/backup/key_derivation.h"

#include <cstdlib>
#include <string_view>

#include "util/hkdf.h"

namespace tolvarin::backup {
namespace {

// Fixed once; changing one makes every archive or key file written under it
// unreadable.
constexpr std::string_view kBackupSaltLabel = "tolvarin-backup-salt-v1";
constexpr std::string_view kBackupKeyLabel = "tolvarin-backup-v1";
constexpr std::string_view kTransportKeyLabel = "tolvarin-crypto-transport-dbkey-v1";
// These lengths stop the build when an edit adds or drops a character; a change that keeps the
// length still compiles.
static_assert(kBackupSaltLabel.size() == 23);
static_assert(kBackupKeyLabel.size() == 18);
static_assert(kTransportKeyLabel.size() == 34);

// Reads exactly 32 bytes without checking the size, so callers must ask HKDF for 32.
util::Key32 to_key(const util::SecretBytes& bytes) {
  return util::Key32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// A 32-byte output of HKDF-SHA256 cannot fail short of the crypto library
// being unusable, in which case nothing derived here could be trusted.
util::Key32 derive_or_abort(const util::Key32& master_key, std::string_view label) {
  auto out = util::hkdf_sha256(master_key.span(), {}, label, 32);
  if (!out) std::abort();
  return to_key(*out);
}

}  // namespace

util::Key32 derive_backup_salt(const util::Key32& master_key) { return derive_or_abort(master_key, kBackupSaltLabel); }

std::expected<util::Key32, std::string> derive_backup_key_from_salt(const util::Key32& master_key,
                                                                    const util::Key32& backup_salt) {
  auto out = util::hkdf_sha256(master_key.span(), backup_salt.span(), kBackupKeyLabel, 32);
  if (!out) return std::unexpected("hkdf expand error: " + out.error());
  return to_key(*out);
}

std::expected<util::Key32, std::string> derive_backup_key(const util::Key32& master_key) {
  // The same derivation as derive_backup_salt(), but with the error returned instead of an abort.
  // The two must stay identical, or this key would differ from the one
  // derive_backup_key_from_salt() gives for that salt.
  auto salt = util::hkdf_sha256(master_key.span(), {}, kBackupSaltLabel, 32);
  if (!salt) return std::unexpected("hkdf: " + salt.error());
  return derive_backup_key_from_salt(master_key, to_key(*salt));
}

util::SecretBytes derive_transport_db_key(const util::Key32& master_key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const util::Key32 key = derive_or_abort(master_key, kTransportKeyLabel);
  util::SecretBytes hex(64);
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The high half of the byte goes first: 0xa7 at i = 0 writes 'a' at 0 and '7' at 1. The last
    // byte, i = 31, fills 62 and 63, so no terminator follows the digits.
    hex.data()[2 * i] = static_cast<std::uint8_t>(kDigits[key[i] >> 4]);
    hex.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[key[i] & 0x0f]);
  }
  return hex;
}

}  // namespace tolvarin::backup
