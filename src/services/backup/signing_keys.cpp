/*
 * Makes an Ed25519 signing pair, stores its seed encrypted on disk, and later opens that seed to
 * rebuild the pair. Sealing and opening derive their AES key through the same helper, so a key
 * file opens only with the transport key it was made with. The writer joins salt, nonce and
 * ciphertext without any header and the reader cuts them at fixed offsets, so the two must change
 * together. Nothing is kept between calls, and failures come back as a CryptoTransportError whose
 * kind separates storage, key generation and decryption.
 */
#include "services/backup/signing_keys.h"

#include <array>
#include <system_error>

#include "util/aes_gcm.h"
#include "util/ed25519.h"
#include "util/hex.h"
#include "util/hkdf.h"
#include "util/log.h"
#include "util/private_dirs.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/write_atomic.h"

namespace tolvarin::backup {
namespace {

// Fixed once: key files sealed under one label cannot be opened under another.
constexpr std::string_view kSigningKeyLabel = "practitioner-signing-key";
static_assert(kSigningKeyLabel.size() == 24);

// Also the offset of the nonce in the key file: another value would cut existing files in the
// wrong place.
constexpr std::size_t kSaltSize = 16;

CryptoTransportError error(CryptoTransportError::Kind kind, std::string text) { return {kind, std::move(text)}; }

std::expected<util::Key32, CryptoTransportError> sealing_key(std::span<const std::uint8_t> salt,
                                                             std::string_view transport_key) {
  // The characters go in as they stand, without hex decoding, so the same key written in another
  // letter case would give another sealing key.
  const auto* ikm = reinterpret_cast<const std::uint8_t*>(transport_key.data());
  auto out = util::hkdf_sha256({ikm, transport_key.size()}, salt, kSigningKeyLabel, 32);
  if (!out) {
    return std::unexpected(
        error(CryptoTransportError::Kind::KeyGeneration, "HKDF for signing key protection: " + out.error()));
  }
  return util::Key32(std::span<const std::uint8_t, 32>(out->data(), 32));
}

}  // namespace

std::string signing_kid(const VerifyingKey& public_key) {
  const auto digest =
      util::sha256(std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
  // Half of the 32-byte digest is kept, which gives 32 hexadecimal characters.
  return util::to_hex(std::span<const std::uint8_t>(digest.data(), 16));
}

std::expected<void, CryptoTransportError> write_signing_public_key(const std::filesystem::path& keys_dir,
                                                                   const VerifyingKey& public_key) {
  if (auto written = util::write_atomic(keys_dir / kSigningPublicFile, public_key); !written) {
    return std::unexpected(
        error(CryptoTransportError::Kind::KeyStorage, "write verifying key: " + written.error().message()));
  }
  return {};
}

std::expected<void, CryptoTransportError> generate_signing_keypair(const std::filesystem::path& keys_dir,
                                                                   std::string_view transport_key) {
  if (const std::error_code made = util::create_private_directories(keys_dir)) {
    return std::unexpected(error(CryptoTransportError::Kind::KeyStorage, "create keys dir: " + made.message()));
  }
  const util::Key32 seed = util::random_secret<32>();
  auto public_key = util::ed25519_public_key(seed);
  if (!public_key) return std::unexpected(error(CryptoTransportError::Kind::KeyGeneration, public_key.error()));
  // A fresh salt gives each key file its own sealing key, even under an unchanged transport key.
  const auto salt = util::random_array<kSaltSize>();
  auto key = sealing_key(salt, transport_key);
  if (!key) return std::unexpected(std::move(key.error()));
  const auto nonce = util::random_array<util::kGcmNonceSize>();
  auto sealed = util::aes256_gcm_seal(*key, nonce, seed.span());
  if (!sealed)
    return std::unexpected(error(CryptoTransportError::Kind::KeyGeneration, "AES encrypt seed: " + sealed.error()));

  // The order is the file format: salt at 0, nonce at 16, ciphertext and tag from 28, so 16 + 12 +
  // 48 = 76 bytes. Nothing has been written to either file yet, so a failure above leaves an
  // existing pair as it was.
  const std::array<std::span<const std::uint8_t>, 3> pieces{std::span<const std::uint8_t>(salt),
                                                            std::span<const std::uint8_t>(nonce),
                                                            std::span<const std::uint8_t>(*sealed)};
  // The key file first: a crash between the two writes leaves a key without
  // its public file, which the next unlock rebuilds from the seed.
  if (auto written = util::write_atomic(keys_dir / kSigningKeyFile, pieces); !written) {
    return std::unexpected(
        error(CryptoTransportError::Kind::KeyStorage, "write signing key: " + written.error().message()));
  }
  // When this write fails the caller gets an error, although the new key file is already in place.
  if (auto written = write_signing_public_key(keys_dir, *public_key); !written) return written;
  log::info("crypto", "signing keypair generated and stored");
  return {};
}

std::expected<SigningKeyPair, CryptoTransportError> decrypt_signing_seed(std::span<const std::uint8_t> key_file,
                                                                         std::string_view transport_key) {
  // The cuts below need at least 16 + 12 = 28 bytes; on a shorter file they would run past the end
  // of the span.
  if (key_file.size() < kSaltSize + util::kGcmNonceSize) {
    return std::unexpected(error(CryptoTransportError::Kind::KeyStorage, "encrypted key too short"));
  }
  auto key = sealing_key(key_file.first(kSaltSize), transport_key);
  if (!key) return std::unexpected(std::move(key.error()));
  const std::span<const std::uint8_t, util::kGcmNonceSize> nonce(key_file.data() + kSaltSize, util::kGcmNonceSize);
  auto seed = util::aes256_gcm_open(*key, nonce, key_file.subspan(kSaltSize + util::kGcmNonceSize));
  // GCM authentication fails alike for another transport key and for altered file content, so the
  // error cannot tell which it was.
  if (!seed) return std::unexpected(error(CryptoTransportError::Kind::Decryption, "AES decrypt seed: " + seed.error()));
  if (seed->size() != 32) return std::unexpected(error(CryptoTransportError::Kind::Decryption, "invalid seed length"));
  SigningKeyPair pair;
  pair.signing_secret = util::Key32(std::span<const std::uint8_t, 32>(seed->data(), 32));
  // Derived from the seed rather than read from the public file, so the pair matches even when
  // that file is missing or out of date.
  auto public_key = util::ed25519_public_key(pair.signing_secret);
  if (!public_key) return std::unexpected(error(CryptoTransportError::Kind::KeyGeneration, public_key.error()));
  pair.verifying_key = *public_key;
  pair.kid = signing_kid(pair.verifying_key);
  return pair;
}

}  // namespace tolvarin::backup
