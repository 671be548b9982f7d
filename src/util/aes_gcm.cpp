/*
 * Runs AES-256-GCM through OpenSSL's EVP calls, with one cipher context per message. The one-shot
 * seal and open each drive a context of their own from start to end, while the in-place pair is
 * built on the two stream classes. On each path the order is fixed: cipher, nonce length, key and
 * nonce, associated data, payload, then the tag. Sealing reads the tag after the final step;
 * opening must set it before that step, which does the comparison. Failures also touch OpenSSL's
 * per-thread error queue, which the failing payload and tag steps empty so that a later error text
 * does not report a stale entry.
 */
#include "util/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

namespace tolvarin::util {
// Outside the anonymous namespace: the stream classes' states hold one.
struct CipherCtxFree {
  // Freeing the context also clears the key material held in it, so each early return that drops a
  // CipherCtx cleans up as well.
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

namespace {

// Takes the oldest queued error and discards the rest. The fallback serves when a step failed
// without queuing anything, for instance when a length check on our side was what failed.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  // The _n variant cuts the text to the buffer and always terminates it, so a long description is
  // shortened rather than overrunning buf.
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

// OpenSSL counts lengths in int: larger buffers go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> aes256_gcm_seal(
    const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> associated_data) {
  // Each buffer goes through in a single call that takes an int length, so a size above INT_MAX is
  // refused here instead of being sliced as in the stream classes.
  if (!fits_int(plaintext.size()) || !fits_int(associated_data.size())) return std::unexpected("input too long");
  // GCM ciphertext is as long as its plaintext, so 10 bytes of plaintext give 26 bytes out:
  // ciphertext at 0 to 9, tag at 10 to 25.
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The chain stops at the first failing step. The first init only selects the cipher, because the
  // nonce length has to be set before the nonce is loaded by the second. A null output pointer
  // marks the input as associated data. The final step must add no bytes (tail == 0), otherwise it
  // would write into the space kept for the tag.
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
  // Keeps the subtraction below from wrapping around. Exactly 16 bytes are accepted and give n =
  // 0, an empty plaintext whose tag is still checked.
  if (sealed.size() < kGcmTagSize) return std::unexpected("ciphertext shorter than its tag");
  if (!fits_int(sealed.size()) || !fits_int(associated_data.size())) return std::unexpected("input too long");
  const std::size_t n = sealed.size() - kGcmTagSize;
  SecretBytes plain(n);
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The plaintext is written to plain before the tag is compared in EVP_DecryptFinal_ex; it may
  // leave this function only when the whole chain succeeded.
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
    // The caller gets one fixed text whichever step failed, so the library's own description is
    // dropped from the queue.
    ERR_clear_error();
    return std::unexpected("authentication failed");
  }
  return plain;
}

// On failure tag is left unwritten, but data may already be partly encrypted, so the caller cannot
// count on still having its plaintext.
std::expected<void, std::string> aes_gcm_encrypt_in_place(const Key32& key,
                                                          std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                          std::string_view aad, std::span<std::uint8_t> data,
                                                          std::span<std::uint8_t, kGcmTagSize> tag) {
  auto sealer = GcmStreamSealer::start(key, nonce, aad);
  if (!sealer) return std::unexpected(std::move(sealer.error()));
  if (auto sealed = sealer->update(data); !sealed) return sealed;
  auto made = sealer->finish();
  if (!made) return std::unexpected(std::move(made.error()));
  std::copy(made->begin(), made->end(), tag.begin());
  return {};
}

bool aes_gcm_decrypt_in_place(const Key32& key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
                              std::string_view aad, std::span<std::uint8_t> data,
                              std::span<const std::uint8_t, kGcmTagSize> tag) {
  auto opener = GcmStreamOpener::start(key, nonce, aad);
  // Short-circuiting means a failed start or update skips the tag check and counts as a failure.
  const bool ok = opener && opener->update(data) && opener->finish(tag);
  // The wipe also covers a failed start, when data still holds the ciphertext. A caller wanting to
  // try another key needs its own copy.
  if (!ok && !data.empty()) secure_wipe(data.data(), data.size());
  return ok;
}

// Defined here so that the header needs no OpenSSL type.
struct GcmStreamSealer::State {
  CipherCtx ctx;
};

GcmStreamSealer::GcmStreamSealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete State to
// destroy it. A moved-from sealer has a null state_, so neither update nor finish may be called on
// it.
GcmStreamSealer::GcmStreamSealer(GcmStreamSealer&&) noexcept = default;
GcmStreamSealer& GcmStreamSealer::operator=(GcmStreamSealer&&) noexcept = default;
GcmStreamSealer::~GcmStreamSealer() = default;

std::expected<GcmStreamSealer, std::string> GcmStreamSealer::start(const Key32& key,
                                                                   std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                                   std::string_view aad) {
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_CIPHER_CTX_new());
  int len = 0;
  // Associated data goes in here, ahead of the first update, since GCM takes all of it before the
  // payload.
  if (!state->ctx || EVP_EncryptInit_ex(state->ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(state->ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(state->ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(state->ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1)) {
    return std::unexpected(openssl_error_text("cipher failure"));
  }
  return GcmStreamSealer(std::move(state));
}

std::expected<void, std::string> GcmStreamSealer::update(std::span<std::uint8_t> piece) {
  int len = 0;
  for (std::size_t done = 0; done < piece.size();) {
    // A 2.5 GiB piece goes through as 1 GiB, 1 GiB and 0.5 GiB; an empty piece skips the loop and
    // succeeds.
    const std::size_t n = std::min(kSlice, piece.size() - done);
    // Input and output are the same address, which OpenSSL allows. GCM holds no bytes back, so len
    // must equal n, and where pieces are cut does not alter the result.
    if (EVP_EncryptUpdate(state_->ctx.get(), piece.data() + done, &len, piece.data() + done, static_cast<int>(n)) !=
            1 ||
        static_cast<std::size_t>(len) != n) {
      return std::unexpected(openssl_error_text("cipher failure"));
    }
    done += n;
  }
  return {};
}

std::expected<std::array<std::uint8_t, kGcmTagSize>, std::string> GcmStreamSealer::finish() {
  std::array<std::uint8_t, kGcmTagSize> tag{};
  int len = 0;
  // The tag exists only after the final step, which also closes the message: finish comes once,
  // after the last update. The output pointer can be null because GCM has no trailing bytes to
  // write.
  if (EVP_EncryptFinal_ex(state_->ctx.get(), nullptr, &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1) {
    return std::unexpected(openssl_error_text("cipher failure"));
  }
  return tag;
}

struct GcmStreamOpener::State {
  CipherCtx ctx;
};

GcmStreamOpener::GcmStreamOpener(std::unique_ptr<State> state) : state_(std::move(state)) {}
GcmStreamOpener::GcmStreamOpener(GcmStreamOpener&&) noexcept = default;
GcmStreamOpener& GcmStreamOpener::operator=(GcmStreamOpener&&) noexcept = default;
GcmStreamOpener::~GcmStreamOpener() = default;

std::expected<GcmStreamOpener, std::string> GcmStreamOpener::start(const Key32& key,
                                                                   std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                                   std::string_view aad) {
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_CIPHER_CTX_new());
  int len = 0;
  // Same order as the sealer, in the decrypting direction. The tag is not needed yet, so it can
  // arrive after the data.
  if (!state->ctx || EVP_DecryptInit_ex(state->ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(state->ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(state->ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(state->ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1)) {
    return std::unexpected(openssl_error_text("cipher failure"));
  }
  return GcmStreamOpener(std::move(state));
}

bool GcmStreamOpener::update(std::span<std::uint8_t> piece) {
  int len = 0;
  for (std::size_t done = 0; done < piece.size();) {
    const std::size_t n = std::min(kSlice, piece.size() - done);
    if (EVP_DecryptUpdate(state_->ctx.get(), piece.data() + done, &len, piece.data() + done, static_cast<int>(n)) !=
            1 ||
        static_cast<std::size_t>(len) != n) {
      // Only false is reported, so the queued error is discarded. Slices before the failing one
      // are already decrypted in place.
      ERR_clear_error();
      return false;
    }
    done += n;
  }
  return true;
}

bool GcmStreamOpener::finish(std::span<const std::uint8_t, kGcmTagSize> tag) {
  std::array<std::uint8_t, kGcmTagSize> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  int len = 0;
  // The tag must be set first, as EVP_DecryptFinal_ex compares it with the one computed over the
  // associated data and all pieces.
  const bool ok = EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                                      expected.data()) == 1 &&
                  EVP_DecryptFinal_ex(state_->ctx.get(), nullptr, &len) == 1 && len == 0;
  ERR_clear_error();
  return ok;
}

}  // namespace tolvarin::util
