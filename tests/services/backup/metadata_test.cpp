// The sealed backup metadata file and the status read from it.
#include "services/backup/metadata.h"

#include <gtest/gtest.h>

#include <thread>

#include "services/backup/status.h"
#include "support/temp_dir.h"
#include "util/aes_gcm.h"
#include "util/random.h"

namespace tolvarin::backup {
namespace {
namespace fs = std::filesystem;

// Seals `json` the way save_metadata does, to test what the reader accepts.
void seal_text(const fs::path& path, const util::Key32& key, std::string_view json_text) {
  // The file is a 12-byte nonce, the ciphertext, then a 16-byte tag, so even an empty text gives
  // 28 bytes. That gets the empty case below past the length check and as far as the JSON parser.
  std::vector<std::uint8_t> file(12);
  util::fill_random(file);
  file.insert(file.end(), json_text.begin(), json_text.end());
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(util::aes_gcm_encrypt_in_place(key, std::span<const std::uint8_t, 12>(file.data(), 12), "tolvarin:bkm:v1",
                                             std::span(file.data() + 12, json_text.size()), tag));
  // Appended after the encryption, since growing the vector may move its buffer and the spans
  // above point into it.
  file.insert(file.end(), tag.begin(), tag.end());
  test::write_file(path, std::string(file.begin(), file.end()));
}

class Metadata : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Members are built in the order they are declared, so dir must stay above path.
  fs::path path = metadata_path(dir / "a.db3");
  util::Key32 key = util::random_secret<32>();
};

TEST_F(Metadata, LivesBesideTheDatabaseAndIsAbsentUntilTheFirstUpdate) {
  EXPECT_EQ(path, dir / "a.db3.bkm");
  // A missing file is a success that holds nothing, not an error.
  auto none = load_metadata(path, key);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto first = update_metadata(path, key, [](BackupMetadata& m) { m.schedule.interval_hours = 168; });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->version, 1);
  // A salt of 32 bytes takes 11 groups of 4 characters in base64, which makes 44.
  EXPECT_EQ(first->salt_backup.size(), 44u);
  auto second = update_metadata(path, key, [](BackupMetadata& m) { m.last_backup_at = 7; });
  ASSERT_TRUE(second.has_value());
  // The salt is drawn when the metadata is first made; later updates keep it, together with the
  // fields they do not touch.
  EXPECT_EQ(second->salt_backup, first->salt_backup);
  EXPECT_EQ(second->schedule.interval_hours, 168u);
}

TEST_F(Metadata, ReadsWhatTheFormatAllowsAndRefusesTheRest) {
  // Has no braces, no last_backup_at and no schedule, so each case can add, repeat or leave out
  // what it tests.
  const std::string base = R"("version":1,"salt_backup":"s","last_backup_id":null,"last_backup_type":null,)"
                           R"("include":{"db":true,"invoices":true,"attachments":false})";
  struct Case {
    std::string json;
    std::string error;  // empty: it loads
  };
  // last_backup_at and cloud_auto_enabled may be left out and an unknown field is skipped, but
  // null does not stand in for a boolean. The array form gives the seven members by position, and
  // a short array is refused.
  const Case cases[] = {
      {"{" + base + R"(,"last_backup_at":null,"schedule":{"auto_enabled":true,"interval_hours":12}})", ""},
      {"{" + base + R"(,"extra":[1],"schedule":{"auto_enabled":true,"interval_hours":12,"cloud_auto_enabled":false}})",
       ""},
      {R"([1,"s",null,5,"full",[false,24],[true,true,true]])", ""},
      {"{" + base + R"(,"schedule":{"auto_enabled":true,"interval_hours":12,"cloud_auto_enabled":null}})",
       "bkm json parse error: invalid type: null, expected a boolean"},
      {"{" + base + "}", "bkm json parse error: missing field `schedule`"},
      {"{" + base + R"(,"schedule":{"auto_enabled":true,"interval_hours":-1}})", "bkm json parse error: invalid value"},
      {"{" + base + R"(,"version":2,"schedule":{"auto_enabled":true,"interval_hours":1}})",
       "bkm json parse error: duplicate field `version`"},
      {R"([1,"s",null])", "bkm json parse error: invalid length 3, expected struct Manifest with 7 elements"},
      {"", "bkm json parse error: "},
  };
  for (const auto& c : cases) {
    seal_text(path, key, c.json);
    auto loaded = load_metadata(path, key);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << c.json << " " << (loaded ? "" : loaded.error());
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.json;
      EXPECT_TRUE(loaded.error().starts_with(c.error)) << c.json << " gave " << loaded.error();
    }
  }
  seal_text(path, key, R"([1,"s",null,5,"full",[false,24],[true,true,true]])");
  // The schedule [false,24] has two elements, so its third, cloud_auto_enabled, falls back to true
  // even though automatic backups are off.
  EXPECT_TRUE((*load_metadata(path, key))->schedule.cloud_auto_enabled);
}

TEST_F(Metadata, ADamagedOrForeignFileFailsEveryReadAndIsNeverOverwritten) {
  ASSERT_TRUE(save_metadata(path, new_backup_metadata(), key).has_value());
  const std::string sealed = test::read_file(path);
  EXPECT_EQ(load_metadata(path, util::random_secret<32>()).error(), "bkm decryption failed (wrong key or corrupted)");
  // The nonce and tag alone take 12 + 16 = 28 bytes, so 27 is one too few.
  test::write_file(path, sealed.substr(0, 27));
  EXPECT_EQ(load_metadata(path, key).error(), "bkm file too short");
  std::string flipped = sealed;
  // Byte 15 lies past the 12-byte nonce, in the ciphertext.
  flipped[15] ^= 1;
  test::write_file(path, flipped);
  auto update = update_metadata(path, key, [](BackupMetadata&) {});
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().stage, MetadataUpdateError::Stage::Load);
  // The update stops at the load and writes nothing. Starting over from new metadata instead would
  // replace the salt and the rest of a file that may merely belong to another key.
  EXPECT_EQ(test::read_file(path), flipped);
}

// An update loads the file, changes one field and saves the whole, so two that overlapped would
// let one write back the other's old value. Each thread sets a field the other leaves alone, which
// makes such a loss visible.
TEST_F(Metadata, UpdatesFromTwoThreadsNeverUndoEachOther) {
  ASSERT_TRUE(save_metadata(path, new_backup_metadata(), key).has_value());
  std::thread schedule([&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(update_metadata(path, key, [&](BackupMetadata& m) { m.schedule.interval_hours = 168; }));
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(update_metadata(path, key, [&](BackupMetadata& m) { m.last_backup_at = i; }));
  }
  schedule.join();
  auto last = load_metadata(path, key);
  ASSERT_TRUE(last && *last);
  // The loop above ends with 199 and the other thread never sets this field, so a smaller number
  // means a stale copy was saved last.
  EXPECT_EQ((*last)->last_backup_at, 199);
  EXPECT_EQ((*last)->schedule.interval_hours, 168u);
}

TEST(BackupStatusRules, NextBackupOnlyWhenAutomaticAndAfterAFirstBackup) {
  BackupMetadata m = new_backup_metadata();
  // The schedule is automatic by default, as the next checks show; what is missing here is a first
  // backup to count from.
  EXPECT_EQ(next_backup_at(m), std::nullopt);
  m.last_backup_at = 1000;
  m.schedule.interval_hours = 12;
  // Hours become seconds: 1000 + 43200 = 44200.
  EXPECT_EQ(next_backup_at(m), 1000 + 12 * 3600);
  m.schedule.interval_hours = 168;
  EXPECT_EQ(next_backup_at(m), 1000 + 168 * 3600);
  m.schedule.auto_enabled = false;
  EXPECT_EQ(next_backup_at(m), std::nullopt);
}

TEST(BackupStatusRules, AnyLockInAFailureIsADeferral) {
  // The four letters are found in any case and inside other words, so "unlock" counts, and the
  // whole text is replaced. "Lo ck" does not match and comes back unchanged.
  for (const char* text : {"database is locked", "DATABASE LOCKED", "could not unlock", "Verrouillage LoCk"}) {
    EXPECT_EQ(normalize_lock_error(text), "database locked") << text;
  }
  for (const char* text : {"VACUUM INTO failed: disk I/O error", "Lo ck"}) {
    EXPECT_EQ(normalize_lock_error(text), text);
  }
}

}  // namespace
}  // namespace tolvarin::backup
