#pragma once
// The purpose keys the unlocked session derives from the master key for the
// backup area: the backup salt and backup key (encrypted archives), and the
// transport key (the practitioner's signing key file). Each uses HKDF-SHA256
// with its own fixed label, so the same master key always gives the same keys
// and no key can stand in for another. The labels are frozen: archives and key
// files already written depend on them.
#include <expected>
#include <string>

#include "util/secret.h"

namespace tolvarin::backup {

// HKDF-SHA256 without salt over the master key, expanded into 32 bytes.
util::Key32 derive_backup_salt(const util::Key32& master_key);

// HKDF-SHA256 with the backup salt as salt and the master key as input,
// expanded into 32 bytes. "hkdf expand error: <cause>" on failure (not
// reachable for a 32-byte output).
[[nodiscard]] std::expected<util::Key32, std::string> derive_backup_key_from_salt(const util::Key32& master_key,
                                                                                  const util::Key32& backup_salt);

// The backup key of a master key: the backup salt, then the key from it. The
// same for every call with one master key; it seals the backup metadata file
// and is the backup worker's key.
[[nodiscard]] std::expected<util::Key32, std::string> derive_backup_key(const util::Key32& master_key);

// HKDF-SHA256 without salt over the master key, expanded into 32 bytes and
// written as 64 lower-case hexadecimal digits (in a buffer that wipes itself).
util::SecretBytes derive_transport_db_key(const util::Key32& master_key);

}  // namespace tolvarin::backup
