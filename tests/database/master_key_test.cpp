// The master-key file: its frozen layout, the Argon2id parameters, every
// refusal in its order, and the files it must (and must not) open.
#include "database/master_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "seal_reference.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using tolvarin::test::as_string;
using tolvarin::test::build_mkw;
using tolvarin::test::Bytes;
using tolvarin::test::bytes_of;
using tolvarin::test::counting_bytes;
using tolvarin::test::kRefWriteCosts;
using tolvarin::test::put_le32;
using tolvarin::test::RefCosts;
using tolvarin::test::TempDir;
using tolvarin::util::Key32;
namespace db = tolvarin::db;

// The key is fixed, so an image built from it can be compared byte for byte between runs. The span
// has a fixed extent of 32, so the buffer must hold that many bytes.
Key32 wrap_test_key() {
  const Bytes b = counting_bytes(32, 0xA0);
  return Key32(std::span<const std::uint8_t, 32>(b.data(), 32));
}

using tolvarin::test::key_bytes;

// The lengths are those of the file's fields: 16 bytes of salt at offset 20 and 12 of nonce at
// offset 36. With both fixed, the reference image comes out the same each time.
const Bytes kWrapSalt = counting_bytes(16, 0x10);
const Bytes kWrapNonce = counting_bytes(12, 0x40);
constexpr std::string_view kPassword = "correct horse battery staple";

// The result only points into `b`, so `b` must outlive it and hold at least 16 bytes. A shorter
// buffer is not caught here.
std::span<const std::uint8_t, 16> salt16(const Bytes& b) { return std::span<const std::uint8_t, 16>(b.data(), 16); }

// One valid image, built by the independent writer, that the refusal table
// damages field by field.
const Bytes& reference_image() {
  // Built at the first call and then kept, so the Argon2 derivation behind it is paid for once.
  // The callers get a const reference and must copy before changing a byte.
  static const Bytes image = build_mkw(key_bytes(wrap_test_key()), kPassword, kRefWriteCosts, kWrapSalt, kWrapNonce);
  return image;
}

TEST(MasterKeyFile, WrappingKeyIsArgon2idAtTheWrittenCosts) {
  // A wrong memory, pass or lane count, Argon2 variant or version all give
  // another key than libargon2's Argon2id at 47104 KiB, 1 pass, 1 lane.
  for (std::string_view password :
       {std::string_view(""), kPassword, std::string_view("pässwört "), std::string_view(" leading and trailing ")}) {
    SCOPED_TRACE(std::string(password));
    // The empty password is a valid input, and blanks at either end and non-ASCII bytes count as
    // they stand: trimming or normalizing the password first would give another key than the
    // reference.
    auto derived = db::derive_wrapping_key(password, salt16(kWrapSalt));
    ASSERT_TRUE(derived) << derived.error();
    EXPECT_EQ(key_bytes(*derived), tolvarin::test::reference_argon2id(bytes_of(password), kWrapSalt, {47104, 1, 1}));
  }
}

TEST(MasterKeyFile, WrapLaysOutEveryFieldAtItsOffset) {
  auto image = db::wrap_master_key(wrap_test_key(), kPassword, salt16(kWrapSalt));
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->size(), 96u);
  const Bytes got(image->begin(), image->end());

  // Four bytes of magic ("MKW1"), then version, kdf and aead, each 1, and a reserved 0. Three
  // little-endian 32-bit costs follow: 00 B8 00 00 is 0xB800, or 47104 KiB, then 1 pass and 1
  // lane. That makes 20 bytes, so the salt starts at offset 20.
  const Bytes header = {0x4D, 0x4B, 0x57, 0x31, 0x01, 0x01, 0x01, 0x00, 0x00, 0xB8,
                        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 20), header);
  EXPECT_EQ(Bytes(got.begin() + 20, got.begin() + 36), kWrapSalt);
  // The nonce is drawn inside; everything else follows from it.
  const Bytes nonce(got.begin() + 36, got.begin() + 48);
  // Putting the drawn nonce into the independent writer makes the whole image predictable. This
  // covers the last 48 bytes too, from offset 48 to 95: the 32-byte key encrypted, then its
  // 16-byte tag.
  EXPECT_EQ(got, build_mkw(key_bytes(wrap_test_key()), kPassword, kRefWriteCosts, kWrapSalt, nonce));
}

TEST(MasterKeyFile, WriteReplacesTheSideFileWithFreshSaltAndNonceAndBothOpen) {
  TempDir dir;
  const auto db_path = dir / "quenterra.db3";
  // The suffix is appended to the full file name and does not replace the extension: quenterra.db3
  // gives quenterra.db3.mkw.
  const auto mkw = std::filesystem::path(db_path.string() + ".mkw");
  EXPECT_EQ(db::master_key_path(db_path), mkw);

  ASSERT_TRUE(db::write_master_key_file(db_path, wrap_test_key(), kPassword));
  const std::string first = tolvarin::test::read_file(mkw);
  // Key and password are the same as in the first write, so a salt or nonce that differs can only
  // come from a new draw.
  ASSERT_TRUE(db::write_master_key_file(db_path, wrap_test_key(), kPassword));
  const std::string second = tolvarin::test::read_file(mkw);

  ASSERT_EQ(first.size(), 96u);
  ASSERT_EQ(second.size(), 96u);
  EXPECT_NE(first.substr(20, 16), second.substr(20, 16)) << "salt must be new at every write";
  EXPECT_NE(first.substr(36, 12), second.substr(36, 12)) << "nonce must be new at every write";
  EXPECT_FALSE(std::filesystem::exists(mkw.string() + ".tmp"));

  // The first image is no longer on disk, yet it opens from its own bytes: each image carries the
  // salt, nonce and costs it needs, and a later write does not invalidate an earlier copy.
  auto from_memory = db::unwrap_master_key(bytes_of(first), kPassword);
  ASSERT_TRUE(from_memory) << from_memory.error();
  EXPECT_EQ(*from_memory, wrap_test_key());
  auto from_file = db::load_master_key(db_path, kPassword);
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(*from_file, wrap_test_key());
}

TEST(MasterKeyFile, OpensFilesSealedWithOtherAcceptedCosts) {
  struct Case {
    const char* name;
    RefCosts costs;
  };
  // The last two entries sit on the upper limits: 4 * 47104 = 188416 KiB, 8 passes and 4 lanes are
  // still accepted, while the refusal table below goes one beyond each. The reader must therefore
  // derive with the costs stored in the file, not with the ones it writes itself.
  const Case cases[] = {
      {"the written costs", {47104, 1, 1}},
      {"a smaller memory with two passes", {19456, 2, 1}},
      {"four times the written memory", {4 * 47104, 1, 1}},
      {"eight passes over four lanes", {8192, 8, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = build_mkw(key_bytes(wrap_test_key()), kPassword, c.costs, kWrapSalt, kWrapNonce);
    auto key = db::unwrap_master_key(image, kPassword);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, wrap_test_key());
  }

  Bytes reserved = reference_image();
  // The byte is neither checked nor bound to the tag, so an image with another value here still
  // opens. A changed cost, by contrast, gives another wrapping key and fails.
  reserved[7] = 0x5A;  // plays no part
  auto key = db::unwrap_master_key(reserved, kPassword);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, wrap_test_key());
}

TEST(MasterKeyFile, RefusalsComeInTheirOrderWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string_view password;
    std::string expected;
  };
  // These helpers return a lambda that runs long after they have ended, so it must capture their
  // parameters by value.
  auto set = [](std::size_t at, std::uint8_t v) { return [=](Bytes& b) { b[at] = v; }; };
  auto costs = [](std::uint32_t m, std::uint32_t t, std::uint32_t p) {
    return [=](Bytes& b) {
      put_le32(b, 8, m);
      put_le32(b, 12, t);
      put_le32(b, 16, p);
    };
  };
  // Toggling a bit is certain to change the byte whatever it held, which matters for salt,
  // ciphertext and tag, where a fixed value might happen to equal the old one.
  auto flip = [](std::size_t at) { return [=](Bytes& b) { b[at] ^= 0x01; }; };
  const std::string params = "argon2 params error: ";

  // Entries with several faults at once pin the order of the checks, since only the first one met
  // is reported. The smallest memory is 8 KiB per lane: 15 KiB for 2 lanes falls short of 16. The
  // entries from "wrong password" on pass every check of the header and fail only at decryption,
  // so they share one text. At 47105 KiB Argon2 fills no more memory than at 47104, but it hashes
  // the requested figure into its start value, so the key still differs.
  const std::vector<Case> cases = {
      {"empty", [](Bytes& b) { b.clear(); }, kPassword, "invalid .mkw size: expected 96, got 0"},
      {"one byte short", [](Bytes& b) { b.pop_back(); }, kPassword, "invalid .mkw size: expected 96, got 95"},
      {"one byte long", [](Bytes& b) { b.push_back(0); }, kPassword, "invalid .mkw size: expected 96, got 97"},
      {"magic before version",
       [](Bytes& b) {
         b[3] = '2';
         b[4] = 2;
       },
       kPassword, "invalid .mkw magic"},
      {"magic is case-sensitive", [](Bytes& b) { b[0] = 'm'; }, kPassword, "invalid .mkw magic"},
      {"version before kdf",
       [](Bytes& b) {
         b[4] = 2;
         b[5] = 2;
       },
       kPassword, "unsupported .mkw version: 2"},
      {"version 0", set(4, 0), kPassword, "unsupported .mkw version: 0"},
      {"kdf before aead",
       [](Bytes& b) {
         b[5] = 2;
         b[6] = 2;
       },
       kPassword, "unsupported kdf_id: 2"},
      {"aead 0", set(6, 0), kPassword, "unsupported aead_id: 0"},
      {"aead 255 before the costs",
       [&](Bytes& b) {
         // Zero costs would give "memory cost is too small" if they were looked at first, so the
         // aead text proves which check comes earlier.
         b[6] = 255;
         costs(0, 0, 0)(b);
       },
       kPassword, "unsupported aead_id: 255"},
      {"memory 0 before time 0", costs(0, 0, 1), kPassword, params + "memory cost is too small"},
      {"memory 7", costs(7, 1, 1), kPassword, params + "memory cost is too small"},
      {"memory below 8 per lane", costs(15, 1, 2), kPassword, params + "memory cost is too small"},
      {"time 0 before lanes 0", costs(47104, 0, 0), kPassword, params + "time cost is too small"},
      {"lanes 0", costs(47104, 1, 0), kPassword, params + "not enough threads"},
      // 8 x 2^29 wraps to 0 modulo 2^32, so the memory test passes.
      {"2^29 lanes", costs(47104, 1, 1u << 29), kPassword, params + "too many threads"},
      {"memory above four times the written", costs(4 * 47104 + 1, 1, 1), kPassword,
       params + "memory cost is too large"},
      {"memory at the 32-bit limit", costs(0xFFFFFFFF, 1, 1), kPassword, params + "memory cost is too large"},
      {"nine passes", costs(47104, 9, 1), kPassword, params + "time cost is too large"},
      {"passes at the 32-bit limit", costs(47104, 0xFFFFFFFF, 1), kPassword, params + "time cost is too large"},
      {"five lanes", costs(47104, 1, 5), kPassword, params + "too many threads"},
      {"wrong password", [](Bytes&) {}, "correct horse battery stapl", "invalid password"},
      {"password with one trailing blank", [](Bytes&) {}, "correct horse battery staple ", "invalid password"},
      {"first salt bit", flip(20), kPassword, "invalid password"},
      {"last salt byte", flip(35), kPassword, "invalid password"},
      {"nonce", flip(40), kPassword, "invalid password"},
      {"ciphertext", flip(48), kPassword, "invalid password"},
      {"tag", flip(95), kPassword, "invalid password"},
      {"memory changed within bounds", costs(47105, 1, 1), kPassword, "invalid password"},
      {"one more pass", costs(47104, 2, 1), kPassword, "invalid password"},
  };

  // Set up before the loop, so that it spans every refusal in the table.
  tolvarin::test::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so damage does not add up from one to the next and the shared
    // image stays whole.
    Bytes image = reference_image();
    c.damage(image);
    auto r = db::unwrap_master_key(image, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  EXPECT_TRUE(logs.events().empty()) << "the callers decide what to log";
}

TEST(MasterKeyFile, CraftedCostsAreRefusedBeforeAnyDerivation) {
  // Files sealed with the right password under costs this program never
  // writes: Argon2 would accept them, the reader must not. A derivation at
  // 2^32-1 KiB would fail to allocate ("argon2 hash error: ...") or take the
  // machine down; the refusal text shows it never started.
  struct Case {
    const char* name;
    RefCosts costs;
    std::string expected;
  };
  // Each entry breaks one limit only. 8 KiB is just enough for one lane, and 64 KiB is more than
  // the 40 that five lanes need, so neither can be refused for too little memory.
  const Case cases[] = {
      {"memory just above the ceiling", {4 * 47104 + 1, 1, 1}, "argon2 params error: memory cost is too large"},
      {"nine cheap passes", {8, 9, 1}, "argon2 params error: time cost is too large"},
      {"five lanes", {64, 1, 5}, "argon2 params error: too many threads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The image is really sealed under these costs, so a reader without the limits would return
    // the key here instead of an error.
    const Bytes image = build_mkw(key_bytes(wrap_test_key()), kPassword, c.costs, kWrapSalt, kWrapNonce);
    auto r = db::unwrap_master_key(image, kPassword);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }

  // Costs this large cannot be sealed for real, as 2^32-1 KiB is almost 4 TiB, so they are patched
  // into a finished image. Both are over their limits, and the memory is reported first.
  Bytes huge = reference_image();
  put_le32(huge, 8, 0xFFFFFFFF);
  put_le32(huge, 12, 0xFFFFFFFF);
  auto r = db::unwrap_master_key(huge, kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "argon2 params error: memory cost is too large");
}

TEST(MasterKeyFile, LoadReportsAbsentAndUnreadableFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    // The path of the database, not of its side file; the loader adds ".mkw" itself. The database
    // file need not exist.
    std::filesystem::path db_path;
    std::function<void()> prepare;
    std::string expected;
  };
  const auto folder_db = dir / "folder.db3";
  // The expected texts name the side file without its folder, so they do not depend on where the
  // temporary directory lies.
  const Case cases[] = {
      {"no side file", dir / "quenterra.db3", [] {}, "no .mkw file found"},
      {"no folder", dir / "absent" / "quenterra.db3", [] {}, "no .mkw file found"},
      {"side file is a folder", folder_db, [&] { std::filesystem::create_directory(folder_db.string() + ".mkw"); },
       "io error reading .mkw: folder.db3.mkw is not a regular file"},
      {"side file is empty", dir / "empty.db3", [&] { tolvarin::test::write_file(dir / "empty.db3.mkw", ""); },
       "invalid .mkw size: expected 96, got 0"},
      // Neither waited on nor read without end, nor read into memory whole.
      {"side file is a FIFO", dir / "fifo.db3", [&] { ASSERT_EQ(::mkfifo((dir / "fifo.db3.mkw").c_str(), 0600), 0); },
       "io error reading .mkw: fifo.db3.mkw is not a regular file"},
      {"side file is a link to /dev/zero", dir / "zero.db3",
       [&] { std::filesystem::create_symlink("/dev/zero", dir / "zero.db3.mkw"); },
       "io error reading .mkw: zero.db3.mkw is not a regular file"},
      {"side file is 1 GiB", dir / "huge.db3",
       [&] {
         tolvarin::test::write_file(dir / "huge.db3.mkw", "");
         // Growing the empty file sets its length without writing the data. The refusal gives the
         // full 2^30 = 1073741824 bytes.
         std::filesystem::resize_file(dir / "huge.db3.mkw", std::uintmax_t{1} << 30);
       },
       "invalid .mkw size: expected 96, got 1073741824"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto r = db::load_master_key(c.db_path, kPassword);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }

  // At this level an absent file is a success holding no value; it is load_master_key that turns
  // it into an error.
  auto absent = db::read_master_key_file(dir / "quenterra.db3");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // Three bytes come back as they are: the reader does not judge the content, and the size is
  // checked only when the image is unwrapped.
  tolvarin::test::write_file(dir / "odd.db3.mkw", "abc");
  auto odd = db::read_master_key_file(dir / "odd.db3");
  ASSERT_TRUE(odd && odd->has_value());
  EXPECT_EQ(as_string(**odd), "abc");
}

TEST(MasterKeyFile, FailedWriteKeepsThePreviousFile) {
  TempDir dir;
  const auto db_path = dir / "quenterra.db3";
  ASSERT_TRUE(db::write_master_key_file(db_path, wrap_test_key(), "old password"));
  const std::string before = tolvarin::test::read_file(dir / "quenterra.db3.mkw");

  // The temporary file's place is taken, so the write fails before the move.
  std::filesystem::create_directory(dir / "quenterra.db3.mkw.tmp");
  // A directory cannot be opened for writing, hence the "Is a directory" text. The new image goes
  // to the .tmp name first and replaces the side file only once complete, so the old password's
  // file is still there byte for byte.
  auto r = db::write_master_key_file(db_path, wrap_test_key(), "new password");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "io error writing .mkw: Is a directory");
  EXPECT_EQ(tolvarin::test::read_file(dir / "quenterra.db3.mkw"), before);

  auto missing = db::write_master_key_file(dir / "absent" / "quenterra.db3", wrap_test_key(), "new password");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "io error writing .mkw: No such file or directory");
}

TEST(MasterKeyFile, VerifyAndRewrapRunAsBlockingTasks) {
  TempDir dir;
  const auto db_path = dir / "quenterra.db3";
  ASSERT_TRUE(db::write_master_key_file(db_path, wrap_test_key(), "old password"));

  auto ok = db::verify_master_password(db_path, "old password");
  // Two results are nested: the outer one tells whether the task ran, the inner one what it found.
  // A wrong password is therefore a good outer result around a failed inner one, and both must be
  // tested before the key is read.
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, wrap_test_key());
  auto wrong = db::verify_master_password(db_path, "Old password");
  ASSERT_TRUE(wrong);
  ASSERT_FALSE(*wrong);
  EXPECT_EQ(wrong->error(), "invalid password");

  // Rewrapping takes the master key itself, not the old password. The key stays the same and only
  // its wrapping changes, so what is encrypted under it needs no rewriting.
  auto rewrapped = db::rewrap_master_key(db_path, wrap_test_key(), "new password");
  ASSERT_TRUE(rewrapped && *rewrapped);
  auto now_new = db::verify_master_password(db_path, "new password");
  ASSERT_TRUE(now_new && *now_new);
  EXPECT_EQ(**now_new, wrap_test_key());
  auto now_old = db::verify_master_password(db_path, "old password");
  ASSERT_TRUE(now_old);
  EXPECT_FALSE(*now_old);

  auto failed = db::rewrap_master_key(dir / "absent" / "quenterra.db3", wrap_test_key(), "new password");
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  // The task puts its own "io error: " before the text of write_master_key_file, which already
  // starts with "io error writing .mkw", so the words appear twice.
  EXPECT_EQ(failed->error(), "io error: io error writing .mkw: No such file or directory");
}

}  // namespace
