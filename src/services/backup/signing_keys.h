#pragma once
// The practitioner's signing key pair on disk, in the folder "keys" of the
// application data folder:
//
//   practitioner_signing.key  76 bytes: salt (16) | nonce (12) | AES-256-GCM
//                             of the 32-byte Ed25519 seed, tag included (48)
//   practitioner_signing.pub  the 32-byte public key, raw
//
// The sealing key is HKDF-SHA256 over the transport key's 64 hexadecimal
// characters, with the file's salt and a fixed label, so the seed opens only
// while the database is unlocked. Both files are written atomically with
// mode 0600.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "services/backup/crypto_transport.h"

namespace tolvarin::backup {

inline constexpr std::string_view kSigningKeyFile = "practitioner_signing.key";
inline constexpr std::string_view kSigningPublicFile = "practitioner_signing.pub";
inline constexpr std::size_t kSealedSeedSize = 76;

// A new pair: both files written (replacing any), the keys folder created
// when missing. The new seed is wiped before returning.
[[nodiscard]] std::expected<void, CryptoTransportError> generate_signing_keypair(const std::filesystem::path& keys_dir,
                                                                                 std::string_view transport_key);

// Opens the content of the key file.
[[nodiscard]] std::expected<SigningKeyPair, CryptoTransportError> decrypt_signing_seed(
    std::span<const std::uint8_t> key_file, std::string_view transport_key);

// Writes the public key file again (the pair's seed is unchanged, so the key
// the service knows stays valid).
[[nodiscard]] std::expected<void, CryptoTransportError> write_signing_public_key(const std::filesystem::path& keys_dir,
                                                                                 const VerifyingKey& public_key);

// The first 16 bytes of SHA-256 of the public key, in hexadecimal.
std::string signing_kid(const VerifyingKey& public_key);

}  // namespace tolvarin::backup
