/*
 * Derives a key of the requested length with HKDF-SHA256 through an OpenSSL key-derivation
 * context, returning it in a SecretBytes buffer, or an error text.
 */
#include "util/hkdf.h"

#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace tolvarin::util {
namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  // Drops whatever else is queued on this thread, so a later failure does not report it.
  ERR_clear_error();
  if (code == 0) return "unknown key-derivation failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::expected<SecretBytes, std::string> hkdf_sha256(std::span<const std::uint8_t> input_key,
                                                    std::span<const std::uint8_t> salt, std::string_view info,
                                                    std::size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  SecretBytes out(length);
  // Holds the buffer size going in and the bytes written coming out.
  std::size_t out_len = length;
  // The && chain is also the call order: the context must exist and be initialised before digest,
  // salt, key and info are set, and the derivation comes last. The first failure skips the rest.
  const bool ok =
      ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
      (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) == 1) &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), input_key.data(), static_cast<int>(input_key.size())) == 1 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) == 1 &&
      EVP_PKEY_derive(ctx.get(), out.data(), &out_len) == 1 && out_len == length;
  if (!ok) {
    out.wipe();
    return std::unexpected(openssl_error_text());
  }
  return out;
}

}  // namespace tolvarin::util
