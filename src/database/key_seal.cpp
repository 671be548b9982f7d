/*
 * Holds the cryptography and byte handling behind files that store a sealed 32-byte key.
 * refuse_costs judges costs read from such a file, argon2id turns a password or code into a key,
 * and aes_gcm_seal and aes_gcm_open use that key to wrap and unwrap the stored one. The load and
 * store helpers fix the byte order of numbers, and read_side_file tells an absent file from an
 * unreadable one. No state is kept here between calls.
 */
#include "database/key_seal.h"

#include <argon2.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvarin::db::seal {
namespace {

// Lets unique_ptr free the context on each return path; OpenSSL also clears the key material held
// in it.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Takes the oldest queued error and empties the rest, so that a later failure does not report a
// stale one. The queue can be empty, for instance when a length check failed rather than a library
// call.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown cipher failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

const unsigned char* label_bytes(std::string_view label) {
  return reinterpret_cast<const unsigned char*>(label.data());
}

}  // namespace

std::optional<std::string_view> refuse_costs(const Argon2Costs& c) {
  // Argon2's own bounds. The product 8 * p_cost wraps at 2^32 on purpose: it
  // is how files were always judged, and a huge lane count is caught below.
  const std::uint32_t min_memory = static_cast<std::uint32_t>(8u * c.p_cost);
  // Four lanes need at least 32 KiB. With 2^29 lanes the product wraps to 0, so this line lets
  // them through to the 2^24 check.
  if (c.m_cost < 8 || c.m_cost < min_memory) return "memory cost is too small";
  if (c.t_cost == 0) return "time cost is too small";
  if (c.p_cost == 0) return "not enough threads";
  if (c.p_cost >= (1u << 24)) return "too many threads";
  // What this program would ever have written, with headroom.
  if (c.m_cost > kMaxMemoryKib) return "memory cost is too large";
  if (c.t_cost > kMaxPasses) return "time cost is too large";
  // Same text as the 2^24 check, but a far lower limit: 5 lanes are already refused here.
  if (c.p_cost > kMaxLanes) return "too many threads";
  return std::nullopt;
}

// The costs go to the library as given, without a call to refuse_costs, so costs taken from a file
// must pass that check first.
std::expected<util::Key32, std::string> argon2id(std::span<const std::uint8_t> password,
                                                std::span<const std::uint8_t> salt,
                                                const Argon2Costs& costs) {
  // The context stores lengths in 32 bits; checking here keeps the casts below from truncating a
  // longer input.
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return std::unexpected(argon2_error_message(ARGON2_PWD_TOO_LONG));
  if (salt.size() > ARGON2_MAX_SALT_LENGTH) return std::unexpected(argon2_error_message(ARGON2_SALT_TOO_LONG));
  util::Key32 out;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The library writes to the password only when asked to clear it; we don't.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = costs.t_cost;
  ctx.m_cost = costs.m_cost;
  // The lane count changes the derived key; the thread count merely sets how much of the work runs
  // in parallel.
  ctx.lanes = costs.p_cost;
  ctx.threads = costs.p_cost;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  return out;
}

// A nonce must not be used twice with the same key, since GCM then loses its protection; the
// caller supplies a fresh one.
std::expected<void, std::string> aes_gcm_seal(const util::Key32& key, std::span<const std::uint8_t, kNonceSize> nonce,
                                              std::string_view label, const util::Key32& plaintext,
                                              std::span<std::uint8_t, kSealedSize> out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher is chosen first without a key, because the nonce length has to be set before the
  // nonce is given. The label goes in with a null output: it is authenticated but not stored, so
  // opening under another label fails. GCM adds no padding, hence 32 bytes in, 32 out and 0 from
  // the final call, after which the tag can be fetched.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, label_bytes(label), static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      len != static_cast<int>(plaintext.size()) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out.data() + 32) != 1) {
    util::secure_wipe(out.data(), out.size());
    return std::unexpected(openssl_error_text());
  }
  return {};
}

std::optional<util::Key32> aes_gcm_open(const util::Key32& key, std::span<const std::uint8_t, kNonceSize> nonce,
                                        std::string_view label, std::span<const std::uint8_t, kSealedSize> sealed) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  util::Key32 plain;
  std::array<std::uint8_t, kTagSize> tag{};
  // Bytes 0 to 31 are ciphertext and 32 to 47 the tag; it is copied because the control call takes
  // a non-const pointer.
  std::copy(sealed.begin() + 32, sealed.end(), tag.begin());
  int len = 0;
  int tail = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, label_bytes(label), static_cast<int>(label.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), 32) == 1 && len == 32 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1 && tail == 0;
  // `plain` already holds decrypted bytes before the final call has checked the tag, so it must
  // not leave this function unless the whole chain succeeded.
  if (!ok) {
    ERR_clear_error();
    return std::nullopt;  // `plain` wipes itself
  }
  return plain;
}

// Lowest byte first whatever the machine's own order: 00 B8 00 00 gives 47104. There is no bounds
// check, so the caller must ensure that `o + 4` stays within the span.
std::uint32_t load_le32(std::span<const std::uint8_t> b, std::size_t o) {
  return static_cast<std::uint32_t>(b[o]) | static_cast<std::uint32_t>(b[o + 1]) << 8 |
         static_cast<std::uint32_t>(b[o + 2]) << 16 | static_cast<std::uint32_t>(b[o + 3]) << 24;
}

std::uint64_t load_le64(std::span<const std::uint8_t> b, std::size_t o) {
  return static_cast<std::uint64_t>(load_le32(b, o)) | static_cast<std::uint64_t>(load_le32(b, o + 4)) << 32;
}

void store_le32(std::span<std::uint8_t> b, std::size_t o, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[o + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void store_le64(std::span<std::uint8_t> b, std::size_t o, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[o + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::expected<std::optional<std::vector<std::uint8_t>>, util::FileError> read_side_file(
    const std::filesystem::path& path, std::uint64_t max_bytes) {
  struct stat st{};
  // Absent is a successful result holding an empty optional, so callers have two levels to test.
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::vector<std::uint8_t>>{};
  auto bytes = util::read_regular_file_bytes(path, max_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

}  // namespace tolvarin::db::seal
