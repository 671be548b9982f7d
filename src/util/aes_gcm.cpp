#include "util/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tolvarin::util {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL counts lengths in int: larger buffers go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

std::string library_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "cipher failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::expected<void, std::string> aes_gcm_encrypt_in_place(const Key32& key,
                                                          std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                          std::string_view aad, std::span<std::uint8_t> data,
                                                          std::span<std::uint8_t, kGcmTagSize> tag) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1)) {
    return std::unexpected(library_error());
  }
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(kSlice, data.size() - done);
    if (EVP_EncryptUpdate(ctx.get(), data.data() + done, &len, data.data() + done, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(len) != n) {
      return std::unexpected(library_error());
    }
    done += n;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1) {
    return std::unexpected(library_error());
  }
  return {};
}

bool aes_gcm_decrypt_in_place(const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
                              std::string_view aad, std::span<std::uint8_t> data,
                              std::span<const std::uint8_t, kGcmTagSize> tag) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::array<std::uint8_t, kGcmTagSize> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) == 1);
  for (std::size_t done = 0; ok && done < data.size();) {
    const std::size_t n = std::min(kSlice, data.size() - done);
    ok = EVP_DecryptUpdate(ctx.get(), data.data() + done, &len, data.data() + done, static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(len) == n;
    done += n;
  }
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), expected.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) == 1 && len == 0;
  ERR_clear_error();
  if (!ok && !data.empty()) secure_wipe(data.data(), data.size());
  return ok;
}

}  // namespace tolvarin::util
