#pragma once
// AES-256-GCM through OpenSSL, in two forms: small sealed values kept in files
// (a stored credential) as one byte string, and buffers of any size sealed in
// place — archives can be as large as the practice database, and a second
// buffer of that size is memory the program does not need to take. The nonce
// is the caller's: draw a fresh one from util/random.h for every sealing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret.h"

namespace tolvarin::util {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// The ciphertext followed by the 16-byte tag. The error is the cipher
// library's description.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> aes256_gcm_seal(
    const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> associated_data = {});

// Opens what aes256_gcm_seal produced (ciphertext then tag). Fails when the
// tag does not authenticate (wrong key, altered bytes, wrong associated data)
// or fewer than 16 bytes are given; the error is then a fixed description.
[[nodiscard]] std::expected<SecretBytes, std::string> aes256_gcm_open(
    const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> sealed,
    std::span<const std::uint8_t> associated_data = {});

// Encrypts `data` in place under `key` and `nonce` with `aad` as associated
// data, and writes the tag. The error is the cipher library's description.
[[nodiscard]] std::expected<void, std::string> aes_gcm_encrypt_in_place(
    const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce, std::string_view aad,
    std::span<std::uint8_t> data, std::span<std::uint8_t, kGcmTagSize> tag);

// Decrypts `data` in place. False when the tag does not authenticate (another
// key, another label, a changed byte) or the library fails; `data` then holds
// nothing usable and is wiped.
[[nodiscard]] bool aes_gcm_decrypt_in_place(const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                            std::string_view aad, std::span<std::uint8_t> data,
                                            std::span<const std::uint8_t, kGcmTagSize> tag);

// aes_gcm_encrypt_in_place over data that comes piece by piece (an archive
// sealed as it is written): the pieces put end to end give the same
// ciphertext and tag as one call over all of them.
class GcmStreamSealer {
 public:
  // The error is the cipher library's description.
  [[nodiscard]] static std::expected<GcmStreamSealer, std::string> start(
      const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce, std::string_view aad);
  GcmStreamSealer(GcmStreamSealer&&) noexcept;
  GcmStreamSealer& operator=(GcmStreamSealer&&) noexcept;
  ~GcmStreamSealer();

  // Encrypts the next piece where it lies.
  [[nodiscard]] std::expected<void, std::string> update(std::span<std::uint8_t> piece);
  // The tag, once every piece went through.
  [[nodiscard]] std::expected<std::array<std::uint8_t, kGcmTagSize>, std::string> finish();

 private:
  struct State;
  explicit GcmStreamSealer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// aes_gcm_decrypt_in_place over data that comes piece by piece. The pieces
// are decrypted before the tag is checked: nothing decrypted may be trusted
// (or kept) unless finish() says the tag authenticated all of it.
class GcmStreamOpener {
 public:
  [[nodiscard]] static std::expected<GcmStreamOpener, std::string> start(
      const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce, std::string_view aad);
  GcmStreamOpener(GcmStreamOpener&&) noexcept;
  GcmStreamOpener& operator=(GcmStreamOpener&&) noexcept;
  ~GcmStreamOpener();

  // Decrypts the next piece where it lies; false when the library fails.
  [[nodiscard]] bool update(std::span<std::uint8_t> piece);
  // Whether `tag` authenticates every piece given.
  [[nodiscard]] bool finish(std::span<const std::uint8_t, kGcmTagSize> tag);

 private:
  struct State;
  explicit GcmStreamOpener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tolvarin::util
