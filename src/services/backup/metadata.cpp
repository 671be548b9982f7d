/*
 * Reads, seals and updates the small record of backup settings kept beside the database.
 * load_metadata() checks the size, decrypts, then parses; save_metadata() does the reverse and
 * replaces the file. update_metadata() joins the two around a caller's change, under one
 * process-wide mutex. The load and save functions take no lock themselves, so a read-change-write
 * belongs in update_metadata().
 */
#include "services/backup/metadata.h"

#include <mutex>
#include <system_error>
#include <vector>

#include "database/side_files.h"
#include "util/aes_gcm.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/regular_file.h"
#include "util/write_atomic.h"

namespace tolvarin::backup {
namespace {

// Fixed once for every writer and reader of the file.
constexpr std::string_view kMetadataLabel = "tolvarin:bkm:v1";
static_assert(kMetadataLabel.size() == 15);
// The size of a file with an empty ciphertext: 12 + 16 = 28 bytes.
constexpr std::size_t kMinimumSize = util::kGcmNonceSize + util::kGcmTagSize;
// A handful of settings, times and a salt, sealed: a file larger than this is
// not one the program wrote.
constexpr std::uint64_t kMaxMetadataFileBytes = std::uint64_t{1} << 20;

// The order matters for the array form, where a value is known by its position only.
constexpr std::array<std::string_view, 3> kScheduleNames{"auto_enabled", "interval_hours", "cloud_auto_enabled"};

// One mutex for the whole process, whatever the path, created on first use. Other processes are
// not held back by it.
std::mutex& update_turn() {
  static std::mutex m;
  return m;
}

}  // namespace

std::expected<ScheduleConfig, std::string> ScheduleConfig::from_json(const json::Json& j) {
  // A two-element array such as [true, 24] becomes [true, 24, true] and is read again; with three
  // elements it cannot enter this branch twice.
  if (j.is_array() && j.size() == 2) {
    json::Json full = j;
    full.push_back(true);
    return from_json(full);
  }
  json::RecordReader r(j, "ScheduleConfig", kScheduleNames);
  ScheduleConfig s;
  r.required("auto_enabled", s.auto_enabled);
  r.required("interval_hours", s.interval_hours);
  // Only an object without the member skips this read and keeps the default of true. A member that
  // is present, even as null, goes through the reader and its type check.
  if (!j.is_object() || j.contains("cloud_auto_enabled")) r.required("cloud_auto_enabled", s.cloud_auto_enabled);
  return r.finish(s);
}

std::filesystem::path metadata_path(const std::filesystem::path& db_path) {
  return db::path_with_suffix(db_path, ".bkm");
}

BackupMetadata new_backup_metadata() {
  BackupMetadata m;
  const auto salt = util::random_secret<32>();
  m.salt_backup = util::base64_encode(salt.span());
  return m;
}

std::expected<std::optional<BackupMetadata>, std::string> load_metadata(const std::filesystem::path& path,
                                                                        const util::Key32& backup_key) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) return std::optional<BackupMetadata>{};
  auto read = util::read_regular_file_bytes(path, kMaxMetadataFileBytes);
  // The file may vanish between the existence check and the read; that counts as no file, not as
  // an error.
  if (!read && read.error().missing()) return std::optional<BackupMetadata>{};
  if (!read) return std::unexpected("read .bkm: " + read.error().cause());
  std::vector<std::uint8_t>& bytes = *read;
  if (bytes.size() < kMinimumSize) return std::unexpected(std::string("bkm file too short"));
  // The size check above keeps this subtraction from wrapping around. For a 128-byte file n is
  // 100: the nonce fills bytes 0 to 11, the ciphertext 12 to 111 and the tag 112 to 127.
  const std::size_t n = bytes.size() - kMinimumSize;
  std::span<std::uint8_t> body(bytes.data() + util::kGcmNonceSize, n);
  if (!util::aes_gcm_decrypt_in_place(backup_key, std::span<const std::uint8_t, 12>(bytes.data(), 12), kMetadataLabel,
                                      body,
                                      std::span<const std::uint8_t, 16>(bytes.data() + util::kGcmNonceSize + n, 16))) {
    return std::unexpected(std::string("bkm decryption failed (wrong key or corrupted)"));
  }
  // Decryption was done in place, so body now views the plain JSON inside bytes. Parsing comes
  // after the tag check, so altered content is refused before the parser sees it.
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!parsed) return std::unexpected("bkm json parse error: " + parsed.error());
  auto record = json::decode<BackupMetadata>(*parsed);
  if (!record) return std::unexpected("bkm json parse error: " + record.error());
  return std::optional<BackupMetadata>(std::move(*record));
}

std::expected<void, std::string> save_metadata(const std::filesystem::path& path, const BackupMetadata& record,
                                               const util::Key32& backup_key) {
  const std::string text = json::compact(json::encode(record));
  std::vector<std::uint8_t> file(util::kGcmNonceSize);
  // Must run while the buffer holds nothing but the nonce, since it fills the whole vector. Each
  // save needs a new nonce: repeating one under the same key breaks AES-GCM.
  util::fill_random(file);
  file.insert(file.end(), text.begin(), text.end());
  std::array<std::uint8_t, util::kGcmTagSize> tag{};
  // The spans are taken after the text is appended, because that insert may move the buffer. The
  // label must match the one load_metadata() passes, or the tag check fails there.
  if (auto sealed =
          util::aes_gcm_encrypt_in_place(backup_key, std::span<const std::uint8_t, 12>(file.data(), 12), kMetadataLabel,
                                         std::span(file.data() + util::kGcmNonceSize, text.size()), tag);
      !sealed) {
    return std::unexpected("bkm encryption: " + sealed.error());
  }
  file.insert(file.end(), tag.begin(), tag.end());
  if (auto w = util::write_atomic(path, file); !w) return std::unexpected("write_atomic .bkm: " + w.error().message());
  return {};
}

std::expected<BackupMetadata, MetadataUpdateError> update_metadata(const std::filesystem::path& path,
                                                                   const util::Key32& backup_key,
                                                                   const std::function<void(BackupMetadata&)>& change) {
  // Held from the load to the end of the save, so no other update can slip in between and be lost.
  // The mutex is not recursive: `change` runs under it and must not call update_metadata().
  std::lock_guard turn(update_turn());
  auto loaded = load_metadata(path, backup_key);
  // A load error returns before `change` runs and before anything is written; the stage tells the
  // caller which half failed.
  if (!loaded) return std::unexpected(MetadataUpdateError{MetadataUpdateError::Stage::Load, std::move(loaded.error())});
  BackupMetadata record = *loaded ? std::move(**loaded) : new_backup_metadata();
  change(record);
  if (auto saved = save_metadata(path, record, backup_key); !saved) {
    return std::unexpected(MetadataUpdateError{MetadataUpdateError::Stage::Save, std::move(saved.error())});
  }
  return record;
}

}  // namespace tolvarin::backup
