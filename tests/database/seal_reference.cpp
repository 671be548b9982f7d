/*
 * Builds wrapped master key images byte by byte, calling libargon2 and OpenSSL directly. A
 * password or secret goes through Argon2id to give a 32-byte key, which encrypts the master key
 * with AES-256-GCM, and the result is placed behind a plain header holding the costs, salt and
 * nonce. Callers supply the salt and nonce, so equal inputs give equal images.
 */
#include "seal_reference.h"

#include <argon2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace tolvarin::test {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Values wrap after 255: n = 4 and first = 254 give 254, 255, 0, 1.
Bytes counting_bytes(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

Bytes reference_argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, RefCosts c) {
  // 32 bytes is the key length AES-256 needs in reference_aes_gcm.
  Bytes out(32);
  if (argon2id_hash_raw(c.t_cost, c.m_cost, c.p_cost, password.data(), password.size(), salt.data(), salt.size(),
                        out.data(), out.size()) != ARGON2_OK) {
    throw std::runtime_error("reference argon2id failed");
  }
  return out;
}

Bytes reference_aes_gcm(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::string_view aad,
                        std::span<const std::uint8_t> plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as the plaintext, and the 16 extra bytes hold the tag.
  Bytes out(plaintext.size() + 16);
  int len = 0;
  // The order matters: nonce length before the nonce, additional data before the plaintext, and
  // the tag after the final call. The chain stops at the first failure.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) == 1;
  // Freed before the throw so that a failure does not leak the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("reference aes-gcm failed");
  return out;
}

void put_le32(Bytes& b, std::size_t o, std::uint32_t v) {
  // Lowest byte first: 65536 is stored as 0, 0, 1, 0.
  for (std::size_t i = 0; i < 4; ++i) b[o + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string as_string(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

Bytes build_mkw(std::span<const std::uint8_t> master_key, std::string_view password, RefCosts costs,
                std::span<const std::uint8_t> salt, std::span<const std::uint8_t> nonce) {
  // The offsets leave 16 bytes for the salt at 20, 12 for the nonce at 36, and 48 from offset 48
  // for a 32-byte key plus its tag.
  Bytes image(96, 0);
  const std::uint8_t head[8] = {'M', 'K', 'W', '1', 1, 1, 1, 0};
  std::copy(head, head + 8, image.begin());
  put_le32(image, 8, costs.m_cost);
  put_le32(image, 12, costs.t_cost);
  put_le32(image, 16, costs.p_cost);
  std::copy(salt.begin(), salt.end(), image.begin() + 20);
  std::copy(nonce.begin(), nonce.end(), image.begin() + 36);
  const Bytes key = reference_argon2id(bytes_of(password), salt, costs);
  // The label is authenticated but not stored, so opening the image requires the same text.
  const Bytes sealed = reference_aes_gcm(key, nonce, "tolvarin-mkw-v1", master_key);
  std::copy(sealed.begin(), sealed.end(), image.begin() + 48);
  return image;
}

Bytes build_rcv(std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> secret, RefCosts costs,
                std::span<const std::uint8_t> salt, std::span<const std::uint8_t> nonce, std::uint64_t created_at) {
  // An 8-byte creation time at offset 8 moves the later fields up by 8 compared with build_mkw,
  // hence 104 bytes instead of 96.
  Bytes image(104, 0);
  const std::uint8_t head[8] = {'R', 'C', 'V', '1', 1, 1, 1, 0};
  std::copy(head, head + 8, image.begin());
  for (std::size_t i = 0; i < 8; ++i) image[8 + i] = static_cast<std::uint8_t>(created_at >> (8 * i));
  put_le32(image, 16, costs.m_cost);
  put_le32(image, 20, costs.t_cost);
  put_le32(image, 24, costs.p_cost);
  std::copy(salt.begin(), salt.end(), image.begin() + 28);
  std::copy(nonce.begin(), nonce.end(), image.begin() + 44);
  const Bytes key = reference_argon2id(secret, salt, costs);
  // A different label from build_mkw keeps one kind of sealed key from opening as the other.
  const Bytes sealed = reference_aes_gcm(key, nonce, "tolvarin-rcv-v1", master_key);
  std::copy(sealed.begin(), sealed.end(), image.begin() + 56);
  return image;
}

}  // namespace tolvarin::test
