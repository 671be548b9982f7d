/*
 * Seals a database's master key under a password and opens it again. Writing runs from a fresh
 * salt through Argon2id to an AES-GCM seal inside a fixed image, which then replaces the file.
 * Reading checks size, header and costs first, then derives the wrapping key again and opens the
 * seal. The functions share no mutable state, only the layout constants, so the sealing and
 * opening sides must change together. Failures travel up as text that mostly names the stage.
 */
#include "database/master_key.h"

#include "database/db_error.h"

#include <algorithm>

#include "database/key_seal.h"
#include "util/random.h"
#include "util/write_atomic.h"

namespace tolvarin::db {
namespace {

// Associated data of every master-key file ever written: changing it would
// make every existing file (and every backup) unopenable.
constexpr std::string_view kLabel = "tolvarin-mkw-v1";
// Catches only an edit that changes the label's length; another text of 15 characters would still
// compile.
static_assert(kLabel.size() == 15);

constexpr std::array<std::uint8_t, 4> kMagic{'M', 'K', 'W', '1'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kKdfArgon2id = 1;
constexpr std::uint8_t kAeadAesGcm = 1;

// An offset is the end of the field before it: three 4-byte costs from 8 end at 20, the 16-byte
// salt at 36, the 12-byte nonce at 48, and 48 sealed bytes at 96.
constexpr std::size_t kCostsAt = 8;
constexpr std::size_t kSaltAt = 20;
constexpr std::size_t kNonceAt = 36;
constexpr std::size_t kSealedAt = 48;

// Borrows the text's memory, so the result must not outlive the string behind it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string size_error(std::uint64_t size) {
  return "invalid .mkw size: expected " + std::to_string(kMasterKeyFileSize) + ", got " + std::to_string(size);
}

}  // namespace

std::filesystem::path master_key_path(const std::filesystem::path& db_path) {
  // Appending keeps the old extension: "a.db" gives "a.db.mkw", where replace_extension would give
  // "a.mkw" and let "a.db" and "a.sqlite" collide.
  return std::filesystem::path(db_path.native() + ".mkw");
}

// Serves the sealing side; unwrap_master_key derives with the costs stored in the image instead,
// which may differ from kWriteCosts.
std::expected<util::Key32, std::string> derive_wrapping_key(std::string_view password,
                                                            std::span<const std::uint8_t, 16> salt) {
  auto key = seal::argon2id(bytes_of(password), salt, seal::kWriteCosts);
  if (!key) return std::unexpected("argon2 hash error: " + key.error());
  return key;
}

std::expected<MasterKeyFile, std::string> wrap_master_key(const util::Key32& master_key, std::string_view password,
                                                          std::span<const std::uint8_t, 16> salt) {
  // The wrapping key wipes itself on every way out of this function.
  auto wrapping = derive_wrapping_key(password, salt);
  if (!wrapping) return std::unexpected(wrapping.error());
  // The same password and salt give the same wrapping key, and AES-GCM must never see a nonce
  // twice under one key, so the nonce cannot be derived from them or reused.
  const auto nonce = util::random_array<seal::kNonceSize>();

  MasterKeyFile image{};
  std::copy(kMagic.begin(), kMagic.end(), image.begin());
  image[4] = kVersion;
  image[5] = kKdfArgon2id;
  image[6] = kAeadAesGcm;
  image[7] = 0;
  seal::store_le32(image, kCostsAt, seal::kWriteCosts.m_cost);
  seal::store_le32(image, kCostsAt + 4, seal::kWriteCosts.t_cost);
  seal::store_le32(image, kCostsAt + 8, seal::kWriteCosts.p_cost);
  std::copy(salt.begin(), salt.end(), image.begin() + kSaltAt);
  std::copy(nonce.begin(), nonce.end(), image.begin() + kNonceAt);
  // A view into the image, so ciphertext and tag land directly in bytes 48 to 95.
  auto sealed = std::span(image).subspan<kSealedAt, seal::kSealedSize>();
  if (auto r = seal::aes_gcm_seal(*wrapping, nonce, kLabel, master_key, sealed); !r) {
    return std::unexpected("aes-gcm encrypt error: " + r.error());
  }
  return image;
}

std::expected<void, std::string> write_master_key_file(const std::filesystem::path& db_path,
                                                       const util::Key32& master_key, std::string_view password) {
  const auto salt = util::random_array<seal::kSaltSize>();
  auto image = wrap_master_key(master_key, password, salt);
  if (!image) return std::unexpected(image.error());
  // The image is complete before the disk is touched, so a failed derivation or seal leaves the
  // existing file alone.
  if (auto w = util::write_atomic(master_key_path(db_path), *image); !w) {
    return std::unexpected("io error writing .mkw: " + w.error().message());
  }
  return {};
}

std::expected<std::optional<std::vector<std::uint8_t>>, util::FileError> read_master_key_file(
    const std::filesystem::path& db_path) {
  return seal::read_side_file(master_key_path(db_path), kMasterKeyFileSize);
}

std::expected<util::Key32, std::string> unwrap_master_key(std::span<const std::uint8_t> image,
                                                          std::string_view password) {
  // Must come first: the indexing and fixed subspans below rely on exactly 96 bytes.
  if (image.size() != kMasterKeyFileSize) return std::unexpected(size_error(image.size()));
  if (!std::equal(kMagic.begin(), kMagic.end(), image.begin())) return std::unexpected("invalid .mkw magic");
  if (image[4] != kVersion) return std::unexpected("unsupported .mkw version: " + std::to_string(image[4]));
  if (image[5] != kKdfArgon2id) return std::unexpected("unsupported kdf_id: " + std::to_string(image[5]));
  if (image[6] != kAeadAesGcm) return std::unexpected("unsupported aead_id: " + std::to_string(image[6]));

  const seal::Argon2Costs costs{seal::load_le32(image, kCostsAt), seal::load_le32(image, kCostsAt + 4),
                                seal::load_le32(image, kCostsAt + 8)};
  // These numbers come straight from the file; a damaged 32-bit m_cost could ask Argon2id for
  // almost 4 TiB.
  if (auto reason = seal::refuse_costs(costs)) {
    return std::unexpected("argon2 params error: " + std::string(*reason));
  }

  const auto salt = image.subspan<kSaltAt, seal::kSaltSize>();
  const auto nonce = image.subspan<kNonceAt, seal::kNonceSize>();
  const auto sealed = image.subspan<kSealedAt, seal::kSealedSize>();
  auto wrapping = seal::argon2id(bytes_of(password), salt, costs);
  if (!wrapping) return std::unexpected("argon2 hash error: " + wrapping.error());
  auto master = seal::aes_gcm_open(*wrapping, nonce, kLabel, sealed);
  // A failed tag check cannot tell a wrong password from a damaged salt, nonce or ciphertext, so
  // all of them get this text.
  if (!master) return std::unexpected(std::string(kWrongPasswordText));
  return std::move(*master);
}

std::expected<util::Key32, std::string> load_master_key(const std::filesystem::path& db_path,
                                                        std::string_view password) {
  auto bytes = read_master_key_file(db_path);
  // Gives a file that is too long the same wording as a short one, which unwrap_master_key
  // reports.
  if (!bytes && bytes.error().kind == util::FileError::Kind::too_large) {
    return std::unexpected(size_error(bytes.error().size));
  }
  if (!bytes) return std::unexpected("io error reading .mkw: " + bytes.error().text);
  // The outer result is known to be good here; an empty optional means no file, while an existing
  // empty file goes on and fails the size check.
  if (!*bytes) return std::unexpected("no .mkw file found");
  return unwrap_master_key(**bytes, password);
}

KeyTaskResult<util::Key32> verify_master_password(const std::filesystem::path& db_path, std::string_view password) {
  // run_blocking waits for the task, so borrowing the caller's values is safe.
  return util::run_blocking([&]() { return load_master_key(db_path, password); });
}

// Does not ask for the old password: the caller must already hold the right master key, since
// whatever key is passed gets sealed.
KeyTaskResult<void> rewrap_master_key(const std::filesystem::path& db_path, const util::Key32& master_key,
                                      std::string_view new_password) {
  return util::run_blocking([&]() -> std::expected<void, std::string> {
    if (auto w = write_master_key_file(db_path, master_key, new_password); !w) {
      return std::unexpected(DbError::io(w.error()).display());
    }
    return {};
  });
}

}  // namespace tolvarin::db
