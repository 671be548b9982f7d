#pragma once
// The practitioner's signing key pair as held in memory while the session is
// unlocked (remote-backup requests are signed with it). Two places, each
// behind its own reader-writer lock; wherever both are taken, the signing
// key's lock comes first.
#include <array>
#include <expected>
#include <span>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>

#include "util/secret.h"

namespace tolvarin::backup {

// "key generation failed: …", "decryption failed: …", "key storage error: …"
// or "signing key not available": the error of the key pair's operations.
struct CryptoTransportError {
  enum class Kind : std::uint8_t { KeyGeneration, Decryption, KeyStorage, SigningKeyNotAvailable };
  Kind kind;
  std::string text;
  std::string display() const;
};

using VerifyingKey = std::array<std::uint8_t, 32>;

// The practitioner's Ed25519 key pair as read back from its key file.
struct SigningKeyPair {
  util::Key32 signing_secret;
  VerifyingKey verifying_key{};
  std::string kid;  // lower-case hexadecimal, from SHA-256 of the public key
};

class CryptoTransport {
 public:
  // Both key places empty; the keys folder is not created here.
  explicit CryptoTransport(std::filesystem::path keys_dir);
  CryptoTransport(const CryptoTransport&) = delete;
  CryptoTransport& operator=(const CryptoTransport&) = delete;

  const std::filesystem::path& keys_dir() const { return keys_dir_; }

  // Stores a loaded pair: the signing key under its lock (a key already there
  // is wiped first), then the verifying key under its own.
  void store(const util::Key32& signing_secret, const VerifyingKey& verifying_key);

  std::optional<util::Key32> signing_key() const;
  std::optional<VerifyingKey> verifying_key() const;

  // The Ed25519 signature of `message` with the signing key, made under its
  // read lock; "signing key not available" while none is loaded.
  [[nodiscard]] std::expected<std::array<std::uint8_t, 64>, CryptoTransportError> sign_message(
      std::span<const std::uint8_t> message) const;

  // Erases the keys from memory: under the signing key's write lock a present
  // secret is overwritten with zeros and the place emptied; still holding it,
  // the verifying key's place is emptied under its own write lock. Logs
  // "signing keys zeroized" every time, even when both places were empty.
  void zeroize();

 private:
  std::filesystem::path keys_dir_;
  mutable std::shared_mutex signing_mutex_;
  std::optional<util::Key32> signing_;
  mutable std::shared_mutex verifying_mutex_;
  std::optional<VerifyingKey> verifying_;
};

}  // namespace tolvarin::backup
