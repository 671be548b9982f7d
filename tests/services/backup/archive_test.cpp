// The encrypted archive: its header checks, its authentication, and the
// compressed tar of a staging folder read back through the streams.
#include "services/backup/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/random.h"
#include "util/sha256.h"

namespace tolvarin::backup {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(BkzArchive, EmptyPlaintextIsExactly84BytesAndReadsBack) {
  const auto key = util::random_secret<32>();
  BkzHeader header;
  header.created_at = 1767225600;
  header.backup_type = 1;
  auto file = bkz_encrypt(key, {}, header);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->size(), kBkzMinimumSize);
  auto plain = bkz_decrypt(key, *file);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_TRUE(plain->plaintext.empty());
  EXPECT_EQ(plain->header.created_at, header.created_at);
  EXPECT_EQ(plain->header.backup_type, 1);
}

TEST(BkzArchive, RefusesWhatItCannotTrustInItsOrderOfChecks) {
  const auto key = util::random_secret<32>();
  auto good = bkz_encrypt(key, bytes_of("le contenu de l'archive"), BkzHeader{});
  ASSERT_TRUE(good.has_value());
  struct Case {
    const char* what;
    std::size_t offset;  // byte changed (SIZE_MAX: cut to 83 bytes)
    std::uint8_t value;
    std::string expected;
  };
  const Case cases[] = {
      {"too short", SIZE_MAX, 0, "bkz too short: 83 bytes"},
      {"magic", 0, 'X', "invalid BKZ magic"},
      {"version", 4, 2, "unsupported BKZ version: 2"},
      {"type", 5, 2, "unknown backup type: 2"},
      {"ciphertext", kBkzHeaderSize + 3, 0, "bkz decryption failed (wrong key or corrupted)"},
      {"tag", 0xffff, 0, "bkz decryption failed (wrong key or corrupted)"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> file = *good;
    if (c.offset == SIZE_MAX) {
      file.resize(83);
    } else if (c.offset == 0xffff) {
      file.back() ^= 0x01;
    } else if (c.offset == kBkzHeaderSize + 3) {
      file[c.offset] ^= 0x80;
    } else {
      file[c.offset] = c.value;
    }
    auto read = bkz_decrypt(key, file);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error(), c.expected) << c.what;
  }
  EXPECT_EQ(bkz_decrypt(util::random_secret<32>(), *good).error(), "bkz decryption failed (wrong key or corrupted)");
}

TEST(BkzArchive, UnauthenticatedHeaderFieldsDoNotStopDecryptionAndNoncesAreFresh) {
  const auto key = util::random_secret<32>();
  auto a = bkz_encrypt(key, bytes_of("même texte"), BkzHeader{});
  auto b = bkz_encrypt(key, bytes_of("même texte"), BkzHeader{});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (std::size_t offset : {8u, 20u, 40u, 61u}) a->at(offset) ^= 0x5a;  // created_at, reserved, length
  auto read = bkz_decrypt(key, *a);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(std::string(read->plaintext.begin(), read->plaintext.end()), "même texte");
}

TEST(StagingTar, TopFolderFirstThenTheTreeAndTheHashesOfEveryFile) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "db");
  std::filesystem::create_directories(dir / "files" / "invoices" / "2025-01");
  test::write_file(dir / "db" / "quenterra.db3", "database bytes");
  test::write_file(dir / "files" / "invoices" / "2025-01" / "F-1.pdf", "%PDF facture");
  auto tree = compress_staging_tar(dir.path(), "backup-1767225600");
  ASSERT_TRUE(tree.has_value()) << tree.error();
  ASSERT_EQ(tree->files.size(), 2u);
  EXPECT_EQ(tree->files[0].name, "db/quenterra.db3");
  EXPECT_EQ(tree->files[0].sha256, util::sha256_hex("database bytes"));
  EXPECT_EQ(tree->files[1].name, "files/invoices/2025-01/F-1.pdf");
  EXPECT_EQ(tree->files[1].size, 12u);

  auto tar = decompress_archive(tree->bytes);
  ASSERT_TRUE(tar.has_value()) << tar.error();
  // The first header names the top folder.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tar->data())), "backup-1767225600/");
  // The archive ends with two zero blocks.
  ASSERT_GE(tar->size(), 1024u);
  EXPECT_TRUE(std::all_of(tar->end() - 1024, tar->end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(StagingTar, DecompressionStopsAtItsLimitAndAtACutFrame) {
  std::vector<std::uint8_t> big(1 << 20, 'a');
  auto packed = zstd_compress(big);
  ASSERT_TRUE(packed.has_value());
  EXPECT_TRUE(decompress_archive(*packed, big.size()).has_value());
  EXPECT_EQ(decompress_archive(*packed, big.size() - 1).error(), std::string(kArchiveTooLarge));
  std::vector<std::uint8_t> cut(packed->begin(), packed->end() - 3);
  auto broken = decompress_archive(cut);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("zstd decompress: ")) << broken.error();
}

}  // namespace
}  // namespace tolvarin::backup
