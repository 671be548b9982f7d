// The invoice settings file and the sealed SMTP password: reading never
// writes, saving keeps the stored password when none is given, a password is
// sealed for one database's key only, and an older clear password is sealed
// at the next save.
#include "services/invoicing/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/random.h"

namespace {

using namespace tolvarin;
using invoicing::InvoiceSettings;
using invoicing::SmtpPasswordState;

// GoogleTest builds a new fixture for each test, so every test has its own folder and its own
// random key. Only the parent folder is made here; the file itself is missing until a test writes
// it.
struct SettingsFile : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path file = dir / "pro.tolvarin" / "invoice_setting.json";
  util::Key32 key = util::random_secret<32>();

  SettingsFile() { std::filesystem::create_directories(file.parent_path()); }

  // Reads the file without a key, so it returns the password as stored, sealed or clear. It uses
  // EXPECT because ASSERT only works in functions that return void; after a failed read the test
  // goes on with an empty text.
  std::string stored_password() {
    auto stored = invoicing::read_invoice_settings_file(file);
    EXPECT_TRUE(stored.has_value());
    return stored ? stored->smtp_password : "";
  }
  // The fixed host lets a test see that the other members still read when the password does not
  // open.
  InvoiceSettings with_password(std::string password) {
    InvoiceSettings s;
    s.smtp_host = "smtp.example.org";
    s.smtp_password = std::move(password);
    return s;
  }
};

TEST_F(SettingsFile, WithoutAFileReadsTheDefaultsAndLeavesNoFile) {
  auto read = invoicing::read_invoice_settings(file, key);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->settings, invoicing::default_invoice_settings());
  EXPECT_EQ(read->password, SmtpPasswordState::None);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SettingsFile, ASaveCreatesTheMissingFolders) {
  const auto deeper = dir / "a" / "b" / "invoice_setting.json";
  ASSERT_TRUE(invoicing::save_invoice_settings(deeper, InvoiceSettings{}, key).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(deeper));
  struct stat st {};
  // Looks at the innermost folder the save had to make. The mask drops the file type bits, which
  // leaves the permissions: owner only.
  ASSERT_EQ(::stat(deeper.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST_F(SettingsFile, SavingWritesTheWholeFileOwnerOnlyAndReadingGivesItBack) {
  InvoiceSettings s;
  s.invoice_prefix = "F";
  s.output_dir = "/home/p/factures";
  s.smtp_port = 465;
  auto saved = invoicing::save_invoice_settings(file, s, key);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->settings, s);
  // No password is set here, so nothing is sealed and the file can be compared byte for byte with
  // the plain text form. With a password, two saves would differ.
  EXPECT_EQ(test::read_file(file), invoicing::invoice_settings_file_text(s));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A file written with fewer members (an older version) reads the others
  // as their defaults; unknown members are dropped at the next save.
  test::write_file(file, "{\"invoice_prefix\": \"G\", \"retired_member\": 1}");
  auto read = invoicing::read_invoice_settings(file, key);
  ASSERT_TRUE(read.has_value());
  InvoiceSettings expected;
  expected.invoice_prefix = "G";
  EXPECT_EQ(read->settings, expected);
  ASSERT_TRUE(invoicing::save_invoice_settings(file, read->settings, key).has_value());
  EXPECT_EQ(test::read_file(file).find("retired_member"), std::string::npos);

  // With the file gone the defaults come back, so a read depends on the disk and not on what was
  // saved earlier.
  std::filesystem::remove(file);
  EXPECT_EQ(invoicing::read_invoice_settings(file, key)->settings, invoicing::default_invoice_settings());
}

TEST_F(SettingsFile, APasswordIsSealedFreshEachTimeAndOpensOnlyWithItsKey) {
  ASSERT_TRUE(invoicing::save_invoice_settings(file, with_password("s3cret é"), key).has_value());
  const std::string first = stored_password();
  EXPECT_TRUE(first.starts_with("enc1:"));
  EXPECT_EQ(test::read_file(file).find("s3cret"), std::string::npos);
  // Skips the five characters of the prefix "enc1:"; the rest is base64.
  auto blob = util::base64_decode(std::string_view(first).substr(5));
  ASSERT_TRUE(blob.has_value());
  // Counted in bytes, not characters: the é takes two in UTF-8, so the text has 9 and the blob 12
  // + 9 + 16 = 37.
  EXPECT_EQ(blob->size(), 12 + std::string_view("s3cret é").size() + 16);

  auto saved = invoicing::save_invoice_settings(file, with_password("s3cret é"), key);
  ASSERT_TRUE(saved.has_value());
  // The save hands back the clear password although the file holds the sealed one, so a caller
  // need not read again.
  EXPECT_EQ(saved->settings.smtp_password, "s3cret é");
  EXPECT_EQ(saved->password, SmtpPasswordState::Sealed);
  // The same password under the same key gives another stored text each time. Comparing stored
  // texts therefore cannot tell whether two passwords are equal.
  EXPECT_NE(stored_password(), first);

  auto read = invoicing::read_invoice_settings(file, key);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->settings.smtp_password, "s3cret é");
  EXPECT_EQ(read->password, SmtpPasswordState::Sealed);

  // The file copied beside another database (another master key): every
  // member reads, the password does not, and the reader says why.
  auto elsewhere = invoicing::read_invoice_settings(file, util::random_secret<32>());
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->settings.smtp_password, "");
  EXPECT_EQ(elsewhere->settings.smtp_host, "smtp.example.org");
  EXPECT_EQ(elsewhere->password, SmtpPasswordState::Unreadable);

  // Locked: not revealed, not an error.
  auto locked = invoicing::read_invoice_settings(file, std::nullopt);
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->settings.smtp_password, "");
  EXPECT_EQ(locked->settings.smtp_host, "smtp.example.org");
  // Locked and Unreadable both come with an empty password; only the state tells a caller whether
  // unlocking may help or the key does not fit.
  EXPECT_EQ(locked->password, SmtpPasswordState::Locked);
}

TEST_F(SettingsFile, AnEmptyPasswordKeepsTheStoredOneByteForByteEvenWhileLocked) {
  ASSERT_TRUE(invoicing::save_invoice_settings(file, with_password("pw"), key).has_value());
  const std::string sealed = stored_password();
  // Both rounds work on the same file, first without the key and then with it. As the first must
  // leave the sealed text alone, the second starts from the same stored password.
  for (const bool unlocked : {false, true}) {
    InvoiceSettings s = with_password("");
    // The prefix changes in each round, which shows that the other members take their new values
    // while the password stays.
    s.invoice_prefix = unlocked ? "U" : "L";
    auto saved = invoicing::save_invoice_settings(file, s, unlocked ? std::optional(key) : std::nullopt);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // Equality here also rules out opening and sealing again, since a fresh seal would give a
    // different text.
    EXPECT_EQ(stored_password(), sealed);
    // An empty password in the result can thus mean "kept but locked"; it does not mean that none
    // is stored.
    EXPECT_EQ(saved->settings.smtp_password, unlocked ? "pw" : "");
    EXPECT_EQ(saved->settings.invoice_prefix, s.invoice_prefix);
  }
}

TEST_F(SettingsFile, ANewClearPasswordWhileLockedIsRefusedAndTheFileStaysAsItWas) {
  ASSERT_TRUE(invoicing::save_invoice_settings(file, with_password("pw"), key).has_value());
  const std::string before = test::read_file(file);
  InvoiceSettings s = with_password("new");
  // Another member changes along with the password, to show that a refused save is refused as a
  // whole and writes no part of the settings.
  s.invoice_prefix = "changed";
  auto refused = invoicing::save_invoice_settings(file, s, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "La base de données doit être déverrouillée pour sauvegarder des identifiants SMTP.");
  EXPECT_EQ(test::read_file(file), before);
}

TEST_F(SettingsFile, AnOlderClearPasswordIsUsedAndSealedAtTheNextSaveWhileUnlocked) {
  // Written directly to the disk, because a save with the key would seal the password.
  test::write_file(file, "{\"smtp_password\": \"plain old\", \"smtp_host\": \"h\"}");
  auto read = invoicing::read_invoice_settings(file, key);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->settings.smtp_password, "plain old");
  EXPECT_EQ(read->password, SmtpPasswordState::Clear);
  // Reading rewrote nothing.
  EXPECT_EQ(test::read_file(file), "{\"smtp_password\": \"plain old\", \"smtp_host\": \"h\"}");

  // Locked, the save cannot seal it: it stays as it was.
  ASSERT_TRUE(invoicing::save_invoice_settings(file, with_password(""), std::nullopt).has_value());
  EXPECT_EQ(stored_password(), "plain old");

  // Unlocked, a save that leaves the password empty seals the stored one.
  auto saved = invoicing::save_invoice_settings(file, with_password(""), key);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(stored_password().starts_with("enc1:"));
  // Searches the whole file, not just the password member, so the clear text may not survive
  // anywhere in it.
  EXPECT_EQ(test::read_file(file).find("plain old"), std::string::npos);
  EXPECT_EQ(saved->settings.smtp_password, "plain old");
  EXPECT_EQ(invoicing::read_invoice_settings(file, key)->settings.smtp_password, "plain old");
}

// The prefix alone decides that a text counts as sealed, so the save writes it through unchanged.
// It does not fail either: the caller learns from the returned state that the password cannot be
// opened. A real password that begins with "enc1:" would meet the same fate.
TEST_F(SettingsFile, ATextThatLooksSealedIsStoredAsItIsAndDoesNotOpen) {
  auto saved = invoicing::save_invoice_settings(file, with_password("enc1:not really"), key);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(stored_password(), "enc1:not really");
  EXPECT_EQ(saved->settings.smtp_password, "");
  EXPECT_EQ(saved->password, SmtpPasswordState::Unreadable);
}

TEST_F(SettingsFile, AlteredSealedTextsDoNotOpenAndSayWhy) {
  // Saving and reading take the master key, whereas the two credential functions called directly
  // here take the key derived from it.
  const util::Key32 credential = invoicing::derive_credential_key(key);
  auto sealed = invoicing::encrypt_credential(credential, "pw");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(invoicing::decrypt_credential(credential, *sealed).value(), "pw");
  // The key is derived, not the master key itself, and always the same.
  EXPECT_NE(credential, key);
  EXPECT_EQ(invoicing::derive_credential_key(key), credential);
  // Every stored password depends on the derivation: pinned for a known key.
  util::Key32 counting;
  // The known key is simply the bytes 0, 1, 2 and so on. If the value below stops matching, the
  // derivation has changed and passwords sealed before no longer open.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(util::to_hex(invoicing::derive_credential_key(counting).span()),
            "350f84b15c46936987cbc208cee766f32218a12813a70377e6d7b0c3d1c53d7e");

  std::string altered = *sealed;
  // Index 10 lies past the prefix, inside the base64 text. Swapping between two letters guarantees
  // a change and keeps the base64 valid, so the failure comes from opening the blob and not from
  // decoding it.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  // The rows follow the checks in order: prefix (case matters), base64, length, opening. "AAAA"
  // decodes to 3 bytes, too few for the nonce; 20 zero bytes are long enough but do not open.
  // Messages ending in a colon go on with a detail, hence the comparison by prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"enc", "missing enc1: prefix"},
      {"ENC1:AAAA", "missing enc1: prefix"},
      {"enc1:%%%%", "base64 decode failed: "},
      {"enc1:AAAA", "blob too short (missing nonce)"},
      {"enc1:" + util::base64_encode(std::vector<std::uint8_t>(20, 0)), "decrypt_credential failed: "},
      {altered, "decrypt_credential failed: "},
  };
  for (const auto& [text, prefix] : cases) {
    auto opened = invoicing::decrypt_credential(credential, text);
    ASSERT_FALSE(opened.has_value()) << text;
    EXPECT_TRUE(opened.error().starts_with(prefix)) << opened.error();
  }
  // Sealed bytes that are not UTF-8 are refused as such.
  auto not_text = invoicing::encrypt_credential(credential, "\xff\xfe");
  // Sealing takes any bytes; the UTF-8 check comes only when they are opened.
  ASSERT_TRUE(not_text.has_value());
  EXPECT_TRUE(invoicing::decrypt_credential(credential, *not_text).error().starts_with("utf8 decode failed: "));
}

TEST_F(SettingsFile, AFileThatDoesNotDecodeFailsReadsAndTheNextSaveStartsFromTheDefaults) {
  // The text breaks off after a comma, so it is not valid JSON although the password in it can be
  // made out.
  test::write_file(file, "{\"smtp_password\": \"enc1:abc\", ");
  auto read = invoicing::read_invoice_settings(file, key);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().find("enc1"), std::string::npos);  // the reader never quotes the text
  auto saved = invoicing::save_invoice_settings(file, with_password(""), key);
  ASSERT_TRUE(saved.has_value());
  // An empty password normally keeps the stored one, but nothing can be taken from a file that
  // does not decode, so here the old password is lost.
  EXPECT_EQ(stored_password(), "");
  EXPECT_TRUE(invoicing::read_invoice_settings(file, key).has_value());
}

TEST_F(SettingsFile, AFileThatCannotBeReadGivesTheSystemsText) {
  std::filesystem::create_directories(file);  // a folder where the file should be
  auto read = invoicing::read_invoice_settings(file, key);
  ASSERT_FALSE(read.has_value());
  // Only checks that there is a message, as its wording comes from the system.
  EXPECT_FALSE(read.error().empty());
  auto saved = invoicing::save_invoice_settings(file, InvoiceSettings{}, key);
  // Unlike a file that does not decode, a path that cannot be read stops the save; the folder must
  // still be there afterwards.
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

}  // namespace
