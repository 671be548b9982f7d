// The encrypted archive: its header checks, its authentication, and the
// compressed tar of a staging folder read back through the streams.
#include "services/backup/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/unique_fd.h"

namespace tolvarin::backup {
namespace {

// Copies the text byte for byte without a closing zero; an accented letter in UTF-8 counts as two.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(BkzArchive, EmptyPlaintextIsExactly84BytesAndReadsBack) {
  const auto key = util::random_secret<32>();
  BkzHeader header;
  header.created_at = 1767225600;
  header.backup_type = 1;
  auto file = bkz_encrypt(key, {}, header);
  ASSERT_TRUE(file.has_value()) << file.error();
  // With nothing to seal, the file is as small as a valid one can be: the next test cuts one to 83
  // bytes and sees it refused for its length.
  EXPECT_EQ(file->size(), kBkzMinimumSize);
  auto plain = bkz_decrypt(key, *file);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_TRUE(plain->plaintext.empty());
  EXPECT_EQ(plain->header.created_at, header.created_at);
  EXPECT_EQ(plain->header.backup_type, 1);
}

// Each case spoils a fresh copy of one good file in a single place, so the message shows which
// check refused it.
TEST(BkzArchive, RefusesWhatItCannotTrustInItsOrderOfChecks) {
  const auto key = util::random_secret<32>();
  auto good = bkz_encrypt(key, bytes_of("le contenu de l'archive"), BkzHeader{});
  ASSERT_TRUE(good.has_value());
  struct Case {
    const char* what;
    // 0xffff is no real offset either: it selects the last byte of the file, which belongs to the
    // tag.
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
      // Ciphertext depends on the random key, so a fixed value could equal the byte already there
      // and leave the file good; flipping a bit always changes it.
      file[c.offset] ^= 0x80;
    } else {
      file[c.offset] = c.value;
    }
    auto read = bkz_decrypt(key, file);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error(), c.expected) << c.what;
  }
  // A wrong key and a damaged file give the same message, so a caller cannot tell them apart by
  // it.
  EXPECT_EQ(bkz_decrypt(util::random_secret<32>(), *good).error(), "bkz decryption failed (wrong key or corrupted)");
}

TEST(BkzArchive, UnauthenticatedHeaderFieldsDoNotStopDecryptionAndNoncesAreFresh) {
  const auto key = util::random_secret<32>();
  auto a = bkz_encrypt(key, bytes_of("même texte"), BkzHeader{});
  auto b = bkz_encrypt(key, bytes_of("même texte"), BkzHeader{});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Decryption takes these bytes as they stand, even the length field, and the test fixes that as
  // part of the format. XOR with a nonzero value makes sure each byte really changes.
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
  // The two regular files are listed, not the four folders that hold them, and their names leave
  // out the top folder that the tar puts first.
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
  // A tar block is 512 bytes, so the last 1024 are the two end blocks; the size check above keeps
  // the subtraction inside the buffer.
  EXPECT_TRUE(std::all_of(tar->end() - 1024, tar->end(), [](std::uint8_t b) { return b == 0; }));
}

// A backup told to stop (the session is locked) gives up its sealing before
// the next block: the lock waits for one block, not for the practice.
TEST(StagingTar, SealingToldToStopWritesNoMoreBlocks) {
  test::TempDir dir;
  // Each turn appends 64 hex digits hashed from the current length, so the text is the same on
  // each run and reaches exactly 3145728 bytes after 49152 turns.
  std::string database;
  while (database.size() < (std::size_t{3} << 20)) database += util::sha256_hex(std::to_string(database.size()));
  test::write_file(dir / "quenterra.db3", database);
  const std::vector<ArchiveItem> items{{"db/quenterra.db3", dir / "quenterra.db3", false, false}};
  const auto path = dir / "sealed.bkz";
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  // Set before the call, so the result does not depend on timing between threads.
  const std::atomic<bool> stop{true};
  auto sealed = seal_tree_tar_into(fd.get(), items, "backup-1767225600", util::random_secret<32>(), BkzHeader{}, &stop);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error(), kSealCancelled);
  // The header's bytes are already in the file when the stop is seen, but no ciphertext follows
  // them.
  EXPECT_EQ(std::filesystem::file_size(path), kBkzHeaderSize);
}

// Makes one archive in two ways, block by block into a descriptor and whole in memory, then
// compares them. A change to the tar, the compression or the header on one path alone fails here.
TEST(StagingTar, SealedAsItIsWrittenItIsTheArchiveSealedWhole) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "invoices" / "2025-01");
  // Larger than the blocks it goes through, and hardly compressible (as an
  // encrypted database is).
  std::string database;
  while (database.size() < (std::size_t{3} << 20)) database += util::sha256_hex(std::to_string(database.size()));
  test::write_file(dir / "quenterra.db3", database);
  test::write_file(dir / "invoices" / "2025-01" / "F-1.pdf", "%PDF facture");
  const std::vector<ArchiveItem> items{{"db/quenterra.db3", dir / "quenterra.db3", false, false},
                                       {"files/invoices", dir / "invoices", true, true}};
  const auto key = util::random_secret<32>();
  BkzHeader header;
  header.created_at = 1767225600;

  // Behind a prefix, as in a container.
  const auto path = dir / "sealed.bkz";
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  // Leaves the descriptor at offset 6, and sealing starts from there; no argument passes that
  // offset on.
  ASSERT_EQ(::write(fd.get(), "PREFIX", 6), 6);
  auto sealed = seal_tree_tar_into(fd.get(), items, "backup-1767225600", key, header);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  const std::string written = test::read_file(path);
  ASSERT_EQ(written.size(), 6 + sealed->size);
  std::vector<std::uint8_t> file(written.begin() + 6, written.end());

  // The whole archive made at once, for the same items.
  auto whole = compress_tree_tar(items, "backup-1767225600", kBkzHeaderSize);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(sealed->files.size(), whole->files.size());
  for (std::size_t i = 0; i < whole->files.size(); ++i) {
    EXPECT_EQ(sealed->files[i].name, whole->files[i].name);
    EXPECT_EQ(sealed->files[i].sha256, whole->files[i].sha256);
  }
  // The third argument above left kBkzHeaderSize bytes free at the front for the header. Sealing
  // overwrites the plaintext, so it works on a copy and whole->bytes stays intact for the
  // comparison further down.
  std::vector<std::uint8_t> expected = whole->bytes;
  ASSERT_TRUE(bkz_seal_in_place(key, expected, header).has_value());
  ASSERT_EQ(file.size(), expected.size());
  // Byte for byte but for the nonce (fresh for each sealing) and what it
  // changes: the ciphertext and the tag.
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 48, expected.begin()));
  // The nonce fills bytes 48 to 59, so the header is compared on both sides of it.
  EXPECT_TRUE(std::equal(file.begin() + 60, file.begin() + kBkzHeaderSize, expected.begin() + 60));

  // Read back in blocks where it lies: authentic, and the same plaintext.
  const BkzRegion region{path, 6, sealed->size};
  auto authentic = bkz_authenticate(key, region);
  ASSERT_TRUE(authentic.has_value()) << authentic.error();
  EXPECT_EQ(authentic->created_at, header.created_at);
  // Each call gives the next piece; an empty piece means the end, and a failure comes back as an
  // error.
  auto read = bkz_plaintext_reader(key, region);
  std::vector<std::uint8_t> plain;
  for (;;) {
    auto piece = read();
    ASSERT_TRUE(piece.has_value()) << piece.error();
    if (piece->empty()) break;
    plain.insert(plain.end(), piece->begin(), piece->end());
  }
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), whole->bytes.begin() + kBkzHeaderSize, whole->bytes.end()));
  EXPECT_EQ(plain.size(), whole->bytes.size() - kBkzHeaderSize);

  // One byte changed anywhere: refused, at the latest once the last piece is read.
  for (const std::size_t at : {std::size_t{6} + kBkzHeaderSize + 5, written.size() / 2, written.size() - 1}) {
    // Starting again from the good bytes keeps to one change per turn: near the front of the
    // ciphertext, halfway through the file, and in its last byte.
    std::string altered = written;
    altered[at] ^= 0x01;
    test::write_file(path, altered);
    EXPECT_EQ(bkz_authenticate(key, region).error(), "bkz decryption failed (wrong key or corrupted)") << at;
    auto reader = bkz_plaintext_reader(key, region);
    // Starts out as a valid but empty span, which looks like the end of the archive; hence a do
    // loop, which reads before it tests.
    std::expected<std::span<const std::uint8_t>, std::string> piece;
    // Pieces may be handed out before the refusal, so what was read counts as authentic only once
    // the empty piece has come.
    do {
      piece = reader();
    } while (piece && !piece->empty());
    ASSERT_FALSE(piece.has_value()) << at;
    EXPECT_EQ(piece.error(), "bkz decryption failed (wrong key or corrupted)") << at;
  }
}

TEST(StagingTar, DecompressionStopsAtItsLimitAndAtACutFrame) {
  std::vector<std::uint8_t> big(1 << 20, 'a');
  auto packed = zstd_compress(big);
  ASSERT_TRUE(packed.has_value());
  // The limit is inclusive: 1048576 bytes pass under a limit of 1048576 and fail under 1048575.
  EXPECT_TRUE(decompress_archive(*packed, big.size()).has_value());
  EXPECT_EQ(decompress_archive(*packed, big.size() - 1).error(), std::string(kArchiveTooLarge));
  // Without its last three bytes the frame never finishes, which must be an error and not a
  // shorter result.
  std::vector<std::uint8_t> cut(packed->begin(), packed->end() - 3);
  auto broken = decompress_archive(cut);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("zstd decompress: ")) << broken.error();
}

}  // namespace
}  // namespace tolvarin::backup
