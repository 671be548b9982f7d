#include "util/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace tolvarin::util {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> aes256_gcm_seal(
    const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> associated_data) {
  if (!fits_int(plaintext.size()) || !fits_int(associated_data.size())) return std::unexpected("input too long");
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      (associated_data.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                                    static_cast<int>(associated_data.size())) == 1) &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
      len == static_cast<int>(plaintext.size()) && EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1 &&
      tail == 0 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + plaintext.size()) == 1;
  if (!ok) return std::unexpected(openssl_error_text("cipher failure"));
  return out;
}

std::expected<SecretBytes, std::string> aes256_gcm_open(const Key32& key,
                                                        std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                        std::span<const std::uint8_t> sealed,
                                                        std::span<const std::uint8_t> associated_data) {
  if (sealed.size() < kGcmTagSize) return std::unexpected("ciphertext shorter than its tag");
  if (!fits_int(sealed.size()) || !fits_int(associated_data.size())) return std::unexpected("input too long");
  const std::size_t n = sealed.size() - kGcmTagSize;
  SecretBytes plain(n);
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      (associated_data.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                                    static_cast<int>(associated_data.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
      len == static_cast<int>(n) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1 && tail == 0;
  if (!ok) {
    ERR_clear_error();
    return std::unexpected("authentication failed");
  }
  return plain;
}

}  // namespace tolvarin::util
