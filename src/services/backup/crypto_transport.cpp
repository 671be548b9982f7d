/*
 * Holds the signing key pair in memory, signs with it and erases it. store() fills both places,
 * the getters and sign_message() read them under shared locks, and zeroize() empties them. Before
 * the first store(), and again after zeroize(), signing answers SigningKeyNotAvailable.
 */
#include "services/backup/crypto_transport.h"

#include <mutex>

#include "util/ed25519.h"
#include "util/log.h"

namespace tolvarin::backup {

std::string CryptoTransportError::display() const {
  switch (kind) {
    case Kind::KeyGeneration:
      return "key generation failed: " + text;
    case Kind::Decryption:
      return "decryption failed: " + text;
    case Kind::KeyStorage:
      return "key storage error: " + text;
    case Kind::SigningKeyNotAvailable:
      return "signing key not available";
  }
  return text;
}

std::expected<std::array<std::uint8_t, 64>, CryptoTransportError> CryptoTransport::sign_message(
    std::span<const std::uint8_t> message) const {
  // Held until the signature is made, so store() and zeroize() cannot wipe the secret halfway
  // through; being shared, it still lets several threads sign at once.
  std::shared_lock lock(signing_mutex_);
  if (!signing_) return std::unexpected(CryptoTransportError{CryptoTransportError::Kind::SigningKeyNotAvailable, {}});
  auto signature = util::ed25519_sign(*signing_, message);
  if (!signature) return std::unexpected(CryptoTransportError{CryptoTransportError::Kind::KeyGeneration, signature.error()});
  return *signature;
}

CryptoTransport::CryptoTransport(std::filesystem::path keys_dir) : keys_dir_(std::move(keys_dir)) {}

void CryptoTransport::store(const util::Key32& signing_secret, const VerifyingKey& verifying_key) {
  // Both locks last to the end of the function. Were this one released before the verifying key is
  // set, a zeroize() in between would leave a verifying key without its secret.
  std::unique_lock signing(signing_mutex_);
  if (signing_) signing_->wipe();
  signing_ = signing_secret;
  std::unique_lock verifying(verifying_mutex_);
  verifying_ = verifying_key;
}

std::optional<util::Key32> CryptoTransport::signing_key() const {
  std::shared_lock lock(signing_mutex_);
  return signing_;
}

std::optional<VerifyingKey> CryptoTransport::verifying_key() const {
  std::shared_lock lock(verifying_mutex_);
  return verifying_;
}

void CryptoTransport::zeroize() {
  std::unique_lock signing(signing_mutex_);
  if (signing_) {
    signing_->wipe();
    signing_.reset();
  }
  std::unique_lock verifying(verifying_mutex_);
  verifying_.reset();
  log::info("crypto", "signing keys zeroized");
  // Released in reverse order: the verifying key's lock first.
}

}  // namespace tolvarin::backup
