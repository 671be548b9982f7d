// The recovery code (Crockford base 32 and how typed codes are read) and the
// recovery file (frozen layout, opening, status, deletion).
#include "database/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "seal_reference.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace {

using tolvarin::test::build_rcv;
using tolvarin::test::Bytes;
using tolvarin::test::bytes_of;
using tolvarin::test::counting_bytes;
using tolvarin::test::kRefWriteCosts;
using tolvarin::test::put_le32;
using tolvarin::test::RefCosts;
using tolvarin::test::TempDir;
using tolvarin::util::Key32;
namespace db = tolvarin::db;

// A fixed key built from counting bytes, not random ones, so a test can rebuild a whole recovery
// file and compare it byte for byte.
Key32 recovery_test_key() {
  const Bytes b = counting_bytes(32, 0x60);
  return Key32(std::span<const std::uint8_t, 32>(b.data(), 32));
}

using tolvarin::test::key_bytes;

// A refused text and an empty one both come back as empty bytes. Tests that depend on a real
// secret therefore check for 16 bytes first, or a typing error in a code would go unnoticed.
Bytes decoded(std::string_view text) {
  auto r = db::crockford_decode(text);
  if (!r) return {};
  return Bytes(r->data(), r->data() + r->size());
}

// Takes its own copy, so the caller keeps the grouped code. The 31 characters of a shown code
// become the 26 that the decoder accepts.
std::string without_dashes(std::string code) {
  std::erase(code, '-');
  return code;
}

// Salt and nonce are fixed for files that the tests build themselves. Files from
// create_recovery_file carry their own, which have to be read back from the image.
const Bytes kRecoverySalt = counting_bytes(16, 0x20);
const Bytes kRecoveryNonce = counting_bytes(12, 0x50);
constexpr std::uint64_t kCreatedAt = 1700000123;

// Independently computed vectors (RFC 4648 base 32 with the Crockford alphabet).
struct Vector {
  Bytes bytes;
  // Written without padding signs or hyphens, in the exact form the encoder returns.
  std::string code;
};
// Built on the first call and then shared by reference.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {{}, ""},
      {bytes_of("f"), "CR"},
      {bytes_of("fo"), "CSQG"},
      {bytes_of("foo"), "CSQPY"},
      {bytes_of("foob"), "CSQPYRG"},
      {bytes_of("fooba"), "CSQPYRK1"},
      {bytes_of("foobar"), "CSQPYRK1E8"},
      {{0xFF}, "ZW"},
      {Bytes(16, 0x00), "00000000000000000000000000"},
      {Bytes(16, 0xFF), "ZZZZZZZZZZZZZZZZZZZZZZZZZW"},
      {counting_bytes(16, 0x00), "000G40R40M30E209185GR38E1W"},
  };
  return v;
}

// Bits are taken from the top, five at a time, and the last group is filled with zeros. For "f",
// 0x66 is 01100 110: the first five bits are 12, or C, and 110 becomes 11000, which is 24, or R.
// Decoding drops the two filler bits again.
TEST(RecoveryCode, CrockfordEncodesAndDecodesKnownVectors) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.code);
    EXPECT_EQ(db::crockford_encode(v.bytes), v.code);
    EXPECT_EQ(decoded(v.code), v.bytes);
  }
}

TEST(RecoveryCode, DecodingReadsAnyCaseAndTheConfusableLetters) {
  struct Case {
    std::string text;
    // The canonical spelling; both texts are decoded and their bytes compared, so the decoder
    // never has to return a corrected text.
    std::string same_as;
  };
  const Case cases[] = {
      {"csqpyrk1e8", "CSQPYRK1E8"},
      {"CsQpYrK1e8", "CSQPYRK1E8"},
      {"CSQPYRKIE8", "CSQPYRK1E8"},
      {"CSQPYRKiE8", "CSQPYRK1E8"},
      {"CSQPYRKLE8", "CSQPYRK1E8"},
      {"CSQPYRKlE8", "CSQPYRK1E8"},
      {"OOoo00", "000000"},
      {"zw", "ZW"},
      // Language-neutral full upper case: a Turkish dotless i is an I.
      {"CSQPYRK\xC4\xB1"
       "E8",
       "CSQPYRK1E8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = db::crockford_decode(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(Bytes(r->data(), r->data() + r->size()), decoded(c.same_as));
  }
}

TEST(RecoveryCode, DecodingRefusesCharactersOutsideTheAlphabet) {
  struct Case {
    std::string text;
    // The character the message must quote. It is the first one refused, after upper-casing:
    // "csqpu" reports U, and "UX*" reports U and not the asterisk.
    std::string shown;
  };
  // Hyphens and blanks are refused here as well. The decoder does not skip separators, so a typed
  // code must pass through normalize_recovery_code first.
  const Case cases[] = {
      {"CSQPU", "U"}, {"csqpu", "U"},   {"AB-CD", "-"},
      {"AB CD", " "}, {"AB\tCD", "\t"}, {"AB_CD", "_"},
      {"AB.CD", "."}, {"UX*", "U"},     {"ab\xC3\xA9", "\xC3\x89"},  // é is shown upper-cased
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = db::crockford_decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid Crockford character: '" + c.shown + "'");
  }
}

// The size is the number of characters times five, divided by eight and rounded down. 25
// characters give 125 bits and 15 bytes, 26 give 130 bits and 16 bytes, 28 give 140 bits and 17
// bytes. A wrong length is no decoding error, so whoever needs 16 bytes has to check the size.
TEST(RecoveryCode, DecodingDropsLeftoverBitsWithoutRefusingAnyLength) {
  const struct {
    std::size_t chars;
    std::size_t bytes;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {25, 15}, {26, 16}, {27, 16}, {28, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chars);
    auto r = db::crockford_decode(std::string(c.chars, '7'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.bytes);
  }
  // The 26th character carries three bits; its two lowest are dropped.
  const Bytes ones(16, 0xFF);
  // W, X, Y and Z are 28 to 31, or 11100 to 11111 in binary. They share the top three bits, so
  // four spellings of the last character stand for one secret.
  for (const char* last : {"W", "X", "Y", "Z"}) {
    EXPECT_EQ(decoded(std::string(25, 'Z') + last), ones) << last;
  }
}

TEST(RecoveryCode, GroupingAndNormalising) {
  // A hyphen goes only between groups, so exactly five characters get none at the end. The 26
  // characters of a full code gain five hyphens and become 31.
  const std::pair<std::string, std::string> groups[] = {
      {"", ""},
      {"ABCDE", "ABCDE"},
      {"ABCDEF", "ABCDE-F"},
      {"0123456789ABCDEFGHJKMNPQRW", "01234-56789-ABCDE-FGHJK-MNPQR-W"},
  };
  for (const auto& [in, out] : groups) EXPECT_EQ(db::group_recovery_code(in), out) << in;

  // Normalising upper-cases and strips but does not validate: a tab, an underscore or a dot stays
  // in and is left for the decoder to refuse. Full upper case can also lengthen the text, as the
  // sharp s turning into SS shows.
  const std::pair<std::string, std::string> typed[] = {
      {"abcde-fghjk-m", "ABCDEFGHJKM"},
      {"ab cd  ef", "ABCDEF"},
      {" -a- ", "A"},
      {"a\tb", "A\tB"},  // only blanks and hyphens go
      {"a_b.c", "A_B.C"},
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},
  };
  for (const auto& [in, out] : typed) EXPECT_EQ(db::normalize_recovery_code(in), out) << in;
}

TEST(RecoveryFile, CreationLaysOutEveryFieldAndReturnsTheGroupedCode) {
  // The clock stands at 1700000123.9 seconds. The stored time must be cut to 1700000123, not
  // rounded up to the next second.
  tolvarin::util::ScopedClock clock(std::make_shared<tolvarin::util::ManualClock>(
      tolvarin::util::SystemTime{} + std::chrono::seconds(kCreatedAt) + std::chrono::milliseconds(900)));
  auto created = db::create_recovery_file(recovery_test_key());
  ASSERT_TRUE(created) << created.error();

  // XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-X in capitals of the alphabet.
  const std::string& code = created->code;
  ASSERT_EQ(code.size(), 31u);
  for (std::size_t i = 0; i < code.size(); ++i) {
    // Hyphens fall at 5, 11, 17, 23 and 29, which leaves a single character, at 30, for the last
    // group.
    if (i % 6 == 5) {
      EXPECT_EQ(code[i], '-') << i;
    } else {
      EXPECT_NE(std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(code[i]), std::string_view::npos) << i;
    }
  }
  const Bytes secret = decoded(without_dashes(created->code));
  ASSERT_EQ(secret.size(), 16u);
  // Decoding alone would accept X, Y or Z in place of W. Encoding the secret again gives the one
  // spelling with zero filler bits, so any other last character fails here.
  EXPECT_EQ(db::crockford_encode(secret), without_dashes(created->code)) << "last character pads with zero bits";

  const Bytes image(created->image.begin(), created->image.end());
  ASSERT_EQ(image.size(), 104u);
  // Four bytes of magic, then the version at 4, kdf_id at 5, aead_id at 6 and the reserved byte at
  // 7.
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 8), (Bytes{0x52, 0x43, 0x56, 0x31, 0x01, 0x01, 0x01, 0x00}));
  // 1700000123 is 0x6553F17B, stored lowest byte first in an eight-byte field.
  EXPECT_EQ(Bytes(image.begin() + 8, image.begin() + 16), (Bytes{0x7B, 0xF1, 0x53, 0x65, 0, 0, 0, 0}))
      << "created_at, whole seconds, little-endian";
  // Three 32-bit costs, lowest byte first. The memory cost leads: 00 B8 00 00 is 0xB800, or 47104.
  // The two after it are 1.
  EXPECT_EQ(Bytes(image.begin() + 16, image.begin() + 28),
            (Bytes{0x00, 0xB8, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
  // Salt and nonce differ from file to file, so they are lifted out of the image and handed to the
  // reference builder. With the same key, secret, costs and time it must produce the same 104
  // bytes, which also covers the sealed part from offset 56 on.
  const Bytes salt(image.begin() + 28, image.begin() + 44);
  const Bytes nonce(image.begin() + 44, image.begin() + 56);
  EXPECT_EQ(image, build_rcv(key_bytes(recovery_test_key()), secret, kRefWriteCosts, salt, nonce, kCreatedAt));
}

TEST(RecoveryFile, TheCodeOpensTheFileHoweverItIsTyped) {
  TempDir dir;
  const auto db_path = dir / "quenterra.db3";
  auto created = db::create_recovery_file(recovery_test_key());
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(db::write_recovery_file(db_path, created->image));
  EXPECT_EQ(tolvarin::test::read_file(dir / "quenterra.db3.rcv").size(), 104u);

  const std::string code = created->code;
  std::string lower = code;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string blanks = code;
  for (char& c : blanks) c = c == '-' ? ' ' : c;

  // The extra character passes because 27 characters are 135 bits: still 16 bytes, with seven bits
  // dropped.
  const std::pair<const char*, std::string> opens[] = {
      {"as shown", code},
      {"lower case", lower},
      {"blanks for hyphens", blanks},
      {"no separators", without_dashes(code)},
      {"surrounding blanks", std::string("  ").append(code).append(" ")},
      {"one extra character", code + "7"},
  };
  for (const auto& [name, typed] : opens) {
    SCOPED_TRACE(name);
    auto key = db::open_recovery_file(db_path, typed);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, recovery_test_key());
  }

  // One character fewer leaves 15 bytes and two more make 17, so neither is a 16-byte secret. The
  // U replaces the first character, which keeps the length right and leaves only the alphabet to
  // refuse it. The caller sees the same message for each.
  const std::pair<const char*, std::string> refused[] = {
      {"one character missing", code.substr(0, code.size() - 1)},
      {"two extra characters", code + "77"},
      {"empty", ""},
      {"with a U", std::string("U").append(code.substr(1))},
  };
  for (const auto& [name, typed] : refused) {
    SCOPED_TRACE(name);
    auto key = db::open_recovery_file(db_path, typed);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "invalid recovery code");
  }
}

TEST(RecoveryFile, ConfusableLettersAndTheDroppedBitsOpenTheSameFile) {
  TempDir dir;
  const auto db_path = dir / "quenterra.db3";
  // A secret whose code holds every digit, so 0 and 1 can be mistyped.
  const std::string code = "0123456789ABCDEFGHJKMNPQRW";
  const Bytes secret = decoded(code);
  ASSERT_EQ(secret.size(), 16u);
  Bytes image =
      build_rcv(key_bytes(recovery_test_key()), secret, kRefWriteCosts, kRecoverySalt, kRecoveryNonce, kCreatedAt);
  // kdf_id, aead_id, reserved and created_at are not looked at when opening.
  image[5] = 9;
  image[6] = 9;
  image[7] = 9;
  // Byte 12 lies inside created_at, which fills bytes 8 to 15.
  image[12] = 0xEE;
  tolvarin::test::write_file(dir / "quenterra.db3.rcv", tolvarin::test::as_string(image));

  struct Case {
    const char* typed;
    bool opens;
  };
  // X and Z differ from W only in the dropped bits, so they open the file. V is 27, or 11011,
  // whose top three bits are 110 and not 111: it decodes without error to another secret, and only
  // the seal refuses it. U, the tab, the underscore and the dot already fail as characters.
  const Case cases[] = {
      {"01234-56789-ABCDE-FGHJK-MNPQR-W", true},  {"OI234-56789-ABCDE-FGHJK-MNPQR-W", true},
      {"oi234-56789-abcde-fghjk-mnpqr-w", true},  {"0L234-56789-ABCDE-FGHJK-MNPQR-W", true},
      {"0l234 56789 abcde fghjk mnpqr w", true},  {"01234-56789-ABCDE-FGHJK-MNPQR-X", true},
      {"01234-56789-ABCDE-FGHJK-MNPQR-Z", true},  {"01234-56789-ABCDE-FGHJK-MNPQR-V", false},
      {"01234-56789-ABCDE-FGHJK-MNPQR-U", false}, {"01234-56789-ABCDE-FGHJK-MNPQR\tW", false},
      {"01234_56789-ABCDE-FGHJK-MNPQR-W", false}, {"01234.56789-ABCDE-FGHJK-MNPQR-W", false},
  };
  // Captures across all the cases, because neither an opened nor a refused code may leave a log
  // event.
  tolvarin::test::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto key = db::open_recovery_file(db_path, c.typed);
    if (c.opens) {
      ASSERT_TRUE(key) << key.error();
      EXPECT_EQ(*key, recovery_test_key());
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), "invalid recovery code");
    }
  }
  EXPECT_TRUE(logs.events().empty());
}

TEST(RecoveryFile, DamagedMissingOrCraftedFilesAreRefusedAlike) {
  TempDir dir;
  const auto db_path = dir / "quenterra.db3";
  const auto rcv = dir / "quenterra.db3.rcv";
  const std::string code = "0123456789ABCDEFGHJKMNPQRW";
  const Bytes secret = decoded(code);
  // Seals the key afresh under the given costs, so the costs in the header match the ones used for
  // sealing. Patching them into a finished file would break the seal too and hide which check
  // refused it.
  auto sealed_with = [&](RefCosts costs) {
    return build_rcv(key_bytes(recovery_test_key()), secret, costs, kRecoverySalt, kRecoveryNonce, kCreatedAt);
  };
  const Bytes valid = sealed_with(kRefWriteCosts);

  struct Case {
    const char* name;
    std::function<Bytes()> contents;  // empty function: no file
  };
  const Case cases[] = {
      {"no file", nullptr},
      {"103 bytes", [&] { return Bytes(valid.begin(), valid.end() - 1); }},
      {"105 bytes",
       [&] {
         Bytes b = valid;
         b.push_back(0);
         return b;
       }},
      {"wrong magic",
       [&] {
         Bytes b = valid;
         b[3] = '2';
         return b;
       }},
      {"version 2",
       [&] {
         Bytes b = valid;
         b[4] = 2;
         return b;
       }},
      {"flipped tag bit",
       [&] {
         Bytes b = valid;
         b[103] ^= 0x80;
         return b;
       }},
      {"memory cost 0",
       [&] {
         Bytes b = valid;
         put_le32(b, 16, 0);
         return b;
       }},
      {"memory cost 2^32-1",
       [&] {
         Bytes b = valid;
         put_le32(b, 16, 0xFFFFFFFF);
         return b;
       }},
      // Sealed with the right secret: only the ceilings on stored costs stop these.
      {"nine cheap passes",
       [&] {
         return sealed_with({8, 9, 1});
       }},
      {"five lanes",
       [&] {
         return sealed_with({64, 1, 5});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, or the case without a file would read the last damaged
    // one.
    std::filesystem::remove(rcv);
    if (c.contents) tolvarin::test::write_file(rcv, tolvarin::test::as_string(c.contents()));
    auto key = db::open_recovery_file(db_path, code);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "invalid recovery code");
  }

  // The control: the same cheap costs within the ceilings open.
  tolvarin::test::write_file(rcv, tolvarin::test::as_string(sealed_with({8, 8, 1})));
  // One pass fewer than the refused {8, 9, 1} and otherwise equal. It shows that the ninth pass
  // was the reason, not the small memory cost or the way the file was built.
  auto key = db::open_recovery_file(db_path, code);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, recovery_test_key());
}

TEST(RecoveryFile, StatusReadsOnlyLengthMagicAndCreationTime) {
  TempDir dir;
  const auto db_path = dir / "quenterra.db3";
  const auto rcv = dir / "quenterra.db3.rcv";
  // The secret is arbitrary, since reading the status needs no code and unseals nothing.
  const Bytes valid = build_rcv(key_bytes(recovery_test_key()), Bytes(16, 1), kRefWriteCosts, kRecoverySalt,
                                kRecoveryNonce, kCreatedAt);

  struct Case {
    const char* name;
    std::function<void()> prepare;
    db::RecoveryStatus expected;
    std::string json;
  };
  const db::RecoveryStatus absent{false, std::nullopt};
  const db::RecoveryStatus present{true, kCreatedAt};
  const std::string absent_json = R"({"has_recovery_code":false,"generated_at":null})";
  const std::string present_json = R"({"has_recovery_code":true,"generated_at":1700000123})";
  // The returned function keeps its own copy of the bytes, because the parameter is gone by the
  // time a case runs it. The path is held by reference and outlives the table.
  auto write = [&](Bytes b) { return [&, b] { tolvarin::test::write_file(rcv, tolvarin::test::as_string(b)); }; };
  Bytes v2 = valid;
  // The status reports such a file as present although open_recovery_file refuses version 2.
  v2[4] = 2;
  Bytes bad_magic = valid;
  bad_magic[0] = 'X';

  // The cases share one folder and run in this order. The first needs it still empty, and the one
  // that puts a folder at the file's path comes last, since no later case could write a file
  // there.
  const Case cases[] = {
      {"no file", [] {}, absent, absent_json},
      {"valid file", write(valid), present, present_json},
      {"103 bytes", write(Bytes(valid.begin(), valid.end() - 1)), absent, absent_json},
      {"version 2 still counts", write(v2), present, present_json},
      {"wrong magic", write(bad_magic), absent, absent_json},
      {"a folder in its place",
       [&] {
         std::filesystem::remove(rcv);
         std::filesystem::create_directory(rcv);
       },
       absent, absent_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto status = db::read_recovery_status(db_path);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(db::to_json(status).dump(), c.json);
  }
}

// Both files seal the same key, yet code and image differ because each creation uses a new secret.
// Once the second image is written, the first code no longer matches what is on disk.
TEST(RecoveryFile, ANewCodeReplacesThePreviousOne) {
  TempDir dir;
  const auto db_path = dir / "quenterra.db3";
  auto first = db::create_recovery_file(recovery_test_key());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(db::write_recovery_file(db_path, first->image));
  auto second = db::create_recovery_file(recovery_test_key());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->code, second->code);
  EXPECT_NE(first->image, second->image);
  ASSERT_TRUE(db::write_recovery_file(db_path, second->image));

  auto old_code = db::open_recovery_file(db_path, first->code);
  ASSERT_FALSE(old_code);
  EXPECT_EQ(old_code.error(), "invalid recovery code");
  auto new_code = db::open_recovery_file(db_path, second->code);
  ASSERT_TRUE(new_code) << new_code.error();
  EXPECT_EQ(*new_code, recovery_test_key());
}

TEST(RecoveryFile, CreationAndWritingFailures) {
  TempDir dir;
  {
    // One second before the epoch: creation has to report the clock instead of storing a time that
    // an unsigned field cannot hold.
    tolvarin::util::ScopedClock clock(
        std::make_shared<tolvarin::util::ManualClock>(tolvarin::util::SystemTime{} - std::chrono::seconds(1)));
    auto created = db::create_recovery_file(recovery_test_key());
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error(), testing::StartsWith("system clock error: "));
  }
  // The zeroed contents play no part: the parent folder is missing, and writing does not create
  // it.
  db::RecoveryFile image{};
  auto written = db::write_recovery_file(dir / "absent" / "quenterra.db3", image);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "write .rcv failed: No such file or directory");
}

TEST(RecoveryFile, SideFilePathsBesideTheDatabase) {
  // The suffix is appended to the whole file name, so the old extension stays. A path without a
  // file name, or with one that is not valid UTF-8, falls back to quenterra.db3 in the same
  // folder.
  const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
      {"/data/quenterra.db3", "/data/quenterra.db3.rcv"},
      {"/data/other.sqlite", "/data/other.sqlite.rcv"},
      {"relative.db3", "relative.db3.rcv"},
      {"/data/", "/data/quenterra.db3.rcv"},
      {"/data/bad\xFFname.db3", "/data/quenterra.db3.rcv"},
  };
  for (const auto& [db_path, expected] : cases) EXPECT_EQ(db::recovery_file_path(db_path), expected) << db_path;
}

TEST(RecoveryFile, DeletionRemovesTheRecoveryFileAndTheBiometricMarker) {
  TempDir dir;
  const auto db_path = dir / "quenterra.db3";
  const auto rcv = dir / "quenterra.db3.rcv";
  const auto bio = dir / "quenterra.db3.bio";

  tolvarin::test::write_file(rcv, std::string(104, 'x'));
  tolvarin::test::write_file(bio, "BIO1\x01.....");
  ASSERT_TRUE(db::delete_recovery_and_biometric_files(db_path));
  EXPECT_FALSE(std::filesystem::exists(rcv));
  EXPECT_FALSE(std::filesystem::exists(bio));
  EXPECT_EQ(db::read_recovery_status(db_path), (db::RecoveryStatus{false, std::nullopt}));
  EXPECT_TRUE(db::delete_recovery_and_biometric_files(db_path)) << "nothing to remove is no error";

  // A recovery file that cannot be removed stops before the marker.
  std::filesystem::create_directories(rcv / "inside");
  tolvarin::test::write_file(bio, "BIO1\x01.....");
  auto r = db::delete_recovery_and_biometric_files(db_path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "remove .rcv failed: Is a directory");
  EXPECT_TRUE(std::filesystem::exists(bio));

  // A marker that cannot be removed is reported after the recovery file went.
  std::filesystem::remove_all(rcv);
  tolvarin::test::write_file(rcv, std::string(104, 'x'));
  std::filesystem::remove(bio);
  std::filesystem::create_directories(bio / "inside");
  auto m = db::delete_recovery_and_biometric_files(db_path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "remove .bio failed: Is a directory");
  // The call failed, but its first half stands: the recovery file is not put back.
  EXPECT_FALSE(std::filesystem::exists(rcv));
}

}  // namespace
