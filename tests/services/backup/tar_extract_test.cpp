// The hardened extraction: what a crafted archive may not do to the staging
// folder (or outside it), and what an honest one gives.
#include "services/backup/tar_extract.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "support/tar_builder.h"

namespace tolvarin::backup {
namespace {

using test::TarBuilder;

constexpr std::string_view kTop = "backup-1";
constexpr std::string_view kSpecial = "entrée d'archive non autorisée (lien ou type spécial)";

std::expected<void, std::string> extract(const std::vector<std::uint8_t>& tar, const std::filesystem::path& staging,
                                         std::uint64_t max_entries = UINT64_MAX) {
  return extract_tar_hardened(TarStream::raw(tar), staging, kTop, max_entries);
}

TEST(HardenedExtraction, RefusesEveryEntryThatCouldEscapeOrIsNotPlain) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> tar;
    std::string expected;
  };
  const Case cases[] = {
      {"symbolic link inside", TarBuilder().folder("backup-1/").entry("backup-1/db/x", '2', {}, "/etc/passwd").finish(),
       std::string(kSpecial)},
      {"link outside the top folder", TarBuilder().folder("backup-1/").entry("elsewhere/l", '2', {}, "../..").finish(),
       std::string(kSpecial)},
      {"hard link", TarBuilder().file("backup-1/db/a", "x").entry("backup-1/db/b", '1', {}, "backup-1/db/a").finish(),
       std::string(kSpecial)},
      {"character device", TarBuilder().entry("backup-1/db/zero", '3').finish(), std::string(kSpecial)},
      {"fifo", TarBuilder().entry("backup-1/db/pipe", '6').finish(), std::string(kSpecial)},
      {"parent component", TarBuilder().file("backup-1/db/../../evil", "x").finish(),
       "chemin d'entrée non sûr: db/../../evil"},
      {"drive letter", TarBuilder().file("backup-1/C:/evil", "x").finish(), "chemin d'entrée non sûr: C:/evil"},
      {"another top folder", TarBuilder().folder("backup-1/").file("backup-2/db/quenterra.db3", "x").finish(),
       "entrée hors préfixe attendu: backup-2/db/quenterra.db3"},
      {"absolute path", TarBuilder().file("/backup-1/db/quenterra.db3", "x").finish(),
       "entrée hors préfixe attendu: /backup-1/db/quenterra.db3"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto staging = dir / "staging";
    auto r = extract(c.tar, staging);
    ASSERT_FALSE(r.has_value()) << c.what;
    if (!c.expected.empty()) {
      EXPECT_EQ(r.error(), c.expected) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "evil")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "evil")) << c.what;
  }
}

TEST(HardenedExtraction, WritesOnlyTheThreePartsOfABackup) {
  test::TempDir dir;
  const std::string long_name = "backup-1/files/invoices/" + std::string(150, 'n') + ".pdf";
  auto tar = TarBuilder()
                 .folder("backup-1/")
                 .file("backup-1/db/quenterra.db3", "first")
                 .file("backup-1/db/quenterra.db3", "second")  // a later entry wins
                 .file("backup-1/./config/invoice_setting.json", "{}")
                 .file("backup-1/stray.txt", "passed over")
                 .file("backup-1/files/other/x.pdf", "passed over")
                 .folder("backup-1/files/other/")
                 .file(long_name, "long")
                 .finish();
  ASSERT_TRUE(extract(tar, dir / "s").has_value());
  EXPECT_EQ(test::read_file(dir / "s" / "db" / "quenterra.db3"), "second");
  EXPECT_EQ(test::read_file(dir / "s" / "config" / "invoice_setting.json"), "{}");
  EXPECT_EQ(test::read_file(dir / "s" / "files" / "invoices" / (std::string(150, 'n') + ".pdf")), "long");
  EXPECT_FALSE(std::filesystem::exists(dir / "s" / "stray.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "s" / "files" / "other" / "x.pdf"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "s" / "files" / "other"));
}

TEST(HardenedExtraction, NeedsAnEmptyStagingFolderAndStopsAtTheEntryLimit) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "s");
  test::write_file(dir / "s" / "already", "x");
  auto tar = TarBuilder().folder("backup-1/").file("backup-1/db/quenterra.db3", "x").finish();
  EXPECT_EQ(extract(tar, dir / "s").error(),
            "staging dir must be empty for a hardened extraction (pre-existing symlink risk)");
  EXPECT_EQ(extract(tar, dir / "t", 1).error(), "archive: plus d'entrées que n'en déclare son manifeste");
}

TEST(HardenedExtraction, TheScanFindsTheTopFolderOrCallsTheArchiveEmpty) {
  EXPECT_EQ(*scan_tar_prefix(TarStream::raw(TarBuilder().folder("./").folder("backup-9/").finish())), "backup-9");
  EXPECT_EQ(scan_tar_prefix(TarStream::raw(TarBuilder().file("./x", "1").file("/y", "2").finish())).error(),
            "archive vide");
  EXPECT_EQ(scan_tar_prefix(TarStream::raw(TarBuilder().finish())).error(), "archive vide");
}

TEST(ManifestNames, OnlyPlainRelativePathsPass) {
  for (const char* name : {"db/quenterra.db3", "files/invoices/2025/F 1.pdf", "config/invoice_setting.json"}) {
    EXPECT_TRUE(is_plain_relative_name(name)) << name;
  }
  for (const char* name : {"", "/dev/zero", "../x", "db/../../x", "db//x", "./db/x", "db/.", "C:/x", "db/"}) {
    EXPECT_FALSE(is_plain_relative_name(name)) << name;
  }
  EXPECT_FALSE(is_plain_relative_name(std::string("db/a\0b", 6)));
}

}  // namespace
}  // namespace tolvarin::backup
