#include "database/recovery.h"

#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "database/key_seal.h"
#include "database/side_files.h"
#include "util/clock.h"
#include "util/file_sync.h"
#include "util/random.h"
#include "util/write_atomic.h"

namespace tolvarin::db {
namespace {

// Associated data of every recovery file ever written; distinct from the
// master-key file's, so neither file's seal can be passed off as the other.
constexpr std::string_view kRecoveryLabel = "tolvarin-rcv-v1";
static_assert(kRecoveryLabel.size() == 15);

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kInvalidCode = "invalid recovery code";

constexpr std::array<std::uint8_t, 4> kRecoveryMagic{'R', 'C', 'V', '1'};
constexpr std::uint8_t kRecoveryVersion = 1;
constexpr std::size_t kRecoveryCreatedAt = 8;
constexpr std::size_t kRecoveryCostsAt = 16;
constexpr std::size_t kRecoverySaltAt = 28;
constexpr std::size_t kRecoveryNonceAt = 44;
constexpr std::size_t kRecoverySealedAt = 56;
constexpr std::size_t kSecretSize = 16;

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the UTF-8 code point at `i` and moves past it. A malformed sequence
// gives U+FFFD, moves one byte and clears `valid`.
char32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  }
  bool ok = len != 0 && i + len <= s.size();
  for (std::size_t k = 1; ok && k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) ok = false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (!ok) {
    valid = false;
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Calls `emit` with the full upper-case mapping of `c`, language-neutral (so
// "ß" gives "SS", and the dotless "ı" of a Turkish keyboard gives "I").
// Upper-casing without a language is context-free, so mapping one code point
// at a time equals mapping the whole text.
template <class Emit>
void for_each_upper(char32_t c, Emit&& emit) {
  if (c < 0x80) {
    emit(c >= U'a' && c <= U'z' ? c - (U'a' - U'A') : c);
    return;
  }
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  UChar dst[16];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t m = u_strToUpper(dst, 16, src, n, "", &status);
  if (U_FAILURE(status)) {
    emit(c);
  } else {
    for (int32_t k = 0; k < m;) {
      UChar32 u = 0;
      U16_NEXT(dst, k, m, u);
      emit(static_cast<char32_t>(u));
    }
  }
  util::secure_wipe(src, sizeof src);
  util::secure_wipe(dst, sizeof dst);
}

// The value of an upper-case character, -1 outside the alphabet. I and L are
// read as 1 and O as 0, the digits they are mistaken for.
int crockford_value(char32_t c) {
  if (c == U'I' || c == U'L') return 1;
  if (c == U'O') return 0;
  if (c >= 0x80) return -1;
  const auto pos = kAlphabet.find(static_cast<char>(c));
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Removes `path` when its metadata can be read; `what` names it in the error.
std::expected<void, std::string> remove_if_present(const std::filesystem::path& path, std::string_view what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected("remove " + std::string(what) + " failed: " + os_error_text(errno));
  }
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const RecoveryStatus& status) { return json::encode(status); }

std::filesystem::path recovery_file_path(const std::filesystem::path& db_path) {
  return side_file_beside(db_path, ".rcv");
}

std::string crockford_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Reserved up front: a reallocation would leave a copy of the code behind.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  util::secure_wipe(&acc, sizeof acc);
  return out;
}

std::string group_recovery_code(std::string_view code) {
  std::string out;
  out.reserve(code.size() + code.size() / 5);
  std::size_t count = 0;
  bool valid = true;
  for (std::size_t i = 0; i < code.size();) {
    const std::size_t start = i;
    next_code_point(code, i, valid);
    if (count > 0 && count % 5 == 0) out.push_back('-');
    out.append(code.substr(start, i - start));
    ++count;
  }
  return out;
}

std::string normalize_recovery_code(std::string_view typed) {
  std::string out;
  // Upper-casing can at most triple the bytes; reserve so no copy is left behind.
  out.reserve(typed.size() * 3);
  bool valid = true;
  for (std::size_t i = 0; i < typed.size();) {
    const char32_t c = next_code_point(typed, i, valid);
    if (c == U' ' || c == U'-') continue;
    for_each_upper(c, [&](char32_t u) { append_utf8(out, u); });
  }
  return out;
}

std::expected<util::SecretBytes, std::string> crockford_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size());
  std::uint32_t acc = 0;
  unsigned bits = 0;
  std::optional<char32_t> bad;
  bool valid = true;
  for (std::size_t i = 0; i < text.size() && !bad;) {
    const char32_t c = next_code_point(text, i, valid);
    for_each_upper(c, [&](char32_t u) {
      if (bad) return;
      const int v = crockford_value(u);
      if (v < 0) {
        bad = u;
        return;
      }
      acc = (acc << 5) | static_cast<std::uint32_t>(v);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<std::uint8_t>(acc >> bits));
        acc &= (1u << bits) - 1;
      }
    });
  }
  util::secure_wipe(&acc, sizeof acc);
  if (bad) {
    if (!out.empty()) util::secure_wipe(out.data(), out.size());
    std::string shown;
    append_utf8(shown, *bad);
    return std::unexpected("invalid Crockford character: '" + shown + "'");
  }
  util::SecretBytes bytes(std::span<const std::uint8_t>(out.data(), out.size()));
  if (!out.empty()) util::secure_wipe(out.data(), out.size());
  return bytes;
}

std::expected<NewRecoveryCode, std::string> create_recovery_file(const util::Key32& master_key) {
  const auto secret = util::random_secret<kSecretSize>();
  std::string plain = crockford_encode(secret.span());
  // Holding the grouped code here wipes it on every failure below.
  NewRecoveryCode result(group_recovery_code(plain), RecoveryFile{});
  util::secure_wipe(plain);

  const auto salt = util::random_array<seal::kSaltSize>();
  auto key = seal::argon2id(secret.span(), salt, seal::kWriteCosts);
  if (!key) return std::unexpected("argon2: " + key.error());

  RecoveryFile& image = result.image;
  const auto nonce = util::random_array<seal::kNonceSize>();
  auto sealed = std::span(image).subspan<kRecoverySealedAt, seal::kSealedSize>();
  if (auto r = seal::aes_gcm_seal(*key, nonce, kRecoveryLabel, master_key, sealed); !r) {
    return std::unexpected("AES-GCM encrypt: " + r.error());
  }

  const auto now = util::now();
  if (now < util::SystemTime{}) return std::unexpected("system clock error: the clock is set before the Unix epoch");
  const auto created_at =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());

  std::copy(kRecoveryMagic.begin(), kRecoveryMagic.end(), image.begin());
  image[4] = kRecoveryVersion;
  image[5] = 1;  // Argon2id, version 0x13
  image[6] = 1;  // AES-256-GCM
  image[7] = 0;
  seal::store_le64(image, kRecoveryCreatedAt, created_at);
  seal::store_le32(image, kRecoveryCostsAt, seal::kWriteCosts.m_cost);
  seal::store_le32(image, kRecoveryCostsAt + 4, seal::kWriteCosts.t_cost);
  seal::store_le32(image, kRecoveryCostsAt + 8, seal::kWriteCosts.p_cost);
  std::copy(salt.begin(), salt.end(), image.begin() + kRecoverySaltAt);
  std::copy(nonce.begin(), nonce.end(), image.begin() + kRecoveryNonceAt);
  return result;
}

std::expected<void, std::string> write_recovery_file(const std::filesystem::path& db_path, const RecoveryFile& image) {
  if (auto w = util::write_atomic(recovery_file_path(db_path), image); !w) {
    return std::unexpected("write .rcv failed: " + w.error().message());
  }
  return {};
}

std::expected<util::Key32, std::string> open_recovery_file(const std::filesystem::path& db_path,
                                                           std::string_view typed_code) {
  // One answer for every failure, so a wrong code, a missing file and a
  // damaged file cannot be told apart.
  const auto invalid = [] { return std::unexpected(std::string(kInvalidCode)); };

  auto read = seal::read_side_file(recovery_file_path(db_path), kRecoveryFileSize);
  if (!read || !*read) return invalid();
  const std::span<const std::uint8_t> image = **read;
  if (image.size() != kRecoveryFileSize || !std::equal(kRecoveryMagic.begin(), kRecoveryMagic.end(), image.begin()) ||
      image[4] != kRecoveryVersion) {
    return invalid();
  }

  std::string normalized = normalize_recovery_code(typed_code);
  auto secret = crockford_decode(normalized);
  util::secure_wipe(normalized);
  if (!secret) return invalid();

  const seal::Argon2Costs costs{seal::load_le32(image, kRecoveryCostsAt), seal::load_le32(image, kRecoveryCostsAt + 4),
                                seal::load_le32(image, kRecoveryCostsAt + 8)};
  if (seal::refuse_costs(costs)) return invalid();

  auto key = seal::argon2id(secret->span(), image.subspan<kRecoverySaltAt, seal::kSaltSize>(), costs);
  if (!key) return invalid();
  auto master = seal::aes_gcm_open(*key, image.subspan<kRecoveryNonceAt, seal::kNonceSize>(), kRecoveryLabel,
                                   image.subspan<kRecoverySealedAt, seal::kSealedSize>());
  if (!master) return invalid();
  return std::move(*master);
}

RecoveryStatus read_recovery_status(const std::filesystem::path& db_path) {
  auto read = seal::read_side_file(recovery_file_path(db_path), kRecoveryFileSize);
  if (!read || !*read) return {};
  const std::span<const std::uint8_t> image = **read;
  if (image.size() != kRecoveryFileSize || !std::equal(kRecoveryMagic.begin(), kRecoveryMagic.end(), image.begin()))
    return {};
  return RecoveryStatus{true, seal::load_le64(image, kRecoveryCreatedAt)};
}

std::expected<void, std::string> delete_recovery_and_biometric_files(const std::filesystem::path& db_path) {
  const auto recovery = recovery_file_path(db_path);
  if (auto r = remove_if_present(recovery, ".rcv"); !r) return r;
  // Until its folder is flushed the removal can be undone by a power cut,
  // and the used code would open the database again.
  if (auto flushed = util::sync_parent_folder(recovery); !flushed) {
    return std::unexpected("remove .rcv failed: " + flushed.error().message());
  }
  // A marker left behind would keep a biometric enrolment alive past the reset
  // that was meant to end it, so its removal failing is reported as well.
  return remove_if_present(side_file_beside(db_path, ".bio"), ".bio");
}

}  // namespace tolvarin::db
