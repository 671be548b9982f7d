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

// Entries must lie below this folder. It is removed from their paths, so "backup-1/db/x" lands in
// "db/x" under the staging folder, and errors about an accepted prefix name the shortened path.
constexpr std::string_view kTop = "backup-1";
constexpr std::string_view kSpecial = "entrée d'archive non autorisée (lien ou type spécial)";

// Sizes are left unlimited here, so a refusal comes from the rules on type, path, staging folder
// or entry count, never from a file's size.
std::expected<void, std::string> extract(const std::vector<std::uint8_t>& tar, const std::filesystem::path& staging,
                                         std::uint64_t max_entries = UINT64_MAX) {
  return extract_tar_hardened(
      TarStream::raw(tar), staging, kTop,
      ExtractLimits{.max_entries = max_entries, .file_sizes = {}, .other_file_bytes = UINT64_MAX});
}

TEST(HardenedExtraction, RefusesEveryEntryThatCouldEscapeOrIsNotPlain) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> tar;
    std::string expected;
  };
  // The order of the checks shows in the messages. A link outside the top folder is reported for
  // its type, not its prefix, so the type is judged first. The prefix is removed before the path
  // is judged, hence "db/../../evil" without "backup-1/". An absolute path is not made relative:
  // it fails the prefix check even though "backup-1" follows the slash.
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
    // Resolved from the staging folder, "db/../../evil" would land beside it, in the temporary
    // folder. The next check looks one level higher, where the path would end if it climbed once
    // more.
    EXPECT_FALSE(std::filesystem::exists(dir / "evil")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "evil")) << c.what;
  }
}

TEST(HardenedExtraction, WritesOnlyTheThreePartsOfABackup) {
  test::TempDir dir;
  // The last component alone has 154 characters, more than the 100 bytes of a tar header's name
  // field, so the name has to travel outside that field.
  const std::string long_name = "backup-1/files/invoices/" + std::string(150, 'n') + ".pdf";
  // Entries outside the known parts are skipped without failing the extraction, and a "./" inside
  // a path is dropped before the path is matched.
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
  // The folder entry is still created, although the file inside it was passed over.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "s" / "files" / "other"));
}

TEST(HardenedExtraction, NeedsAnEmptyStagingFolderAndStopsAtTheEntryLimit) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "s");
  // One unrelated file is enough for the refusal; it need not collide with any entry of the
  // archive.
  test::write_file(dir / "s" / "already", "x");
  auto tar = TarBuilder().folder("backup-1/").file("backup-1/db/quenterra.db3", "x").finish();
  EXPECT_EQ(extract(tar, dir / "s").error(),
            "staging dir must be empty for a hardened extraction (pre-existing symlink risk)");
  // The archive has two entries, since the folder counts as well as the file, so a limit of 1 is
  // exceeded. A fresh folder "t" is used because "s" would already fail for not being empty.
  EXPECT_EQ(extract(tar, dir / "t", 1).error(), "archive: plus d'entrées que n'en déclare son manifeste");
}

// A file may not be larger than its manifest says: it is refused before a
// byte of it is written, and the others stop within the whole.
TEST(HardenedExtraction, EachFileStopsAtItsDeclaredSize) {
  // The declared sizes are keyed by the path below the top folder. Files without an entry there
  // draw on the 3 bytes of the rest: "abc" fits, "abcd" does not.
  const ExtractLimits limits{.max_entries = UINT64_MAX, .file_sizes = {{"db/quenterra.db3", 5}}, .other_file_bytes = 3};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> tar;
    const char* refused_file;  // nullptr: extracted
  };
  // The size is checked for each entry, so a 1-byte copy that passed does not let a later copy of
  // 1,048,576 bytes through. In the sparse case a single byte is stored, but the header places it
  // at offset 4294967296, making the file 4294967297 bytes long; that expanded size is what counts
  // against the 5 declared.
  const Case cases[] = {
      {"as declared", TarBuilder().file("backup-1/db/quenterra.db3", "12345").finish(), nullptr},
      {"one byte more", TarBuilder().file("backup-1/db/quenterra.db3", "123456").finish(), "db/quenterra.db3"},
      {"a later copy larger",
       TarBuilder()
           .file("backup-1/db/quenterra.db3", "1")
           .file("backup-1/db/quenterra.db3", std::string(1 << 20, 'x'))
           .finish(),
       "db/quenterra.db3"},
      {"unlisted within the rest", TarBuilder().file("backup-1/files/invoices/a.pdf", "abc").finish(), nullptr},
      {"unlisted beyond it", TarBuilder().file("backup-1/files/invoices/a.pdf", "abcd").finish(),
       "files/invoices/a.pdf"},
      {"sparse, far beyond",
       TarBuilder()
           .extended(
               {{"GNU.sparse.size", "4294967297"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", "4294967296,1"}})
           .file("backup-1/db/quenterra.db3", "x")
           .finish(),
       "db/quenterra.db3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto r = extract_tar_hardened(TarStream::raw(c.tar), dir / "s", kTop, limits);
    if (c.refused_file == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("entrée plus volumineuse que ce que déclare son manifeste: ") + c.refused_file);
    // With an error code, a missing file is not an exception. Two outcomes are accepted: no file
    // at all, or one of at most 5 bytes, such as the 1-byte first copy written before the larger
    // one was refused.
    std::error_code ec;
    const auto written = std::filesystem::file_size(dir / "s" / c.refused_file, ec);
    EXPECT_TRUE(ec || written <= 5) << written;
  }
}

// The archive compressed in frames of a few bytes: the reader gets it in
// pieces that cut through every header.
std::vector<std::uint8_t> in_small_frames(const std::vector<std::uint8_t>& tar) {
  std::vector<std::uint8_t> out;
  // A tar header has 512 bytes, and 37 does not divide it (13 pieces make 481), so piece
  // boundaries fall inside headers. The last piece takes what remains: 1024 bytes would give 27
  // full pieces and one of 25.
  for (std::size_t at = 0; at < tar.size(); at += 37) {
    // Each piece is a complete zstd frame; frames placed one after another decompress as one
    // continuous stream.
    auto frame = zstd_compress(std::span(tar).subspan(at, std::min<std::size_t>(37, tar.size() - at)));
    EXPECT_TRUE(frame.has_value());
    // A fatal assertion cannot be used in a function that returns a value, so a failed frame is
    // recorded above and left out here.
    if (frame) out.insert(out.end(), frame->begin(), frame->end());
  }
  return out;
}

// Only a regular file or a folder is restored, whatever the reader would
// make of the header's type flag (it reads a contiguous file, a sparse file
// and unknown flags as regular files, a dump folder as a folder, and folds a
// global header into the entry after it). Long-name records and extended
// headers are part of the entry they precede.
TEST(HardenedExtraction, OnlyRegularFilesAndFoldersAreTakenWhateverTheReaderMakesOfTheirFlag) {
  const std::string invoice = "backup-1/files/invoices/F-1.pdf";
  const std::string long_name = std::string(150, 'n') + ".pdf";
  const std::string data = "invoice bytes";
  // Every archive starts with a valid folder and database file, so a refusal is due to what the
  // case adds, and an accepted archive can be checked for the database as well.
  auto backup = [] { return TarBuilder().folder("backup-1/").file("backup-1/db/quenterra.db3", "db"); };
  // Name and data stay the same from call to call; only the type flag and the link target vary.
  auto flagged = [&](char flag, std::string_view link = {}) {
    return backup().entry(invoice, flag, data, link).finish();
  };
  struct Case {
    std::string what;
    std::vector<std::uint8_t> tar;
    std::string taken_as;  // the file written below the staging folder; empty: refused
  };
  // Records that describe the next entry are accepted when a regular file follows: the extended
  // header's path replaces the name in the file's own header, giving F-2 instead of F-1. They do
  // not hide the flag of that entry, so a contiguous file behind a long name or extended header is
  // still refused. A global header is refused even when it comes last, with no entry after it to
  // carry it.
  std::vector<Case> cases = {
      {"regular file '0'", flagged('0'), "files/invoices/F-1.pdf"},
      {"regular file NUL", flagged('\0'), "files/invoices/F-1.pdf"},
      {"long name", backup().file("backup-1/files/invoices/" + long_name, data).finish(),
       "files/invoices/" + long_name},
      {"extended header naming it",
       backup().extended({{"path", "backup-1/files/invoices/F-2.pdf"}}).file(invoice, data).finish(),
       "files/invoices/F-2.pdf"},
      {"regular entry named like a folder, read as one",
       backup().entry("backup-1/files/invoices/2025/", '0').file(invoice, data).finish(), "files/invoices/F-1.pdf"},
      {"long link record before a regular file",
       backup().entry("././@LongLink", 'K', std::string(120, 'k') + '\0').file(invoice, data).finish(),
       "files/invoices/F-1.pdf"},
      {"global extended header", backup().extended({{"comment", "x"}}, 'g').file(invoice, data).finish(), ""},
      {"global extended header last", backup().extended({{"comment", "x"}}, 'g').finish(), ""},
      {"old GNU sparse file 'S'", backup().sparse(invoice, 1024, data).finish(), ""},
      {"contiguous file behind a long name", backup().entry("backup-1/files/invoices/" + long_name, '7', data).finish(),
       ""},
      {"contiguous file behind an extended header",
       backup().extended({{"mtime", "1"}}).entry(invoice, '7', data).finish(), ""},
      {"hard link '1'", flagged('1', "backup-1/db/quenterra.db3"), ""},
      {"symbolic link '2'", flagged('2', "F-0.pdf"), ""},
  };
  // These flags need no link target or special header layout, so the plain invoice entry serves
  // for all of them. Links and the old sparse format have their own cases above, and the folder is
  // tested at the end.
  for (char flag : std::string_view("34679ZNDIMVXAdz")) {
    cases.push_back({std::string("flag '") + flag + "'", flagged(flag), ""});
  }
  for (const auto& c : cases) {
    // Each archive is read once whole and once from small frames, and both must give the same
    // result: the flag has to be found even when its header arrives in pieces.
    for (const bool pieces : {false, true}) {
      SCOPED_TRACE(c.what + (pieces ? ", read in small pieces" : ""));
      test::TempDir dir;
      const std::vector<std::uint8_t> compressed = pieces ? in_small_frames(c.tar) : std::vector<std::uint8_t>{};
      auto r = extract_tar_hardened(pieces ? TarStream::zstd(compressed) : TarStream::raw(c.tar), dir / "s", kTop);
      if (c.taken_as.empty()) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), kSpecial);
        // The refusal must come before the entry is written, not after its data has reached the
        // staging folder.
        EXPECT_FALSE(std::filesystem::exists(dir / "s" / "files" / "invoices" / "F-1.pdf"));
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(test::read_file(dir / "s" / c.taken_as), data);
      EXPECT_EQ(test::read_file(dir / "s" / "db" / "quenterra.db3"), "db");
    }
  }
  // A folder stays a folder.
  test::TempDir dir;
  ASSERT_TRUE(extract(backup().folder("backup-1/files/invoices/2026/").finish(), dir / "s").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "s" / "files" / "invoices" / "2026"));
}

TEST(HardenedExtraction, TheScanFindsTheTopFolderOrCallsTheArchiveEmpty) {
  // "./" names no top folder, so the scan passes over it and takes the next entry.
  EXPECT_EQ(*scan_tar_prefix(TarStream::raw(TarBuilder().folder("./").folder("backup-9/").finish())), "backup-9");
  // Neither "./x" nor "/y" yields a top folder, so an archive with entries can get the same answer
  // as one with none.
  EXPECT_EQ(scan_tar_prefix(TarStream::raw(TarBuilder().file("./x", "1").file("/y", "2").finish())).error(),
            "archive vide");
  EXPECT_EQ(scan_tar_prefix(TarStream::raw(TarBuilder().finish())).error(), "archive vide");
}

TEST(ManifestNames, OnlyPlainRelativePathsPass) {
  for (const char* name : {"db/quenterra.db3", "files/invoices/2025/F 1.pdf", "config/invoice_setting.json"}) {
    EXPECT_TRUE(is_plain_relative_name(name)) << name;
  }
  // Names are refused, not normalised: "./db/x" and "db//x" fail here, although the extraction
  // accepts a "./" inside an entry's path. A trailing slash also fails, as it leaves an empty last
  // component.
  for (const char* name : {"", "/dev/zero", "../x", "db/../../x", "db//x", "./db/x", "db/.", "C:/x", "db/"}) {
    EXPECT_FALSE(is_plain_relative_name(name)) << name;
  }
  // The explicit length of 6 keeps the NUL and the "b" after it; built from the literal alone, the
  // string would end at "db/a" and the NUL would not be tested.
  EXPECT_FALSE(is_plain_relative_name(std::string("db/a\0b", 6)));
}

}  // namespace
}  // namespace tolvarin::backup
