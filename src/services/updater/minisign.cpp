/*
 * Decodes minisign public keys and signatures and checks them with OpenSSL's EVP interface. Both
 * entry points first pass their text through unwrap, which yields the plain file from either
 * accepted form, and then pick lines by position. parse_public_key turns the key line into the
 * identifier and raw key that verify_minisign takes. verify_minisign checks form, algorithm and
 * key identifier before two Ed25519 checks: one over the message or its digest, one over the
 * signature joined with the trusted comment. Nothing is shared between calls, and each failure
 * comes back as text.
 */
#include "services/updater/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "util/base64.h"

namespace tolvarin::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space counts: verify_minisign drops exactly this many characters, and the rest is
// the comment text that was signed.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The views point into `text`, so the caller's string must outlive them. Blank lines at the end
// are dropped but inner ones stay, because callers address lines by index: "a\r\n\r\nb\n\n" gives
// "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

// The file's text, whether it came as itself or as base64 of itself.
std::optional<std::string> unwrap(std::string_view text) {
  text = trim(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = util::base64_decode(text);
  if (!decoded) return std::nullopt;
  std::string inner(decoded->begin(), decoded->end());
  // A bare key line also decodes as base64, but not to a file; the nullopt lets parse_public_key
  // read it as the key itself.
  if (!trim(inner).starts_with(kUntrusted)) return std::nullopt;
  return inner;
}

bool ed25519_verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                    const std::array<std::uint8_t, 32>& public_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 hashes internally; OpenSSL offers it only
  // through the one-shot call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means verified; a mismatch gives 0 and other errors may be negative, so a plain truth
  // test would accept them.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text) {
  std::string key_line;
  if (auto file = unwrap(text)) {
    auto lines = lines_of(*file);
    if (lines.size() < 2) return std::unexpected(std::string("the public key has no key line"));
    key_line = std::string(trim(lines[1]));
  } else {
    key_line = std::string(trim(text));
  }
  auto bytes = util::base64_decode(key_line);
  // 42 bytes are 2 of algorithm, 8 of key identifier and 32 of key, hence the offsets 2 and 10
  // below.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("the public key is not a minisign Ed25519 key"));
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<void, std::string> verify_minisign(std::span<const std::uint8_t> message, std::string_view signature,
                                                 const MinisignPublicKey& key) {
  // Keeps the decoded text alive for the views in `lines` and `comment`.
  auto file = unwrap(signature);
  if (!file) return std::unexpected(std::string("the signature could not be decoded"));
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the signature could not be decoded"));
  }
  auto sig = util::base64_decode(trim(lines[1]));
  auto global = util::base64_decode(trim(lines[3]));
  // 74 bytes are 2 of algorithm, 8 of key identifier and 64 of signature; the global signature is
  // a bare 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(std::string("the signature could not be decoded"));
  }
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(std::string("the signature's algorithm is not supported"));
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return std::unexpected(std::string("the signature was made by another key"));
  }
  const std::span<const std::uint8_t> sig_bytes(sig->data() + 10, 64);

  bool valid = false;
  if (prehashed) {
    auto digest = blake2b512(message);
    valid = digest && ed25519_verify(*digest, sig_bytes, key.key);
  } else {
    valid = ed25519_verify(message, sig_bytes, key.key);
  }
  if (!valid) return std::unexpected(std::string("the signature does not verify"));

  // The trusted comment is signed together with the signature itself.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // Signature bytes first, without algorithm or identifier, then the comment without its prefix: a
  // 20-byte comment makes 84 bytes. Another order or an extra byte would fail the check.
  std::vector<std::uint8_t> bound(sig_bytes.begin(), sig_bytes.end());
  bound.insert(bound.end(), comment.begin(), comment.end());
  if (!ed25519_verify(bound, *global, key.key)) {
    return std::unexpected(std::string("the signature's trusted comment does not verify"));
  }
  return {};
}

}  // namespace tolvarin::updater
