/*
 * Derives public keys, signs and verifies by handing raw key bytes to OpenSSL's EVP interface.
 * Each call builds its own key object, and for signing or verifying a digest context too, both
 * released by smart pointers on every return path. Signing and key derivation turn a failure into
 * text taken from OpenSSL's error queue, while verification answers only true or false.
 */
#include "util/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace tolvarin::util {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using MdPtr = std::unique_ptr<EVP_MD_CTX, MdFree>;

std::string openssl_error(const char* what) {
  // The queue belongs to the thread and yields its oldest entry first; clearing the rest keeps
  // leftovers out of a later failure's message. Code 0 means nothing was queued.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return std::string(what) + ": " + buffer;
}

}  // namespace

std::expected<Ed25519PublicKey, std::string> ed25519_public_key(const Key32& seed) {
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected(openssl_error("ed25519 private key"));
  Ed25519PublicKey out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    return std::unexpected(openssl_error("ed25519 public key"));
  }
  return out;
}

std::expected<Ed25519Signature, std::string> ed25519_sign(const Key32& seed, std::span<const std::uint8_t> message) {
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected(openssl_error("ed25519 private key"));
  MdPtr ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing, and OpenSSL supports it only through
  // the one-shot EVP_DigestSign.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::unexpected(openssl_error("ed25519 sign init"));
  }
  Ed25519Signature out{};
  std::size_t length = out.size();
  if (EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 || length != out.size()) {
    return std::unexpected(openssl_error("ed25519 sign"));
  }
  return out;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means valid: other failures than a mismatch may be negative, which would count as true
  // if tested as a bool.
  const bool ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace tolvarin::util
